// The rules for names that come from the peer. A name is one entry of a
// folder, never a path: no "/" (nor "\", which the peer's side treats as a
// separator), no NUL, not "." or "..", fewer than 256 bytes.
#pragma once

#include <string>
#include <string_view>

#include "kivo/files/file_transfer_error.hpp"

namespace kivo::files {

// A file name the peer gives for a new or renamed file. InvalidMessage
// "unsafe file name" (empty, ".", "..", "/", "\" or NUL), then "file name
// too long" (256 bytes or more).
FileResult<void> validate_file_name(std::string_view name);

// One component of a path below a root: InvalidMessage "unsafe path
// component" when it is empty, ".", "..", holds a NUL or is 256 bytes or
// longer. A "\" is allowed here: it is an ordinary byte of a Linux name.
FileResult<void> check_path_component(std::string_view component);

// The text after the last "." of a file name: empty when there is none, when
// the only dot leads the name (".profile"), and when the text is not UTF-8.
std::string file_extension(std::string_view name);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kivo::files
