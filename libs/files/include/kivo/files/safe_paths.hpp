// Folders and paths the peer can name, confined to a root and opened by
// descriptor one component at a time without following links. A path text is
// checked once and never resolved again as text: callers act through the
// folder descriptor that the walk answers.
//
// Errors are FileTransferError; InvalidMessage unless named otherwise. A link
// met below a root is Io with ELOOP ("Too many levels of symbolic links").
// Thread safety: free functions over the file system; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/core/unique_fd.hpp"
#include "kivo/files/file_transfer_error.hpp"

namespace kivo::files {

// Opens a root folder, creating each missing folder with mode 0700.
// Refusals: "staging root is a symlink" (a link anywhere in the path, seen by
// lstat first and by the walk itself), "unsafe approved root component" (a
// ".."), "path component contains NUL"; other failures are Io.
FileResult<UniqueFd> open_safe_root(const std::filesystem::path& path);

// As open_safe_root, but creates nothing.
FileResult<UniqueFd> open_existing_approved_root_dir(const std::filesystem::path& path);

// A root the peer's files live in, such as the received root in the shared
// temporary folder: opened as open_safe_root does, then it must belong to
// this user and give no access to group or others, else "received root is
// not private to this user" (someone else may have made it first).
FileResult<UniqueFd> open_private_root(const std::filesystem::path& path);

// What a path below a root is used for; the two differ in their limits.
enum class PathUse : std::uint8_t {
  kOperation,  // names a file: 1 to 65 components
  kListing,    // names a folder: 0 (the root) to 64 components
};

// The components of a peer's path below `root`, checked as text:
// trimmed; empty is "empty file operation path" (operation) or the root
// (listing); an absolute path must lie strictly below the root, compared
// component by component ("unsafe absolute path component" for a "..",
// "absolute file operation path is outside approved root"); a relative one
// has no ".." ("unsafe file operation path component"); "." and empty
// components are skipped; each must pass check_path_component; then the
// limits ("file operation path must name a file", "too many file operation
// path components", "too many directory components").
FileResult<std::vector<std::string>> path_components_below_root(const std::filesystem::path& root,
                                                                std::string_view path, PathUse use);

// A place below a root, opened.
struct SafeLocation {
  // For an operation: the folder that holds `name`. For a listing: the
  // listed folder itself, and `name` is empty.
  UniqueFd folder;
  std::string name;
  std::vector<std::string> components;  // below the root
  std::filesystem::path full_path;      // the root joined with the components
};

// Checks the path, opens the root with open_private_root and walks its
// folders, creating nothing below the root.
FileResult<SafeLocation> resolve_below_root(const std::filesystem::path& root,
                                            std::string_view path, PathUse use);

// Walks existing folders from `from`, one component at a time, never
// following a link (Io ELOOP) and creating nothing.
FileResult<UniqueFd> walk_folders(int from, std::span<const std::string> components);

// Opens the folder `name` in `from`, creating it with mode 0700 when it is
// missing; a link there is Io ELOOP.
FileResult<UniqueFd> open_or_create_folder(int from, const std::string& name);

}  // namespace kivo::files
