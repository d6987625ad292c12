// The peer's file operations below a root: delete and rename of a regular
// file, and the checked opening of a file to send. Every check happens
// before anything changes; a failed rename leaves both names as they were,
// a failed delete leaves the file.
//
// Errors are FileTransferError (see safe_paths.hpp for the path refusals).
// Thread safety: free functions over the file system; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kivo/core/unique_fd.hpp"
#include "kivo/files/file_transfer_error.hpp"
#include "kivo/files/listing_documents.hpp"

namespace kivo::files {

// The full path (root joined with the path below it) of an existing regular
// file; "file operation target must be a regular file" for anything else.
// A path checked here must not be opened again as text: to read the file,
// use open_safe_file_to_send.
FileResult<std::filesystem::path> resolve_safe_file_path(const std::filesystem::path& root,
                                                         std::string_view path);

// A regular file below a root, opened for reading by the walk itself, so
// what is sent is the very file that was checked (a link, FIFO or device
// planted in its place is refused, and a FIFO is never waited on).
struct SafeFileToSend {
  UniqueFd file;
  std::filesystem::path full_path;
  std::uint64_t size = 0;
};
FileResult<SafeFileToSend> open_safe_file_to_send(const std::filesystem::path& root,
                                                  std::string_view path);

// Carries out `operation` (trimmed, ASCII lower-cased) on the file at
// `path` below `root`:
//   "open", "run"  refused: "remote file execution is disabled"
//   "delete"       "file deleted successfully"
//   "rename"       to `new_name` in the same folder, never replacing a file:
//                  "rename requires newName", validate_file_name's refusals,
//                  "destination file already exists"; "file renamed successfully"
//   other words    "unsupported file operation: {word}"
// The result carries "targetPath" (and "newPath") as text with invalid UTF-8
// replaced; its session id is left for the caller.
FileResult<FileOperationResult> apply_safe_file_operation(
    const std::filesystem::path& root, std::string_view path, std::string_view operation,
    const std::optional<std::string>& new_name);

}  // namespace kivo::files
