// FakePasteboard: a deterministic Pasteboard for tests. Another
// application's copy is copy(); the engine's writes are recorded and move
// the change count like a copy does. It can be made unavailable (no
// display) or to take none of the types written. Counts the reads so a
// test sees content read once and not again. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kivo/clipboard/pasteboard.hpp"

namespace kivo::testing {

class FakePasteboard final : public clipboard::Pasteboard {
 public:
  // Another application puts `content` on the pasteboard.
  void copy(clipboard::PasteboardContent content);
  // Another application copies files.
  void copy_files(std::vector<std::string> paths);

  // Every call fails with Unavailable "no display" while set.
  void set_unavailable(bool unavailable) { unavailable_ = unavailable; }
  // write() takes none of the types, and write_files() fails, while set.
  void set_refusing_writes(bool refusing) { refusing_writes_ = refusing; }

  const clipboard::PasteboardContent& content() const { return content_; }
  std::uint64_t current_change_count() const { return change_count_; }
  std::size_t reads() const { return reads_; }
  // What write() was given, in order.
  const std::vector<clipboard::PasteboardContent>& writes() const { return writes_; }
  const std::vector<std::string>& files() const { return files_; }
  // What write_files() was given, in order.
  const std::vector<std::vector<std::string>>& file_writes() const { return file_writes_; }

  clipboard::ClipboardResult<std::uint64_t> change_count() override;
  clipboard::ClipboardResult<clipboard::PasteboardSnapshot> read(
      std::size_t max_type_bytes) override;
  clipboard::ClipboardResult<clipboard::PasteboardWrite> write(
      clipboard::PasteboardContent content) override;
  clipboard::ClipboardResult<std::uint64_t> write_files(
      const std::vector<std::string>& absolute_paths) override;
  clipboard::ClipboardResult<std::vector<std::string>> read_files() override;

 private:
  clipboard::PasteboardContent content_;
  std::uint64_t change_count_ = 1;
  bool unavailable_ = false;
  bool refusing_writes_ = false;
  std::size_t reads_ = 0;
  std::vector<clipboard::PasteboardContent> writes_;
  std::vector<std::string> files_;
  std::vector<std::vector<std::string>> file_writes_;
};

}  // namespace kivo::testing
