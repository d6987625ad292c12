#include "kivo/x11/x11_display_image_source.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "kivo/testing/xvfb_server.hpp"
#include "kivo/x11/x11_screen_source.hpp"

namespace kivo::x11 {
namespace {

using testing::XvfbServer;

// Fills the whole root window with one 0xRRGGBB colour.
void paint_root(const std::string& display, std::uint32_t rgb) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  xcb_poly_fill_rectangle(c, screen->root, gc, 1, &all);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

class X11DisplayImageSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server_.start()) << server_.last_error();
  }

  static XvfbServer::Options small_screen() {
    XvfbServer::Options options;
    options.screen = "320x200x24";
    return options;
  }

  XvfbServer server_{small_screen()};
};

TEST_F(X11DisplayImageSourceTest, ReadsTheDisplayAsItIs) {
  paint_root(server_.display_name(), 0x3366cc);
  const std::optional<std::uint32_t> display =
      X11ScreenSource(server_.display_name()).main_display_id();
  ASSERT_TRUE(display);

  X11DisplayImageSource source(server_.display_name());
  auto image = source.capture_display(*display);
  ASSERT_TRUE(image) << image.error().display();
  ASSERT_TRUE(*image);
  EXPECT_EQ((*image)->width, 320u);
  EXPECT_EQ((*image)->height, 200u);
  ASSERT_EQ((*image)->pixels.size(), std::size_t{320} * 200 * 4);
  const std::size_t middle = (100 * 320 + 160) * 4;
  EXPECT_EQ((*image)->pixels[middle], 0xcc);      // B
  EXPECT_EQ((*image)->pixels[middle + 1], 0x66);  // G
  EXPECT_EQ((*image)->pixels[middle + 2], 0x33);  // R
}

TEST_F(X11DisplayImageSourceTest, AMissingDisplayOrServerIsAnError) {
  X11DisplayImageSource source(server_.display_name());
  auto missing = source.capture_display(0x7fff0001);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("display 2147418113 not found"), std::string::npos)
      << missing.error().display();

  server_.stop();
  auto no_server = source.capture_display(1);
  ASSERT_FALSE(no_server);
  EXPECT_NE(no_server.error().display().find("cannot connect to X display"), std::string::npos)
      << no_server.error().display();
}

}  // namespace
}  // namespace kivo::x11
