/*
 * Tests X11DisplaySystem on two servers. Xvfb is used to list its single output with its size,
 * main id and current mode. Xorg's dummy driver is used to choose, set and restore modes, with
 * each switch checked through current_mode and list_displays.
 */
#include "kivo/x11/x11_display_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "kivo/displays/display_modes.hpp"
#include "kivo/testing/dummy_xorg.hpp"
#include "kivo/testing/xvfb_server.hpp"

namespace kivo::x11 {
namespace {

using displays::ModeCandidate;

TEST(X11DisplaySystem, ListsTheActiveOutputsOfXvfb) {
  if (!kivo::testing::XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
  kivo::testing::XvfbServer::Options options;
  options.screen = "1920x1080x24";
  kivo::testing::XvfbServer xvfb(options);
  ASSERT_TRUE(xvfb.start()) << xvfb.last_error();
  X11DisplaySystem system(xvfb.display_name());
  const auto list = system.list_displays();
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().pixel_width, 1920u);
  // frame_points holds a double, equal here to the 1080 pixel height.
  EXPECT_EQ(list->front().frame_points.size.height, 1080.0);
  EXPECT_EQ(system.main_display_id().value(), list->front().display_id);
  EXPECT_EQ(system.current_mode(list->front().display_id).value().width, 1920u);
  // An id that no output has gives an error from modes().
  EXPECT_FALSE(system.modes(12345));
}

TEST(X11DisplaySystem, SwitchesAndRestoresAModeOnTheDummyDriver) {
  if (!kivo::testing::DummyXorg::available()) GTEST_SKIP() << "Xorg's dummy driver is missing";
  kivo::testing::DummyXorg xorg;
  // A failed start skips the test instead of failing it.
  if (!xorg.start()) GTEST_SKIP() << "Xorg did not start: " << xorg.last_error();
  X11DisplaySystem system(xorg.display_name());
  const std::uint32_t display = system.main_display_id().value();
  const ModeCandidate before = system.current_mode(display).value();
  // The dummy server starts at 1920 wide and 60 Hz; the loop below depends on this starting mode.
  EXPECT_EQ(before.width, 1920u);
  EXPECT_EQ(before.refresh_rate, 60u);

  const std::vector<ModeCandidate> modes = system.modes(display).value();
  for (const auto& [width, height] : {std::pair{1440u, 900u}, std::pair{2560u, 1440u}}) {
    SCOPED_TRACE(width);
    // choose_mode picks from the listed modes for the requested width and height, given the
    // current mode id.
    const auto chosen = displays::choose_mode(modes, width, height, before.mode_id);
    ASSERT_TRUE(chosen);
    const auto set = system.set_mode(display, chosen->mode_id);
    ASSERT_TRUE(set) << set.error().display();
    EXPECT_EQ(system.current_mode(display).value().mode_id, chosen->mode_id);
    const auto list = system.list_displays().value();
    // The listed output follows the size of the mode just set.
    EXPECT_EQ(list.front().pixel_width, width);
    EXPECT_EQ(list.front().pixel_height, height);
  }
  // Restores the starting mode, so the server ends the test at 1920 wide.
  ASSERT_TRUE(system.set_mode(display, before.mode_id));
  EXPECT_EQ(system.list_displays().value().front().pixel_width, 1920u);
  // An unknown mode id is refused.
  EXPECT_FALSE(system.set_mode(display, 999999));
}

}  // namespace
}  // namespace kivo::x11
