/*
 * Carries out file actions a peer asks for under a root: opening a file to send, deleting it, or
 * renaming it in place. Each path first goes through resolve_below_root, which yields a folder
 * descriptor plus the last name, and later calls work relative to that descriptor. Delete and
 * rename accept only regular files, and renaming never replaces an existing name.
 */
#include "kivo/files/file_operations.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "beneath.hpp"
#include "kivo/core/ascii_text.hpp"
#include "kivo/core/utf8.hpp"
#include "kivo/files/safe_names.hpp"
#include "kivo/files/safe_paths.hpp"

namespace kivo::files {
namespace {

// Looks at the name itself, not a link's target, so a symbolic link fails the regular file check.
FileResult<void> require_regular_file(const SafeLocation& location) {
  struct stat st {};
  if (::fstatat(location.folder.get(), location.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return io_failure(errno);
  }
  if (!S_ISREG(st.st_mode)) return invalid("file operation target must be a regular file");
  return {};
}

FileResult<SafeLocation> resolve_regular_file(const std::filesystem::path& root,
                                              std::string_view path) {
  FileResult<SafeLocation> location = resolve_below_root(root, path, PathUse::kOperation);
  if (!location) return location;
  FileResult<void> regular = require_regular_file(*location);
  if (!regular) return fail(std::move(regular).error());
  return location;
}

// Renames within one folder without ever replacing `to`. Where the file
// system cannot rename without replacing, the name is linked and the old one
// removed; if that removal fails the new link is taken back, so the file
// never ends up under both names.
FileResult<void> rename_no_replace(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return invalid("destination file already exists");
  // EINVAL or ENOSYS means renameat2 with RENAME_NOREPLACE is not available here, so the
  // link-and-unlink path below is tried; other errors end here.
  if (errno != EINVAL && errno != ENOSYS) return io_failure(errno);

  // linkat also refuses an existing `to`, so the no-replace rule holds in the fallback too.
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return invalid("destination file already exists");
    return io_failure(errno);
  }
  if (::unlinkat(folder, from.c_str(), 0) != 0) {
    int error = errno;
    ::unlinkat(folder, to.c_str(), 0);
    return io_failure(error);
  }
  return {};
}

}  // namespace

FileResult<std::filesystem::path> resolve_safe_file_path(const std::filesystem::path& root,
                                                         std::string_view path) {
  FileResult<SafeLocation> location = resolve_regular_file(root, path);
  if (!location) return fail(std::move(location).error());
  return std::move(location->full_path);
}

FileResult<SafeFileToSend> open_safe_file_to_send(const std::filesystem::path& root,
                                                  std::string_view path) {
  FileResult<SafeLocation> location = resolve_below_root(root, path, PathUse::kOperation);
  if (!location) return fail(std::move(location).error());
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int error = 0;
  UniqueFd file = detail::open_beneath_fd(location->folder.get(), location->name.c_str(),
                                          O_RDONLY | O_NONBLOCK | O_NOCTTY, error);
  if (!file) return io_failure(error);
  struct stat st {};
  // The type is checked on the opened descriptor, so what is sent is exactly the object that was
  // checked.
  if (::fstat(file.get(), &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode)) return invalid("file operation target must be a regular file");
  int flags = ::fcntl(file.get(), F_GETFL);
  // Clears O_NONBLOCK again so that later reads of the regular file behave as blocking reads.
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return io_failure(errno);
  }
  return SafeFileToSend{std::move(file), std::move(location->full_path),
                        static_cast<std::uint64_t>(st.st_size)};
}

FileResult<FileOperationResult> apply_safe_file_operation(
    const std::filesystem::path& root, std::string_view path, std::string_view operation,
    const std::optional<std::string>& new_name) {
  std::string word = normalized_word(operation);
  // These words are refused before any path is resolved, whatever the path.
  if (word == "open" || word == "run") return invalid("remote file execution is disabled");

  FileOperationResult result;
  result.action = word;
  // success stays true because each failure below returns an error instead of this result.
  result.success = true;
  if (word == "delete") {
    FileResult<SafeLocation> location = resolve_regular_file(root, path);
    if (!location) return fail(std::move(location).error());
    if (::unlinkat(location->folder.get(), location->name.c_str(), 0) != 0) {
      return io_failure(errno);
    }
    result.message = "file deleted successfully";
    result.target_path = lossy_utf8(location->full_path.native());
    return result;
  }
  if (word == "rename") {
    if (!new_name || is_blank(*new_name)) {
      return invalid("rename requires newName");
    }
    FileResult<void> valid = validate_file_name(*new_name);
    if (!valid) return fail(std::move(valid).error());
    FileResult<SafeLocation> location = resolve_regular_file(root, path);
    if (!location) return fail(std::move(location).error());
    FileResult<void> renamed = rename_no_replace(location->folder.get(), location->name, *new_name);
    if (!renamed) return fail(std::move(renamed).error());
    result.message = "file renamed successfully";
    result.target_path = lossy_utf8(location->full_path.native());
    // new_path is the old full path with its last part swapped for new_name, matching the rename
    // inside the same folder.
    result.new_path = lossy_utf8((location->full_path.parent_path() / *new_name).native());
    return result;
  }
  // Any other word, including an empty one, ends here with the normalized word in the message.
  return invalid("unsupported file operation: " + word);
}

}  // namespace kivo::files
