// Where an incoming file is written and how it becomes visible: a hidden
// part file in the target folder, then a durable commit under the final
// name that never replaces an existing file.
//
// The final name only ever appears complete and durable: the part file is
// flushed to disk, linked under the final name (or renamed with
// RENAME_NOREPLACE where the file system has no hard links), the part name
// removed and the folder flushed; a failure on the way leaves neither name.
// Files are mode 0600 and folders made on the way 0700.
//
// Threads: a ReceiveFile belongs to one thread at a time; nothing is shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo/core/unique_fd.hpp"
#include "kivo/files/file_transfer_error.hpp"

namespace kivo::files {

// What to do when the name of an incoming file is taken.
enum class ConflictPolicy : std::uint8_t {
  kRename,  // land under a fresh name ("a-1733760000.txt")
  kFail,    // "destination file already exists"
  kPrompt,  // "file conflict requires prompt response"
};

// From the request's "conflictPolicy", trimmed and ASCII lower-cased:
// absent or blank, "rename", "autorename", "auto_rename" → kRename; "skip",
// "fail", "cancel" → kFail; "ask", "prompt" → kPrompt. Refused: "replace"
// and "overwrite" ("overwrite conflict policy is not supported by no-replace
// commit") and anything else ("unsupported conflict policy: {policy}").
FileResult<ConflictPolicy> parse_conflict_policy(const std::optional<std::string>& text);

// The `attempt`-th fresh name for a taken `name`: "{stem}-{secs}{ext}" first,
// then "{stem}-{secs}-{attempt}{ext}". The extension is from the last dot
// that does not lead the name (".bashrc" has none). The stem is shortened
// (at a UTF-8 boundary) when the result would pass 255 bytes.
std::string conflict_candidate(std::string_view name, std::uint64_t unix_seconds, unsigned attempt);

// The part file of one incoming file. Destroying it, or discard(), removes
// the part file; after a commit there is nothing left to remove.
class ReceiveFile {
 public:
  // Written data is handed to the disk in stretches of this size.
  static constexpr std::uint64_t kWriteBehindBytes = 8 * 1024 * 1024;

  // Opens the part file below `target` (its open descriptor and its path).
  // `relative_path`, when not blank, places the file in folders below the
  // target, made as needed ("unsafe relative path component", "unsafe path
  // component", "relative path must name a file", "too many relative path
  // components"); its last component is the file's name in place of
  // `file_name`, which must pass validate_file_name either way. A taken
  // name is handled by `policy`, with `unix_seconds` in fresh names ("could
  // not allocate conflict-free file name" after 999 tries). A link anywhere
  // below the target is Io ELOOP.
  static FileResult<ReceiveFile> open(int target, const std::filesystem::path& target_path,
                                      const std::optional<std::string>& relative_path,
                                      std::string_view file_name, ConflictPolicy policy,
                                      std::uint64_t unix_seconds);

  ReceiveFile(ReceiveFile&&) noexcept = default;
  ReceiveFile& operator=(ReceiveFile&& other) noexcept;
  ~ReceiveFile() { discard(); }

  // Writes all of `data` at the end of the part file.
  FileResult<void> append(std::span<const std::uint8_t> data);
  // Closes the part file and removes it. Safe to call more than once.
  void discard();

  bool is_open() const { return part_.valid(); }
  // The folder it lands in, joined with the final name.
  std::filesystem::path final_path() const { return folder_path_ / final_name_; }
  const std::string& final_name() const { return final_name_; }
  const std::string& part_name() const { return part_name_; }

 private:
  friend class PendingReceiveCommit;
  ReceiveFile() = default;

  UniqueFd folder_;
  UniqueFd part_;
  std::filesystem::path folder_path_;
  std::string final_name_;
  std::string part_name_;
  std::string requested_name_;  // the name asked for, the base of fresh names
  ConflictPolicy policy_ = ConflictPolicy::kRename;
  std::uint64_t unix_seconds_ = 0;
  // Bytes written, and those handed to write-behind.
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;
};

// A fully written part file waiting for its commit, which runs outside any
// lock: it touches only its own file and folder.
class PendingReceiveCommit {
 public:
  explicit PendingReceiveCommit(ReceiveFile file) : file_(std::move(file)) {}

  // Commits durably without replacing anything; answers the final path. A
  // name taken since the file was opened is, under kRename, a fresh name
  // (so two receives of one name both land); otherwise "destination file
  // already exists". Io for a failed flush, link or removal. On failure
  // neither the part file nor the final name is left behind.
  FileResult<std::filesystem::path> finish();

 private:
  FileResult<void> place();

  ReceiveFile file_;
};

}  // namespace kivo::files
