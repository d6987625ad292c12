// What changed in a picture since an earlier one from the same source, so
// that the stages after capture (conversion, encoding) can redo only that.
//
// A capture source numbers the pictures it delivers with serials unique in
// the process and says, for each, which earlier picture its rectangles are
// relative to. A stage that kept its work on exactly that picture may redo
// only the rectangles; any other stage (one that missed a picture in
// between, or never saw the base) redoes the whole. An unknown base (0)
// means "everything may have changed"; a known base with no rectangles
// means "nothing changed" (an idle re-send).
//
// Bounds are signed 64-bit, as everywhere pixel arithmetic meets unchecked
// input: a rectangle reaching past any edge clamps rather than wraps.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace kivo {

// Columns [x, x + width), rows [y, y + height); empty without width or height.
struct PixelRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct PictureChanges {
  // This picture's serial; 0 for a picture no one numbered.
  std::uint64_t serial = 0;
  // The serial of the picture `changed` is relative to; 0 when unknown.
  std::uint64_t base = 0;
  // Where this picture may differ from the base, in its own pixels. Only
  // meaningful with a base; may overlap or reach past the picture.
  std::vector<PixelRect> changed;

  // Whether a stage holding its work on picture `held` may redo only `changed`.
  bool relative_to(std::uint64_t held) const { return held != 0 && base == held; }
  friend bool operator==(const PictureChanges&, const PictureChanges&) = default;
};

// The next picture serial of this process, from 1.
inline std::uint64_t next_picture_serial() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace kivo
