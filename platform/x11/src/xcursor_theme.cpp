/*
 * Reads the desktop's cursor theme and size over a short-lived Xlib connection, and turns a theme
 * cursor's libXcursor images into cursor::CursorImage frames. CursorThemeChoice links the two
 * functions: the first fills it in and the second uses it. In both, an empty theme string is
 * passed to libXcursor as a null pointer.
 */
#include "xcursor_theme.hpp"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace kivo::x11 {
namespace {

// Lets the unique_ptr below hand the image set back to libXcursor on every return path, including
// the early one for an empty set.
struct ImagesDeleter {
  void operator()(XcursorImages* images) const { XcursorImagesDestroy(images); }
};

}  // namespace

std::optional<CursorThemeChoice> desktop_cursor_theme(const std::string& display_name) {
  // An empty name passes null, so Xlib takes the display from the DISPLAY environment variable.
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (display == nullptr) return std::nullopt;
  CursorThemeChoice choice;
  // XcursorGetTheme can return null when no theme is set; choice.theme then stays empty.
  if (const char* theme = XcursorGetTheme(display)) choice.theme = theme;
  choice.size = XcursorGetDefaultSize(display);
  // The theme text was already copied into a std::string, so nothing in choice refers to the
  // connection after it closes.
  XCloseDisplay(display);
  return choice;
}

std::vector<cursor::CursorImage> load_theme_cursor(std::string_view name,
                                                   const CursorThemeChoice& choice) {
  const std::string file(name);
  std::unique_ptr<XcursorImages, ImagesDeleter> images(XcursorLibraryLoadImages(
      file.c_str(), choice.theme.empty() ? nullptr : choice.theme.c_str(), choice.size));
  std::vector<cursor::CursorImage> frames;
  if (!images) return frames;
  for (int i = 0; i < images->nimage; ++i) {
    const XcursorImage* frame = images->images[i];
    // Frames without pixel data are skipped, so the result can hold fewer frames than nimage.
    if (frame == nullptr || frame->pixels == nullptr) continue;
    cursor::CursorImage image;
    image.width = frame->width;
    image.height = frame->height;
    image.hotspot_x = frame->xhot;
    image.hotspot_y = frame->yhot;
    // The product is formed in std::size_t rather than the frame's dimension type; a 24x24 frame
    // gives 576 pixel values.
    const std::size_t count = std::size_t{frame->width} * frame->height;
    image.pixels.assign(frame->pixels, frame->pixels + count);
    frames.push_back(std::move(image));
  }
  return frames;
}

}  // namespace kivo::x11
