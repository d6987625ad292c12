// DisplayImageSource: the port that reads one display's picture as it is
// now, at its native pixel size, for a thumbnail. The X11 backend reads the
// display's area of the root window; tests use FakeDisplayImageSource.
//
// Called from the thumbnail worker only, one capture at a time; an
// implementation may block (bounded by its own time-outs).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kivo/core/result.hpp"

namespace kivo::thumbnails {

// 32-bit pixels in memory order B, G, R, X (the X byte is ignored), rows
// top to bottom, `stride` bytes apart.
struct DisplayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::vector<std::uint8_t> pixels;
};

class DisplayImageSource {
 public:
  virtual ~DisplayImageSource() = default;

  // The display's picture; nothing when the display shows no picture. An
  // error's text says why (it reaches only a DEBUG log line).
  virtual Result<std::optional<DisplayImage>> capture_display(std::uint32_t display_id) = 0;
};

}  // namespace kivo::thumbnails
