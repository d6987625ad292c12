// The listing of a folder below a root for the peer.
//
// Entries: regular files and folders only (links, FIFOs, sockets and devices
// are left out, and a link is never followed); at most 5000 of them, the
// first the file system yields; folders first, then files, each group in the
// order of the names' Unicode lower-case forms compared byte by byte (equal
// forms keep the file system's order). A name that disappears while the
// folder is read is left out.
//
// Thread safety: a free function over the file system; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/files/file_transfer_error.hpp"
#include "kivo/files/listing_documents.hpp"

namespace kivo::files {

inline constexpr std::size_t kMaxListingEntries = 5000;

struct DirectoryListing {
  std::string path;  // the listed path below the root, "" for the root itself
  std::vector<FileListEntry> entries;
};

// Lists the folder `path` below `root` (see path_components_below_root for
// the path refusals); Io for a folder that cannot be read.
FileResult<DirectoryListing> list_safe_directory(const std::filesystem::path& root,
                                                 std::string_view path);

// The Unicode lower-case form of a name (invalid UTF-8 replaced first), the
// key of the listing order.
std::string listing_sort_key(std::string_view name);

}  // namespace kivo::files
