// What one name read from a folder becomes in a listing.
#pragma once

#include <optional>
#include <string_view>

#include "kivo/files/file_transfer_error.hpp"
#include "kivo/files/listing_documents.hpp"

namespace kivo::files::detail {

// The entry of `name` in `folder` (looked at without following a link), or
// nothing when it is not listed: neither a regular file nor a folder, or
// gone since the folder was read. Io for any other failure to look at it.
FileResult<std::optional<FileListEntry>> describe_listing_entry(int folder, std::string_view name,
                                                                std::string_view listed_path);

}  // namespace kivo::files::detail
