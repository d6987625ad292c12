/*
 * Implements the test pasteboard. copy and copy_files stand for other applications and advance the
 * change count. The engine's writes are logged before any refusal. read returns a copy of the
 * content with each type over the limit removed and its size reported. When the pasteboard is set
 * unavailable, every overridden call fails before doing anything.
 */
#include "kivo/clipboard/testing/fake_pasteboard.hpp"

#include <algorithm>

namespace kivo::testing {
namespace {

using clipboard::ClipboardError;

ClipboardError no_display() {
  return ClipboardError::unavailable("no display");
}

// Leaves out a type over the limit, as a backend stops reading it.
template <class T>
void bound(std::optional<T>& type, std::size_t limit, std::optional<std::uint64_t>& oversize) {
  // oversize keeps the largest size dropped across the types. Example: with a limit of 20, text of
  // 30 bytes and a PNG of 50 bytes are both left out, and oversize is 50.
  if (!type || type->size() <= limit) return;
  oversize = std::max<std::uint64_t>(oversize.value_or(0), type->size());
  type.reset();
}

}  // namespace

void FakePasteboard::copy(clipboard::PasteboardContent content) {
  content_ = std::move(content);
  files_.clear();
  ++change_count_;
}

void FakePasteboard::copy_files(std::vector<std::string> paths) {
  content_ = {};
  files_ = std::move(paths);
  ++change_count_;
}

clipboard::ClipboardResult<std::uint64_t> FakePasteboard::write_files(
    const std::vector<std::string>& absolute_paths) {
  if (unavailable_) return fail(no_display());
  if (absolute_paths.empty()) return fail(ClipboardError::invalid_data("no files to write"));
  // Recorded before the refusal check, so a test sees the attempt even when it fails.
  file_writes_.push_back(absolute_paths);
  if (refusing_writes_) return fail(ClipboardError::system("the pasteboard took no files"));
  // Success goes through copy_files, so text content is cleared and the count moves as it does for
  // another application's copy.
  copy_files(absolute_paths);
  return change_count_;
}

clipboard::ClipboardResult<std::vector<std::string>> FakePasteboard::read_files() {
  if (unavailable_) return fail(no_display());
  return files_;
}

clipboard::ClipboardResult<std::uint64_t> FakePasteboard::change_count() {
  if (unavailable_) return fail(no_display());
  return change_count_;
}

clipboard::ClipboardResult<clipboard::PasteboardSnapshot> FakePasteboard::read(
    std::size_t max_type_bytes) {
  if (unavailable_) return fail(no_display());
  // Only a read that reaches the content is counted.
  ++reads_;
  clipboard::PasteboardSnapshot snapshot{change_count_, content_, std::nullopt};
  bound(snapshot.content.text, max_type_bytes, snapshot.oversize_bytes);
  bound(snapshot.content.png, max_type_bytes, snapshot.oversize_bytes);
  bound(snapshot.content.rtf, max_type_bytes, snapshot.oversize_bytes);
  bound(snapshot.content.html, max_type_bytes, snapshot.oversize_bytes);
  return snapshot;
}

clipboard::ClipboardResult<clipboard::PasteboardWrite> FakePasteboard::write(
    clipboard::PasteboardContent content) {
  if (unavailable_) return fail(no_display());
  // Logged, and the count advanced, even while refusing. A refused write empties the content and
  // reports zero types, which apply_snapshot turns into a failure.
  writes_.push_back(content);
  ++change_count_;
  if (refusing_writes_) {
    content_ = {};
    return clipboard::PasteboardWrite{change_count_, 0};
  }
  // The number of types present, from 0 to 4.
  const std::size_t types = std::size_t{content.text.has_value()} + content.png.has_value() +
                            content.rtf.has_value() + content.html.has_value();
  content_ = std::move(content);
  files_.clear();
  return clipboard::PasteboardWrite{change_count_, types};
}

}  // namespace kivo::testing
