/*
 * Tests X11DisplayImageSource on a 320x200 Xvfb screen. The root window is painted one colour, the
 * display id comes from X11ScreenSource, and the captured image is checked for its size, byte
 * length and channel order at the centre pixel. It also checks the errors for an unknown id and
 * for a stopped server.
 */
#include "kivo/x11/x11_display_image_source.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "kivo/testing/x11_paint.hpp"
#include "kivo/testing/xvfb_server.hpp"
#include "kivo/x11/x11_screen_source.hpp"

namespace kivo::x11 {
namespace {

using testing::XvfbServer;

using kivo::testing::paint_root;

class X11DisplayImageSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server_.start()) << server_.last_error();
  }

  // The small screen keeps the capture at 320 x 200 x 4 = 256000 bytes.
  static XvfbServer::Options small_screen() {
    XvfbServer::Options options;
    options.screen = "320x200x24";
    return options;
  }

  // The options are given at construction, before SetUp starts the server.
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
  // Row 100, column 160, 4 bytes per pixel: (100 * 320 + 160) * 4 = 128640, the centre pixel.
  const std::size_t middle = (100 * 320 + 160) * 4;
  // Bytes are stored blue, green, red, so 0x3366cc reads back as cc, 66, 33.
  EXPECT_EQ((*image)->pixels[middle], 0xcc);      // B
  EXPECT_EQ((*image)->pixels[middle + 1], 0x66);  // G
  EXPECT_EQ((*image)->pixels[middle + 2], 0x33);  // R
}

TEST_F(X11DisplayImageSourceTest, AMissingDisplayOrServerIsAnError) {
  X11DisplayImageSource source(server_.display_name());
  // An id that no screen has; the message prints it in decimal, 2147418113.
  auto missing = source.capture_display(0x7fff0001);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("display 2147418113 not found"), std::string::npos)
      << missing.error().display();

  server_.stop();
  // Once the server has stopped, the capture fails at connecting, whatever the id.
  auto no_server = source.capture_display(1);
  ASSERT_FALSE(no_server);
  EXPECT_NE(no_server.error().display().find("cannot connect to X display"), std::string::npos)
      << no_server.error().display();
}

}  // namespace
}  // namespace kivo::x11
