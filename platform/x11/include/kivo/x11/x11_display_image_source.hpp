// The picture of one display (a RandR output's area of the root window, or
// the whole screen for display 0) read through xcb GetImage on a connection
// of each call's own, for thumbnails.
#pragma once

#include <string>

#include "kivo/thumbnails/display_image_source.hpp"

namespace kivo::x11 {

class X11DisplayImageSource final : public thumbnails::DisplayImageSource {
 public:
  // `display_name` as DISPLAY takes it; empty: the environment's.
  explicit X11DisplayImageSource(std::string display_name = {});

  // Errors: connect_display's I/O error naming the display when there is
  // no X server;
  // InvalidMessage "display N not found" for a display that is gone or
  // inactive, "X server refused GetImage" and "unsupported pixel format
  // (depth D, B bits per pixel)".
  Result<std::optional<thumbnails::DisplayImage>> capture_display(
      std::uint32_t display_id) override;

 private:
  std::string display_name_;
};

}  // namespace kivo::x11
