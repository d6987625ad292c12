// CursorSource: the port to the desktop's pointer: the picture and name of
// the cursor shown now, and the pictures the cursor theme has for a name.
//
// Threads: a backend is called from one thread at a time (the observer's);
// it may block for a round trip to the display, never longer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/core/result.hpp"

namespace kivo::cursor {

// One cursor picture: `width` × `height` pixels, each 0xAARRGGBB with
// premultiplied alpha, rows top to bottom, and its hotspot in pixels from
// the top left corner.
struct CursorImage {
  // The name the cursor was created under ("xterm", "pointer"); empty when
  // it has none.
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hotspot_x = 0;
  std::uint32_t hotspot_y = 0;
  std::vector<std::uint32_t> pixels;
  friend bool operator==(const CursorImage&, const CursorImage&) = default;
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;

  // The cursor shown now. Fails when the desktop cannot tell (no display, no
  // cursor extension); the error's text is logged as the reason.
  virtual Result<CursorImage> current() = 0;

  // Reads again which theme and size the desktop uses: called before each
  // round of theme_images, since the user may change them at any time.
  virtual void reload_theme() = 0;

  // The theme's pictures for the cursor `name` at the size the desktop uses:
  // one per frame of an animated cursor, the names left empty. Empty when
  // the theme has no cursor of that name.
  virtual std::vector<CursorImage> theme_images(std::string_view name) = 0;
};

}  // namespace kivo::cursor
