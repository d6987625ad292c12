/*
 * Receives one incoming file into a target folder without ever replacing an existing name.
 * ReceiveFile::open validates the name, creates any folders from the peer's relative path, picks a
 * final name under the conflict policy and opens a new part file next to it. append writes chunks
 * into the part file, and discard closes and removes it. PendingReceiveCommit::finish syncs the
 * part file, places it under the final name, removes the part name and syncs the folder; place
 * also handles a name taken between open and commit.
 */
#include "kivo/files/receive_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "beneath.hpp"
#include "kivo/core/ascii_text.hpp"
#include "kivo/core/utf8.hpp"
#include "kivo/files/safe_names.hpp"
#include "kivo/files/safe_paths.hpp"
#include "kivo/files/task_ids.hpp"

namespace kivo::files {
namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxRelativeComponents = 65;
constexpr unsigned kMaxConflictAttempts = 999;
constexpr std::string_view kPartSuffix = ".part";

// The longest prefix of at most `limit` bytes that does not cut a UTF-8
// sequence in two.
std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// ".{final name}.{16 hex digits}.part", the final name cut so that the whole
// stays a legal name even for a final name of 255 bytes.
std::string part_name_for(std::string_view final_name) {
  std::string tail = "." + random_hex(8) + std::string(kPartSuffix);
  // The leading dot, the cut name and the tail add up to at most kMaxName bytes.
  return "." + std::string(cut(final_name, kMaxName - 1 - tail.size())) + tail;
}

bool name_taken(int folder, const std::string& name, int& error) {
  struct stat st {};
  // Any existing object counts as taken, including a dangling link. Errors other than ENOENT are
  // passed back through `error`.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  error = errno == ENOENT ? 0 : errno;
  return false;
}

// Splits the peer's relative path into folders and the file's name.
FileResult<std::vector<std::string>> relative_components(std::string_view path) {
  if (!path.empty() && path.front() == '/') return invalid("unsafe relative path component");
  std::vector<std::string> components;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    // Empty and "." parts are dropped, so "a//./b.txt" gives "a" and "b.txt"; ".." anywhere is
    // refused.
    if (part == "..") return invalid("unsafe relative path component");
    if (!part.empty() && part != ".") {
      FileResult<void> checked = check_path_component(part);
      if (!checked) return invalid("unsafe path component");
      components.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (components.empty()) return invalid("relative path must name a file");
  // The limit counts the file name too, so at most 64 folders are allowed.
  if (components.size() > kMaxRelativeComponents) {
    return invalid("too many relative path components");
  }
  return components;
}

}  // namespace

FileResult<ConflictPolicy> parse_conflict_policy(const std::optional<std::string>& text) {
  std::string policy = text ? normalized_word(*text) : std::string();
  // A missing or empty policy means rename.
  if (policy.empty() || policy == "rename" || policy == "autorename" || policy == "auto_rename") {
    return ConflictPolicy::kRename;
  }
  if (policy == "skip" || policy == "fail" || policy == "cancel") return ConflictPolicy::kFail;
  if (policy == "ask" || policy == "prompt") return ConflictPolicy::kPrompt;
  if (policy == "replace" || policy == "overwrite") {
    return invalid("overwrite conflict policy is not supported by no-replace commit");
  }
  return invalid("unsupported conflict policy: " + policy);
}

std::string conflict_candidate(std::string_view name, std::uint64_t unix_seconds,
                               unsigned attempt) {
  std::size_t dot = name.rfind('.');
  // A dot only at the start, as in ".bashrc", is part of the stem, giving ".bashrc-1000" rather
  // than "-1000.bashrc".
  if (dot == 0) dot = std::string_view::npos;
  std::string_view stem = name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
  std::string suffix = "-" + std::to_string(unix_seconds);
  // With 1000 seconds, "report.pdf" gives "report-1000.pdf" at attempt 0 and "report-1000-2.pdf"
  // at attempt 2.
  if (attempt > 0) suffix += "-" + std::to_string(attempt);
  suffix += extension;
  // The stem is cut so that stem plus suffix stay within kMaxName bytes without splitting a UTF-8
  // sequence.
  if (suffix.size() < kMaxName) stem = cut(stem, kMaxName - suffix.size());
  return std::string(stem) + suffix;
}

FileResult<ReceiveFile> ReceiveFile::open(int target, const std::filesystem::path& target_path,
                                          const std::optional<std::string>& relative_path,
                                          std::string_view file_name, ConflictPolicy policy,
                                          std::uint64_t unix_seconds) {
  // file_name is validated even when a relative path supplies the name actually used.
  FileResult<void> valid = validate_file_name(file_name);
  if (!valid) return fail(std::move(valid).error());

  std::vector<std::string> folders;
  std::string name(file_name);
  // A relative path counts unless it is valid UTF-8 and blank after trimming; text that is not
  // UTF-8 goes on to relative_components and its checks.
  const bool has_relative = relative_path && !(is_utf8(*relative_path) &&
                                               trim_unicode_white_space(*relative_path).empty());
  if (has_relative) {
    FileResult<std::vector<std::string>> components = relative_components(*relative_path);
    if (!components) return fail(std::move(components).error());
    folders = std::move(*components);
    name = std::move(folders.back());
    folders.pop_back();
  }

  ReceiveFile file;
  file.policy_ = policy;
  file.unix_seconds_ = unix_seconds;
  file.folder_path_ = target_path;
  // The target descriptor is duplicated so the ReceiveFile owns its own handle. Each folder opened
  // below replaces that handle, and folder_path_ follows along.
  file.folder_ = UniqueFd(::fcntl(target, F_DUPFD_CLOEXEC, 0));
  if (!file.folder_) return io_failure(errno);
  for (const std::string& folder : folders) {
    FileResult<UniqueFd> next = open_or_create_folder(file.folder_.get(), folder);
    if (!next) return fail(std::move(next).error());
    file.folder_ = std::move(*next);
    file.folder_path_ /= folder;
  }

  int error = 0;
  std::string final_name = name;
  if (name_taken(file.folder_.get(), final_name, error)) {
    if (policy == ConflictPolicy::kFail) return invalid("destination file already exists");
    if (policy == ConflictPolicy::kPrompt) return invalid("file conflict requires prompt response");
    bool found = false;
    // Tries up to 1000 candidates, attempts 0 to 999. Candidates that fail validation are skipped,
    // and a lookup error stops the search at once.
    for (unsigned attempt = 0; attempt <= kMaxConflictAttempts && !found; ++attempt) {
      final_name = conflict_candidate(name, unix_seconds, attempt);
      if (!validate_file_name(final_name)) continue;
      found = !name_taken(file.folder_.get(), final_name, error);
      if (error != 0) return io_failure(error);
    }
    if (!found) return invalid("could not allocate conflict-free file name");
  } else if (error != 0) {
    return io_failure(error);
  }

  // A part name is random; meeting an existing one is a leftover, not a
  // reason to fail.
  for (int tries = 0; tries < 4 && !file.part_; ++tries) {
    // Each try draws a new random part name; up to four are tried before giving up with EEXIST.
    file.part_name_ = part_name_for(final_name);
    int fd = detail::open_beneath(file.folder_.get(), file.part_name_.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      file.part_.reset(fd);
    } else if (fd != -EEXIST) {
      return io_failure(-fd);
    }
  }
  if (!file.part_) return io_failure(EEXIST);
  // The umask must not loosen or tighten what the owner gets.
  if (::fchmod(file.part_.get(), 0600) != 0) {
    int failure = errno;
    file.discard();
    return io_failure(failure);
  }
  file.final_name_ = std::move(final_name);
  file.requested_name_ = std::move(name);
  return file;
}

ReceiveFile& ReceiveFile::operator=(ReceiveFile&& other) noexcept {
  if (this != &other) {
    // The current part file is removed first, so assigning over a live receive does not leave its
    // part file behind.
    discard();
    folder_ = std::move(other.folder_);
    part_ = std::move(other.part_);
    folder_path_ = std::move(other.folder_path_);
    final_name_ = std::move(other.final_name_);
    part_name_ = std::move(other.part_name_);
    requested_name_ = std::move(other.requested_name_);
    policy_ = other.policy_;
    unix_seconds_ = other.unix_seconds_;
    written_ = other.written_;
    flushed_ = other.flushed_;
  }
  return *this;
}

FileResult<void> ReceiveFile::append(std::span<const std::uint8_t> data) {
  if (!part_) return invalid("receive file is closed");
  while (!data.empty()) {
    ssize_t written = ::write(part_.get(), data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    data = data.subspan(static_cast<std::size_t>(written));
    // written_ counts every byte written. Together with flushed_, it marks the range from flushed_
    // up to written_ that has not yet been handed to write-behind.
    written_ += static_cast<std::uint64_t>(written);
  }
  // Write-behind: start writing out each full stretch now, so that the
  // commit's fsync (which runs under the agent's state lock) waits only for
  // the last one instead of the whole file. Only a hint: it fails on nothing
  // that matters.
  if (written_ - flushed_ >= kWriteBehindBytes) {
    ::sync_file_range(part_.get(), static_cast<off_t>(flushed_),
                      static_cast<off_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
  return {};
}

void ReceiveFile::discard() {
  if (!part_) return;
  // The descriptor is closed before the name is removed; a second call finds part_ empty and does
  // nothing.
  part_.reset();
  ::unlinkat(folder_.get(), part_name_.c_str(), 0);
}

FileResult<std::filesystem::path> PendingReceiveCommit::finish() {
  ReceiveFile& file = file_;
  if (!file.part_) return invalid("receive file is closed");
  // fsync is retried on EINTR; any other failure discards the part file.
  while (::fsync(file.part_.get()) != 0) {
    if (errno != EINTR) {
      int error = errno;
      file.discard();
      return io_failure(error);
    }
  }
  FileResult<void> placed = place();
  if (!placed) {
    file.discard();
    return fail(std::move(placed).error());
  }
  // Only the part name is gone: the final one stays with the file.
  file.part_.reset();
  if (::fsync(file.folder_.get()) != 0) {
    // Without a flushed folder the name may not survive a crash: a failure
    // must not leave a file that the peer is told did not arrive.
    int error = errno;
    ::unlinkat(file.folder_.get(), file.final_name_.c_str(), 0);
    return io_failure(error);
  }
  return file.final_path();
}

FileResult<void> PendingReceiveCommit::place() {
  ReceiveFile& file = file_;
  const int folder = file.folder_.get();
  for (unsigned attempt = 0;; ++attempt) {
    bool renamed = false;
    int error = 0;
    // linkat fails with EEXIST rather than replacing, so an existing final name is never
    // overwritten.
    if (::linkat(folder, file.part_name_.c_str(), folder, file.final_name_.c_str(), 0) != 0) {
      error = errno;
      // File systems without hard links: a rename that refuses to replace.
      if (error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS) {
        error = ::renameat2(folder, file.part_name_.c_str(), folder, file.final_name_.c_str(),
                            RENAME_NOREPLACE) == 0
                    ? 0
                    : errno;
        // A successful rename has already removed the part name, so the unlink below is skipped.
        renamed = error == 0;
      }
    }
    if (error == 0) {
      if (!renamed && ::unlinkat(folder, file.part_name_.c_str(), 0) != 0) {
        error = errno;
        ::unlinkat(folder, file.final_name_.c_str(), 0);
        return io_failure(error);
      }
      return {};
    }
    if (error != EEXIST) return io_failure(error);
    // Taken since the file was opened, by another receive of the same name.
    if (file.policy_ != ConflictPolicy::kRename || attempt >= kMaxConflictAttempts) {
      return invalid("destination file already exists");
    }
    // Each retry builds a new candidate from the requested name, not from the current final name,
    // so suffixes do not stack.
    file.final_name_ = conflict_candidate(file.requested_name_, file.unix_seconds_, attempt);
  }
}

}  // namespace kivo::files
