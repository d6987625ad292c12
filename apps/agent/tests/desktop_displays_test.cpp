/*
 * Tests the desktop display feature through the agent's command dispatcher: querying display
 * settings, changing the physical mode with capture reconfiguration, rolling back failed changes
 * and restoring the original mode on stop or destruction. A fake display system with one 1920x1080
 * display and five mode candidates stands in for the platform, and the fake pipeline records
 * reconfigure calls and can be told to fail a number of them. The display system records each mode
 * switch, which lets the tests check both the final mode and the order of switches. Changes are
 * sent with the current input epoch as expected epoch, and each change attempt advances it by one.
 */
#include "displays/desktop_displays.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent_fakes.hpp"
#include "commands/dispatcher.hpp"
#include "kivo/displays/testing/fake_display_system.hpp"
#include "test_routes.hpp"

namespace kivo::agent {
namespace {

using displays::ModeCandidate;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace msg = protocol::agent_msg;

// Display id the fake pipeline captures from; every settings reply and mode check uses it.
constexpr std::uint32_t kDisplay = 1;  // the fake pipeline's display
constexpr std::int32_t kStartMode = 10;

// A 1920x1080 display that also offers 2560x1440 (at 60 and 120 Hz) and a
// mode too small to be offered.
std::vector<ModeCandidate> display_modes() {
  // Of these, the settings reply offers only 1600x900, 1920x1080 and 2560x1440@120: the 60 Hz
  // duplicate of 2560x1440 and the 1280x800 mode are left out.
  return {
      {.position = 0, .mode_id = kStartMode, .width = 1920, .height = 1080, .refresh_rate = 60},
      {.position = 1, .mode_id = 11, .width = 2560, .height = 1440, .refresh_rate = 60},
      {.position = 2, .mode_id = 12, .width = 2560, .height = 1440, .refresh_rate = 120},
      {.position = 3, .mode_id = 13, .width = 1600, .height = 900, .refresh_rate = 60},
      {.position = 4, .mode_id = 14, .width = 1280, .height = 800, .refresh_rate = 60},
  };
}

class DesktopDisplaysTest : public ::testing::Test {
 protected:
  // `state_` is built from features(), which reads `system_` and `fakes_`; they are declared
  // before `state_`, so they exist when this initializer runs.
  DesktopDisplaysTest() : state_(features()) {
    system_->add_display({.display_id = kDisplay,
                          .index = 0,
                          .is_primary = true,
                          .frame_points = {0, 0, 1920, 1080},
                          .pixel_width = 1920,
                          .pixel_height = 1080},
                         display_modes(), kStartMode);
    // Route 1 is a host route with generation 3; every command here targets it.
    state_.routes.replace_routes(1, {testing::peer_route(1, "host", 3)}, state_.features);
  }

  Features features() {
    Features features = fakes_.features();
    // Replaces only the displays feature, so the rest comes from the fakes and their
    // screen-capture permission.
    features.displays = std::make_unique<DesktopDisplays>(system_);
    return features;
  }

  // Commands are stamped with capture epoch 4 unless a caller passes another.
  DispatchOutcome run(const protocol::ServiceToAgent& command, std::uint64_t capture_epoch = 4) {
    return dispatch_service_message(state_, protocol::AgentStamp{0, capture_epoch}, command);
  }

  void start_capture() {
    protocol::CaptureConfig config;
    config.width = 1920;
    config.height = 1080;
    config.fps = 30;
    config.bitrate_kbps = 8000;
    // 8000 kbps here becomes the 8,000,000 bps the settings test expects.
    ASSERT_TRUE(std::holds_alternative<msg::Status>(
        *run(protocol::StartCapture{.config = config}, 3).reply));
  }

  protocol::AgentMessage change_to(std::uint32_t width, std::uint32_t height) {
    auto outcome = run(protocol::SetPhysicalDisplayMode{
        .route_id = 1, .width = width, .height = height, .expected_epoch = state_.input_epoch});
    EXPECT_TRUE(outcome.reply.has_value());
    // When there is no reply the expectation above has already failed, and an empty message is
    // returned so the caller's std::get fails loudly.
    return outcome.reply.value_or(protocol::AgentMessage{});
  }

  std::shared_ptr<displays::testing::FakeDisplaySystem> system_ =
      std::make_shared<displays::testing::FakeDisplaySystem>();
  testing::FakeFeatures fakes_;
  AgentState state_;
};

TEST_F(DesktopDisplaysTest, SettingsReportTheCapturedDisplayAndTheModesOffered) {
  start_capture();
  auto outcome = run(protocol::QueryDisplaySettings{.route_id = 1});
  const auto& reply = std::get<msg::DisplaySettingsResult>(*outcome.reply);
  const protocol::DisplaySettings& settings = reply.settings;
  EXPECT_EQ(settings.display_id, kDisplay);
  EXPECT_TRUE(settings.is_primary);
  EXPECT_EQ(settings.current_width, 1920u);
  EXPECT_EQ(settings.current_refresh_rate, 60u);
  EXPECT_EQ(settings.bitrate_bps, 8'000'000u);
  // Points and pixels are both 1920 wide here, and the scale reads 100.
  EXPECT_EQ(settings.dpi_scale, 100u);
  std::vector<std::string> modes;
  for (const auto& mode : settings.modes) {
    modes.push_back(fmt::format("{}x{}@{}{}", mode.width, mode.height, mode.refresh_rate,
                                mode.is_current ? "*" : ""));
  }
  // Offered modes come out in ascending size, with the current one marked "*".
  EXPECT_THAT(modes, ElementsAre("1600x900@60", "1920x1080@60*", "2560x1440@120"));
}

TEST_F(DesktopDisplaysTest, SettingsWithoutACaptureDescribeTheMainDisplayWithoutABitRate) {
  auto outcome = run(protocol::QueryDisplaySettings{.route_id = 1});
  const auto& settings = std::get<msg::DisplaySettingsResult>(*outcome.reply).settings;
  EXPECT_EQ(settings.display_id, kDisplay);
  // No capture means no configured bit rate, so it reads 0.
  EXPECT_EQ(settings.bitrate_bps, 0u);
}

TEST_F(DesktopDisplaysTest, SettingsWithoutScreenAccessAreRefused) {
  fakes_.screen_capture_granted = false;
  auto outcome = run(protocol::QueryDisplaySettings{.route_id = 1});
  // Settings are refused when the fake reports screen capture not granted.
  EXPECT_EQ(std::get<msg::Error>(*outcome.reply).error.message_key, "agent.screen-denied");
}

TEST_F(DesktopDisplaysTest, AChangeMovesTheDisplayAndTheCaptureAndAdvancesTheInputEpoch) {
  start_capture();
  const std::uint64_t input_epoch = state_.input_epoch;
  const auto reply = std::get<msg::ResolutionApplied>(change_to(2560, 1440));
  EXPECT_EQ(reply.route_id, 1u);
  EXPECT_EQ(reply.input_epoch, input_epoch + 1);
  EXPECT_EQ(reply.settings.current_width, 2560u);
  // Of the two 2560x1440 candidates the 120 Hz one (mode 12) is chosen.
  EXPECT_EQ(reply.settings.current_refresh_rate, 120u);
  EXPECT_EQ(reply.geometry, *state_.geometry);
  EXPECT_EQ(state_.capture_config->width, 2560u);
  // Reconfigured, not restarted.
  EXPECT_THAT(fakes_.pipeline_log->calls, ::testing::Contains("reconfigure 2560x1440"));
  // Exactly one start_capture call, the one from start_capture(): the change must not start the
  // capture again.
  EXPECT_EQ(
      std::count_if(fakes_.calls.begin(), fakes_.calls.end(),
                    [](const std::string& call) { return call.starts_with("start_capture"); }),
      1);
  // A reconfiguration keeps the capture epoch.
  EXPECT_EQ(state_.capture_epoch, 4u);
  EXPECT_EQ(system_->current_mode_id(kDisplay), 12);
}

// The second change's own prior mode is forgotten without being set back,
// and the stop returns to the mode from before the first change.
TEST_F(DesktopDisplaysTest, TwoChangesThenAStopReturnToTheFirstPriorMode) {
  start_capture();
  ASSERT_TRUE(std::holds_alternative<msg::ResolutionApplied>(change_to(2560, 1440)));
  ASSERT_TRUE(std::holds_alternative<msg::ResolutionApplied>(change_to(1600, 900)));
  EXPECT_EQ(system_->current_mode_id(kDisplay), 13);

  run(protocol::StopCapture{.capture_epoch = 4});
  EXPECT_EQ(system_->current_mode_id(kDisplay), kStartMode);
  // Switches: 12 for the first change, 13 for the second, then straight back to the start mode,
  // never to 12.
  EXPECT_THAT(system_->switches(), ElementsAre(std::pair{kDisplay, 12}, std::pair{kDisplay, 13},
                                               std::pair{kDisplay, kStartMode}));

  // Taken by the restore: a later restore sets nothing.
  state_.features.displays->restore_physical_mode("route_cleanup");
  EXPECT_EQ(system_->switches().size(), 3u);
}

struct FailureCase {
  const char* name;
  std::uint32_t width, height;
  // How many pipeline reconfigures fail from this point on; `switches` is the exact list of mode
  // switches expected.
  int failing_reconfigures;
  std::vector<std::pair<std::uint32_t, std::int32_t>> switches;
};

class DesktopDisplaysFailureTest : public DesktopDisplaysTest,
                                   public ::testing::WithParamInterface<FailureCase> {};

// A change the display or the capture cannot follow leaves the display in
// its mode and the capture at its old size.
TEST_P(DesktopDisplaysFailureTest, TheDisplayAndTheCaptureGoBack) {
  const FailureCase& c = GetParam();
  start_capture();
  fakes_.pipeline_log->failing_reconfigures = c.failing_reconfigures;
  const std::uint64_t input_epoch = state_.input_epoch;

  const auto reply = std::get<msg::ResolutionFailed>(change_to(c.width, c.height));
  // The input epoch advances even for a change that fails.
  EXPECT_EQ(reply.input_epoch, input_epoch + 1);
  EXPECT_EQ(state_.capture_config->width, 1920u);
  const auto& calls = fakes_.pipeline_log->calls;
  // Searches from the end so only the latest reconfigure counts; it must name the old capture
  // size.
  const auto last_reconfigure = std::find_if(calls.rbegin(), calls.rend(), [](const auto& call) {
    return call.starts_with("reconfigure");
  });
  ASSERT_NE(last_reconfigure, calls.rend());
  EXPECT_EQ(*last_reconfigure, "reconfigure 1920x1080");
  EXPECT_EQ(system_->current_mode_id(kDisplay), kStartMode);
  EXPECT_EQ(system_->switches(), c.switches);

  // Nothing was kept to restore.
  state_.features.displays->restore_physical_mode("stop_capture");
  EXPECT_EQ(system_->switches(), c.switches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopDisplaysFailureTest,
    ::testing::Values(
        FailureCase{"no_mode_of_that_size", 3840, 2160, 0, {}},
        FailureCase{"capture_refuses", 2560, 1440, 1, {{kDisplay, 12}, {kDisplay, kStartMode}}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(DesktopDisplaysTest, AFailedChangeWhoseRollbackFailsTooNamesBoth) {
  start_capture();
  // Two failures: the reconfigure to the new size fails, and so does the reconfigure back to the
  // old one.
  fakes_.pipeline_log->failing_reconfigures = 2;
  auto outcome = run(protocol::SetPhysicalDisplayMode{
      .route_id = 1, .width = 2560, .height = 1440, .expected_epoch = state_.input_epoch});
  const auto& error = std::get<msg::Error>(*outcome.reply).error;
  // The error detail joins the change's failure and the rollback's failure, in that order.
  EXPECT_THAT(error.detail.value_or(""),
              HasSubstr("display mode failed: invalid message: capture refused the size; "
                        "rollback failed: invalid message: capture refused the size"));
  // Even with both reconfigures failing, the display itself ends back in its start mode.
  EXPECT_EQ(system_->current_mode_id(kDisplay), kStartMode);
}

TEST_F(DesktopDisplaysTest, AFailedRestoreForgetsTheModeAfterItsSecondTry) {
  start_capture();
  ASSERT_TRUE(std::holds_alternative<msg::ResolutionApplied>(change_to(2560, 1440)));
  system_->set_mode_failure("display busy");
  state_.features.displays->restore_physical_mode("stop_capture");
  system_->set_mode_failure(std::nullopt);
  state_.features.displays->restore_physical_mode("stop_capture");
  // After the failed restore, a later one with the fault cleared sets nothing, so mode 12 stays.
  EXPECT_EQ(system_->current_mode_id(kDisplay), 12);
}

TEST_F(DesktopDisplaysTest, TheFeatureSetsAKeptModeBackWhenDestroyed) {
  start_capture();
  ASSERT_TRUE(std::holds_alternative<msg::ResolutionApplied>(change_to(2560, 1440)));
  // Assigning a new feature destroys the DesktopDisplays, which switches the kept mode back.
  state_.features.displays = std::make_unique<DisplaysFeature>();
  EXPECT_EQ(system_->current_mode_id(kDisplay), kStartMode);
}

TEST_F(DesktopDisplaysTest, SwitchingBackToAMonitorWithoutADisplayTakesTheMainOne) {
  start_capture();
  // Turns the capture into a window capture with no display id.
  state_.capture_config->display_id.reset();
  state_.capture_config->window_id = 77;
  auto outcome = run(protocol::SwitchToMonitorCapture{});
  ASSERT_TRUE(std::holds_alternative<msg::Status>(*outcome.reply));
  // With no display id to return to, the main display is taken and the window id is dropped.
  EXPECT_EQ(state_.capture_config->display_id, kDisplay);
  EXPECT_FALSE(state_.capture_config->window_id.has_value());
}

}  // namespace
}  // namespace kivo::agent
