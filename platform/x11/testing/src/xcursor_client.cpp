/*
 * Drives a test's X server as an Xlib client: it maps 100x100 windows that carry theme cursors and
 * warps the pointer into them. A free helper also reads a theme cursor's first image straight from
 * the theme. The constructor sets the connection's Xcursor theme and size, which
 * XcursorLibraryLoadCursor then uses. The unnamed path instead loads images with the stored theme_
 * and size_ and strips their name before making a cursor. Every window creation and warp ends with
 * XSync, so the server has applied it by the time the call returns.
 */
#include "kivo/x11/testing/xcursor_client.hpp"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

#include <cstddef>
#include <cstdlib>

namespace kivo::x11::testing {
namespace {

// The header keeps the connection as void* so that Xlib stays out of it; this turns it back into a
// Display pointer.
Display* as_display(void* display) {
  return static_cast<Display*>(display);
}

}  // namespace

XcursorClient::XcursorClient(const std::string& display_name, const std::string& theme, int size)
    : display_(XOpenDisplay(display_name.c_str())), theme_(theme), size_(size) {
  // On a failed connection no theme or size is set; connected() reports false, and callers check
  // it before any other call.
  if (display_ == nullptr) return;
  XcursorSetTheme(as_display(display_), theme_.c_str());
  XcursorSetDefaultSize(as_display(display_), size_);
}

XcursorClient::~XcursorClient() {
  close();
}

void XcursorClient::close() {
  // display_ is cleared after closing, so the destructor's call to close() after an explicit
  // close() does nothing.
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
  display_ = nullptr;
}

std::uint32_t XcursorClient::window_with(unsigned long cursor, int x) {
  Display* display = as_display(display_);
  const Window window =
      XCreateSimpleWindow(display, XDefaultRootWindow(display), x, 0, 100, 100, 0, 0, 0);
  XDefineCursor(display, window, cursor);
  XMapWindow(display, window);
  // Waits until the server has processed the cursor and map requests before the window id is
  // returned.
  XSync(display, False);
  return static_cast<std::uint32_t>(window);
}

std::uint32_t XcursorClient::window_with_named_cursor(const std::string& name, int x) {
  return window_with(XcursorLibraryLoadCursor(as_display(display_), name.c_str()), x);
}

std::uint32_t XcursorClient::window_with_unnamed_cursor(const std::string& name, int x) {
  XcursorImages* images = XcursorLibraryLoadImages(name.c_str(), theme_.c_str(), size_);
  // Returns 0, meaning no window, when the theme has no images for the name.
  if (images == nullptr) return 0;
  // A cursor made from named images takes their name.
  std::free(images->name);
  // Clearing the pointer after freeing keeps XcursorImagesDestroy from freeing the name a second
  // time.
  images->name = nullptr;
  const Cursor cursor = XcursorImagesLoadCursor(as_display(display_), images);
  // The cursor is a server resource, so the local images can be destroyed as soon as it exists.
  XcursorImagesDestroy(images);
  return window_with(cursor, x);
}

void XcursorClient::point_at(std::uint32_t window) {
  Display* display = as_display(display_);
  // Warps to (50, 50), the centre of the 100x100 windows that window_with maps.
  XWarpPointer(display, None, window, 0, 0, 0, 0, 50, 50);
  XSync(display, False);
}

std::optional<cursor::CursorImage> theme_picture(const std::string& name, const std::string& theme,
                                                 int size) {
  XcursorImages* images = XcursorLibraryLoadImages(name.c_str(), theme.c_str(), size);
  if (images == nullptr) return std::nullopt;
  std::optional<cursor::CursorImage> picture;
  // An image set with no frames, or with a null first frame, gives nullopt even though the name
  // was found.
  if (images->nimage > 0 && images->images[0] != nullptr) {
    const XcursorImage* frame = images->images[0];
    picture.emplace();
    picture->width = frame->width;
    picture->height = frame->height;
    picture->hotspot_x = frame->xhot;
    picture->hotspot_y = frame->yhot;
    // The pixel count is width times height; for example, 24 x 24 gives 576 values.
    picture->pixels.assign(frame->pixels,
                           frame->pixels + std::size_t{frame->width} * frame->height);
  }
  XcursorImagesDestroy(images);
  return picture;
}

}  // namespace kivo::x11::testing
