// Removal of part files that an agent left behind when it was killed in the
// middle of a receive: run at start-up, before any receive begins, over the
// received root.
//
// Thread safety: a free function over the file system. It must not run while
// receives are in progress below the same root: it would remove their part
// files.
#pragma once

#include <cstddef>
#include <string_view>

#include "kivo/files/file_transfer_error.hpp"

namespace kivo::files {

// Whether `name` has the shape of a part file: ".{name}.{16 hex digits}.part".
bool looks_like_part_file(std::string_view name);

// Removes every regular file shaped like a part file in `root` and in the
// folders below it (at most 66 levels deep), never following a link. Folders
// that cannot be read are passed over. Answers how many files were removed;
// Io when the root itself cannot be read.
FileResult<std::size_t> sweep_part_files(int root);

}  // namespace kivo::files
