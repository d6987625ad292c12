/*
 * Opens a window for Composite capture and tracks where its content lies and which pixmap holds
 * it. `open` checks the Composite version, then selects structure events and redirects the window,
 * reporting any failure as the window being gone. `handle` must see the connection's events before
 * `place`, so that a DestroyNotify sets `destroyed_` and `place` stops at once. `place` asks for
 * geometry and root origin on each call and renames the pixmap only when none is held or the size
 * changed. The destructor undoes the redirection and event selection only while the window still
 * exists.
 */
#include "x11_screen_source_window.hpp"

#include <fmt/format.h>
#include <xcb/composite.h>

#include <cmath>

namespace kivo::x11 {

capture::StreamError window_gone(xcb_window_t window) {
  // The code is xcb's BadWindow error number, and the id is printed in hexadecimal.
  return capture::StreamError{"X11", XCB_WINDOW, fmt::format("window {:x} is gone", window)};
}

Expected<std::unique_ptr<CompositeWindow>, capture::StreamError> CompositeWindow::open(
    xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
  // The version is only queried when the extension is present; otherwise `version` stays empty and
  // the check below fails.
  const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
  XcbReply<xcb_composite_query_version_reply_t> version;
  if (composite != nullptr && composite->present != 0) {
    version.reset(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  }
  // Any reply of at least 0.2 is accepted; a server answering 0.1 fails here.
  if (!version || (version->major_version == 0 && version->minor_version < 2)) {
    return fail(capture::StreamError{"X11", 0, "X Composite 0.2"});
  }

  // Structure events tell of the window's destruction.
  const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // Both requests are queued before either is checked, so one wait covers both; an error on
  // either, such as BadWindow for an unknown id, ends as `window_gone`.
  const xcb_void_cookie_t selected =
      xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &events);
  const xcb_void_cookie_t redirected =
      xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  XcbReply<xcb_generic_error_t> select_error(xcb_request_check(c, selected));
  XcbReply<xcb_generic_error_t> redirect_error(xcb_request_check(c, redirected));
  if (select_error || redirect_error) return fail(window_gone(window));
  return std::unique_ptr<CompositeWindow>(new CompositeWindow(c, root, window));
}

CompositeWindow::~CompositeWindow() {
  // On a broken connection nothing can be sent, so the server-side resources are left as they are.
  if (xcb_connection_has_error(c_) != 0) return;
  if (pixmap_ != 0) xcb_free_pixmap(c_, pixmap_);
  // After DestroyNotify the id names no window, so unredirecting it or clearing its mask is
  // skipped.
  if (!destroyed_) {
    xcb_composite_unredirect_window(c_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c_, window_, XCB_CW_EVENT_MASK, &none);
  }
  xcb_flush(c_);
}

void CompositeWindow::handle(const xcb_generic_event_t& event) {
  // Masking off the top bit treats events delivered through SendEvent the same as the server's
  // own.
  if ((event.response_type & 0x7f) != XCB_DESTROY_NOTIFY) return;
  const auto& destroy = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
  if (destroy.window == window_) destroyed_ = true;
}

bool CompositeWindow::name_pixmap() {
  if (pixmap_ != 0) xcb_free_pixmap(c_, pixmap_);
  pixmap_ = xcb_generate_id(c_);
  // `xcb_request_check` blocks until the server has answered, so every rename costs a round trip.
  XcbReply<xcb_generic_error_t> error(
      xcb_request_check(c_, xcb_composite_name_window_pixmap_checked(c_, window_, pixmap_)));
  if (error) {
    // An unmapped window has no pixmap; its id is unused.
    pixmap_ = 0;
    return false;
  }
  return true;
}

Expected<WindowPlacement, capture::StreamError> CompositeWindow::place(
    const std::optional<protocol::Rect>& source_rect) {
  if (destroyed_) return fail(window_gone(window_));
  const xcb_get_geometry_cookie_t geometry_cookie = xcb_get_geometry(c_, window_);
  const xcb_translate_coordinates_cookie_t origin_cookie =
      xcb_translate_coordinates(c_, window_, root_, 0, 0);
  // Both cookies are sent before either reply is awaited; a missing reply means the window
  // vanished since the last events were read.
  XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c_, geometry_cookie, nullptr));
  XcbReply<xcb_translate_coordinates_reply_t> origin(
      xcb_translate_coordinates_reply(c_, origin_cookie, nullptr));
  if (!geometry || !origin) return fail(window_gone(window_));

  // The pixmap holds the border too; the content starts inside it.
  const std::int32_t border = geometry->border_width;
  // For example, a 100x50 window with a 2-pixel border has a 104x54 pixmap, with content starting
  // at (2,2).
  const auto pixmap_width = static_cast<std::uint32_t>(geometry->width + 2 * border);
  const auto pixmap_height = static_cast<std::uint32_t>(geometry->height + 2 * border);
  if (pixmap_ == 0 || pixmap_width != pixmap_width_ || pixmap_height != pixmap_height_) {
    pixmap_width_ = pixmap_width;
    pixmap_height_ = pixmap_height;
    // Because `pixmap_` is then 0, the next call tries to name it again, even at an unchanged
    // size.
    if (!name_pixmap()) return WindowPlacement{};
  }

  RootArea in_window{0, 0, geometry->width, geometry->height};
  if (source_rect) {
    const protocol::Rect& s = *source_rect;
    // The source rectangle is rounded to whole pixels and clipped to the window's content, so a
    // rectangle reaching past an edge is cut there.
    in_window =
        intersect(in_window, RootArea{static_cast<std::int32_t>(std::lround(s.origin.x)),
                                      static_cast<std::int32_t>(std::lround(s.origin.y)),
                                      static_cast<std::int32_t>(std::lround(s.size.width)),
                                      static_cast<std::int32_t>(std::lround(s.size.height))});
  }
  // For example, with the window's origin at (300,200) on the root, a border of 2 and `in_window`
  // at (10,20), `in_pixmap` starts at (12,22) and `on_screen` at (310,220).
  return WindowPlacement{
      .pixmap = pixmap_,
      .in_pixmap = {in_window.x + border, in_window.y + border, in_window.width, in_window.height},
      .in_window = in_window,
      .on_screen = {origin->dst_x + in_window.x, origin->dst_y + in_window.y, in_window.width,
                    in_window.height},
  };
}

}  // namespace kivo::x11
