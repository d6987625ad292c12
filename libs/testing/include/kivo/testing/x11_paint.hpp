// Painting a private X server's root window one colour, for tests that read
// the screen back. Header-only: its users link xcb through the X11 backend.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kivo::testing {

// Fills the whole root window of `display` with the colour 0xRRGGBB and
// waits until the server has done it.
inline void paint_root(const std::string& display, std::uint32_t rgb) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  xcb_poly_fill_rectangle(c, screen->root, gc, 1, &all);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

}  // namespace kivo::testing
