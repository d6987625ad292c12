// Pasteboard: the port to the desktop's clipboard that ClipboardSync reads
// and writes. The X11 backend owns the CLIPBOARD selection; tests use
// testing::FakePasteboard.
//
// The change count is a number that moves whenever the content changes,
// by another application or by write(). write() returns the count right
// after its own change, so the engine can tell its own write from a later
// copy made by the user; a backend that learns of changes asynchronously
// must count its own write before returning.
//
// Called with the agent's state lock held, from whichever thread holds it:
// every call must be bounded in time (a backend gives up on a slow
// selection owner). No pasteboard at all (no display) is
// ClipboardError::unavailable with the reason; other failures are
// ClipboardError::system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo/clipboard/clipboard_error.hpp"
#include "kivo/clipboard/clipboard_packet.hpp"

namespace kivo::clipboard {

// The content in the types the peer understands; absent types are not
// offered. HTML is a document or fragment, not CF_HTML.
struct PasteboardContent {
  std::optional<std::string> text;  // UTF-8
  std::optional<Bytes> png;
  std::optional<Bytes> rtf;
  std::optional<Bytes> html;

  bool empty() const { return !text && !png && !rtf && !html; }
  friend bool operator==(const PasteboardContent&, const PasteboardContent&) = default;
};

struct PasteboardSnapshot {
  // The change count the content belongs to.
  std::uint64_t change_count = 0;
  PasteboardContent content;
  // A type longer than the read's limit is left out of `content` and not
  // read further; this is its length (or at least the limit + 1 when the
  // owner did not say). Content this large cannot be sent.
  std::optional<std::uint64_t> oversize_bytes;
};

struct PasteboardWrite {
  std::uint64_t change_count = 0;  // right after the write
  std::size_t types_written = 0;   // 0: the pasteboard took none of them
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  virtual ClipboardResult<std::uint64_t> change_count() = 0;

  // Every offered type of the current content, each up to `max_type_bytes`.
  virtual ClipboardResult<PasteboardSnapshot> read(std::size_t max_type_bytes) = 0;

  // Replaces the content with the types present in `content`, which the
  // backend may keep to serve later requests.
  virtual ClipboardResult<PasteboardWrite> write(PasteboardContent content) = 0;

  // Local files, as file URLs: what a paste in a file manager takes. Kept
  // apart from PasteboardContent because the peer's clipboard packets never
  // carry them. write_files replaces the content with `absolute_paths` (an
  // empty list is InvalidData "no files to write", the content left as it
  // is) and answers the change count right after.
  virtual ClipboardResult<std::uint64_t> write_files(
      const std::vector<std::string>& absolute_paths) = 0;
  // The local paths of the file URLs on the pasteboard now; empty when it
  // holds none.
  virtual ClipboardResult<std::vector<std::string>> read_files() = 0;
};

}  // namespace kivo::clipboard
