// Display settings and a physical mode change from the built agent, on Xorg's
// dummy driver (Xvfb cannot switch modes): the capture follows the new mode,
// and stopping the capture puts the old one back.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_session.hpp"
#include "kivo/testing/dummy_xorg.hpp"
#include "kivo/x11/x11_display_system.hpp"

namespace kivo::agent::e2e {
namespace {

namespace msg = protocol::agent_msg;
using ::testing::Contains;
using ::testing::Not;

// The size of the display's current mode as the X server reports it.
std::string current_size(const std::string& display) {
  // On failure this returns the error's display text instead of a size, so the ASSERT_EQ and
  // EXPECT_EQ below show the reason rather than crashing.
  x11::X11DisplaySystem system(display);
  auto main_display = system.main_display_id();
  if (!main_display) return main_display.error().display();
  auto mode = system.current_mode(*main_display);
  if (!mode) return mode.error().display();
  return fmt::format("{}x{}", mode->width, mode->height);
}

// Each mode becomes "WxH", with "*" appended to the current one. For example, the current
// 1920x1080 becomes "1920x1080*", so Contains checks both that a mode is offered and which one is
// current.
std::vector<std::string> offered(const protocol::DisplaySettings& settings) {
  std::vector<std::string> modes;
  for (const auto& mode : settings.modes) {
    modes.push_back(fmt::format("{}x{}{}", mode.width, mode.height, mode.is_current ? "*" : ""));
  }
  return modes;
}

TEST(DisplaysE2eTest, AModeChangeIsFollowedByTheCaptureAndUndoneByItsStop) {
  // A missing driver or an Xorg that will not start skips the test instead of failing it.
  if (!kivo::testing::DummyXorg::available()) GTEST_SKIP() << "Xorg's dummy driver is missing";
  kivo::testing::DummyXorg xorg;
  if (!xorg.start()) GTEST_SKIP() << "Xorg did not start: " << xorg.last_error();
  // The starting mode; the final check after StopCapture expects exactly this size back.
  ASSERT_EQ(current_size(xorg.display_name()), "1920x1080");

  AgentSession session;
  ASSERT_EQ(session.start({.display = xorg.display_name(),
                           .environment = {},
                           .on_media_frame = {},
                           .on_document = {}}),
            "");
  // Route 9 is the route that QueryDisplaySettings and both SetPhysicalDisplayMode commands name.
  ASSERT_TRUE(session.command(protocol::ReplaceRoutes{1, {host_route(9)}}));

  auto settings_reply = session.command(protocol::QueryDisplaySettings{9});
  ASSERT_TRUE(settings_reply && settings_reply->envelope);
  const auto* settings =
      std::get_if<msg::DisplaySettingsResult>(&settings_reply->envelope->message);
  ASSERT_NE(settings, nullptr) << settings_reply->raw;
  EXPECT_EQ(settings->settings.current_width, 1920u);
  EXPECT_THAT(offered(settings->settings), Contains("1920x1080*"));
  EXPECT_THAT(offered(settings->settings), Contains("2560x1440"));
  EXPECT_THAT(offered(settings->settings), Not(Contains("1280x800")));

  protocol::CaptureConfig config;
  config.width = 1920;
  config.height = 1080;
  config.fps = 30;
  config.bitrate_kbps = 4000;
  // The capture is started before the mode change; the last step checks that stopping this capture
  // puts 1920x1080 back.
  ASSERT_TRUE(session.command(protocol::StartCapture{config}));
  const std::uint64_t capture_epoch = session.service().capture_epoch();
  // The status supplies the current input_epoch, which the mode change must quote as
  // expected_epoch.
  auto status = session.query_status();
  ASSERT_TRUE(status);

  auto changed = session.command(protocol::SetPhysicalDisplayMode{
      .route_id = 9, .width = 2560, .height = 1440, .expected_epoch = status->input_epoch});
  ASSERT_TRUE(changed && changed->envelope);
  const auto* applied = std::get_if<msg::ResolutionApplied>(&changed->envelope->message);
  ASSERT_NE(applied, nullptr) << changed->raw;
  EXPECT_EQ(applied->settings.current_width, 2560u);
  // Expected as 30, the same figure as config.fps.
  EXPECT_EQ(applied->settings.current_refresh_rate, 30u);
  // A successful change raises the input epoch by one. The next request quotes
  // applied->input_epoch, so its refusal cannot come from a stale epoch.
  EXPECT_EQ(applied->input_epoch, status->input_epoch + 1);
  EXPECT_EQ(current_size(xorg.display_name()), "2560x1440");

  // A size the display does not have: the capture goes back, nothing moves.
  auto refused = session.command(protocol::SetPhysicalDisplayMode{
      .route_id = 9, .width = 3840, .height = 2160, .expected_epoch = applied->input_epoch});
  ASSERT_TRUE(refused && refused->envelope);
  EXPECT_TRUE(std::holds_alternative<msg::ResolutionFailed>(refused->envelope->message))
      << refused->raw;
  // After the refusal, the server still has the mode set by the successful change.
  EXPECT_EQ(current_size(xorg.display_name()), "2560x1440");

  // The stop names the epoch of the capture that caused the change.
  ASSERT_TRUE(session.command(protocol::StopCapture{capture_epoch}));
  EXPECT_EQ(current_size(xorg.display_name()), "1920x1080");
  EXPECT_EQ(session.quit(), 0);
}

}  // namespace
}  // namespace kivo::agent::e2e
