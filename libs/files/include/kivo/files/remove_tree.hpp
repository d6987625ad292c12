// Removing a folder the agent made, with everything in it, without ever
// following a link: the path up to the folder is walked as the safe roots
// are, and everything below is removed relative to folder descriptors, so a
// link put in place of a folder is removed, never entered.
//
// Thread safety: a free function over the file system.
#pragma once

#include <filesystem>

#include "kivo/files/file_transfer_error.hpp"

namespace kivo::files {

// What was at the path.
enum class RemovedEntry : std::uint8_t { kNothing, kFile, kFolder };

// Removes the file, link or folder tree at `path`; a missing path is
// kNothing. A link on the way to it is Io ELOOP; other failures are Io.
// Trees deeper than 64 folders are left in place (Io ELOOP).
FileResult<RemovedEntry> remove_tree(const std::filesystem::path& path);

}  // namespace kivo::files
