// The folders received files land in.
#pragma once

#include <filesystem>
#include <optional>

#include "kivo/files/file_transfer_error.hpp"

namespace kivo::files {

// The process's temporary folder ($TMPDIR, else /tmp), resolved with
// realpath (as given when that fails), joined with "kivo-clipboard". It is
// in a folder shared with other users: open it with open_private_root.
std::filesystem::path default_received_root();

// $HOME when it is set to an absolute path: the user's home folder.
std::optional<std::filesystem::path> home_folder();

// `home`/Desktop, where the peer's dropped files land. "remote drop Desktop
// receive directory is unavailable" without a home.
FileResult<std::filesystem::path> remote_drop_received_root(
    const std::optional<std::filesystem::path>& home);

}  // namespace kivo::files
