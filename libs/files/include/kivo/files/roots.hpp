// The folders received files land in.
#pragma once

#include <filesystem>

#include "kivo/files/file_transfer_error.hpp"

namespace kivo::files {

// The process's temporary folder ($TMPDIR, else /tmp), resolved with
// realpath (as given when that fails), joined with "kivo-clipboard". It is
// in a folder shared with other users: open it with open_private_root.
std::filesystem::path default_received_root();

// $HOME/Desktop. "remote drop Desktop receive directory is unavailable" when
// HOME is unset, empty or not absolute.
FileResult<std::filesystem::path> remote_drop_received_root();

}  // namespace kivo::files
