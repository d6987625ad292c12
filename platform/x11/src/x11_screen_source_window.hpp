// A window recorded on its own through Composite: the window is redirected
// (automatically, so it stays on screen), its contents are read from the
// pixmap Composite names for it, renamed whenever the window's size changes,
// and its destruction is seen as a DestroyNotify. Overlapping windows do not
// show in the pixmap.
//
// Threading: belongs to the stream's capture thread and its connection.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "kivo/capture/screen_source.hpp"
#include "kivo/core/result.hpp"
#include "x11_screen_source_xcb.hpp"

namespace kivo::x11 {

// Where the recorded area of a window lies now.
struct WindowPlacement {
  // The pixmap to read, and the area in it.
  xcb_pixmap_t pixmap = 0;
  RootArea in_pixmap;
  // The same area relative to the window's origin (where its DAMAGE
  // reports), and on the screen.
  RootArea in_window;
  RootArea on_screen;
  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

class CompositeWindow {
 public:
  // Fails ("X Composite 0.2", or "window 1a2b is gone") when the server
  // lacks Composite or the window does not exist.
  static Expected<std::unique_ptr<CompositeWindow>, capture::StreamError> open(
      xcb_connection_t* connection, xcb_window_t root, xcb_window_t window);

  // Frees the pixmap and ends the redirection.
  ~CompositeWindow();
  CompositeWindow(const CompositeWindow&) = delete;
  CompositeWindow& operator=(const CompositeWindow&) = delete;

  xcb_window_t window() const { return window_; }

  // Notes the window's destruction when `event` reports it.
  void handle(const xcb_generic_event_t& event);
  bool destroyed() const { return destroyed_; }

  // The area `source_rect` (relative to the window's content, whole window
  // when absent) now, cut to the window. Fails with "window 1a2b is gone";
  // the area is empty while the window has no pixmap (not mapped).
  Expected<WindowPlacement, capture::StreamError> place(
      const std::optional<protocol::Rect>& source_rect);

 private:
  CompositeWindow(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window)
      : c_(connection), root_(root), window_(window) {}

  // Names the window's pixmap again for its current size; false when the
  // window has none.
  bool name_pixmap();

  xcb_connection_t* const c_;
  const xcb_window_t root_;
  const xcb_window_t window_;
  xcb_pixmap_t pixmap_ = 0;
  // The size the pixmap was named at, border included.
  std::uint32_t pixmap_width_ = 0;
  std::uint32_t pixmap_height_ = 0;
  bool destroyed_ = false;
};

// "window 1a2b is gone", domain "X11" with code BadWindow.
capture::StreamError window_gone(xcb_window_t window);

}  // namespace kivo::x11
