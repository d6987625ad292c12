/*
 * Answers two questions about an X server, each on a connection of its own that is closed when the
 * call returns: whether a one-pixel GetImage of the root window is answered, and whether the XTEST
 * extension is present.
 */
#include "kivo/x11/x11_access.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>

namespace kivo::x11 {
namespace {

struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// A connection to the server, or none when there is no display to reach.
XcbConnection connect(const std::string& display_name, int& screen_number) {
  // An empty name reads as no server, so $DISPLAY is never consulted here.
  if (display_name.empty()) return nullptr;
  XcbConnection connection(xcb_connect(display_name.c_str(), &screen_number));
  // xcb_connect hands back a connection in an error state rather than null when it fails; the
  // unique_ptr still disconnects it on return.
  if (!connection || xcb_connection_has_error(connection.get()) != 0) return nullptr;
  return connection;
}

}  // namespace

ScreenReadAccess screen_read_access(const std::string& display_name) {
  int screen_number = 0;
  XcbConnection connection = connect(display_name, screen_number);
  if (!connection) return ScreenReadAccess::kNoServer;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  // Steps to the screen the name chose; a screen number past the last screen leaves rem at 0 and
  // is reported as no server.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0 || !screens.data) return ScreenReadAccess::kNoServer;
  xcb_generic_error_t* error = nullptr;
  xcb_get_image_reply_t* image =
      xcb_get_image_reply(connection.get(),
                          xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP,
                                        screens.data->root, 0, 0, 1, 1, ~0u),
                          &error);
  const bool accepted = image != nullptr && error == nullptr;
  std::free(image);
  std::free(error);
  return accepted ? ScreenReadAccess::kGranted : ScreenReadAccess::kRefused;
}

bool has_xtest(const std::string& display_name) {
  int screen_number = 0;
  XcbConnection connection = connect(display_name, screen_number);
  if (!connection) return false;
  const xcb_query_extension_reply_t* extension =
      xcb_get_extension_data(connection.get(), &xcb_test_id);
  return extension != nullptr && extension->present != 0;
}

}  // namespace kivo::x11
