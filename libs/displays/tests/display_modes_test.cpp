/*
 * Tests the mode reduction and the settings report with table cases: which mode of a size is kept
 * and marked current, which sizes are dropped, how the result is sorted, how choose_mode picks an
 * exact size, how refresh rates are derived from timings, and the scale, DPI, index, primary and
 * bit rate of a report.
 */
#include "kivo/displays/display_modes.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kivo/displays/display_settings.hpp"

namespace kivo::displays {
namespace {

using protocol::DisplayMode;

ModeCandidate mode(std::int32_t id, std::uint32_t width, std::uint32_t height,
                   std::uint32_t refresh, bool usable = true) {
  // The list position is set equal to the mode id.
  return {static_cast<std::uint32_t>(id), id, width, height, refresh, usable};
}

TEST(OfferedModes, OnePerSizeByTheRulesSortedAndSmallOnesLeftOut) {
  struct Case {
    std::string label;
    std::vector<ModeCandidate> candidates;
    std::int32_t current;
    std::vector<DisplayMode> offered;
  };
  // A current id of 9 matches no candidate, so the other rules decide and nothing is marked.
  const std::vector<Case> cases{
      {"the higher rate",
       {mode(1, 2560, 1440, 60), mode(2, 2560, 1440, 120)},
       9,
       {{2560, 1440, 120, false}}},
      {"the current one, marked",
       {mode(1, 2560, 1440, 60), mode(2, 2560, 1440, 120)},
       1,
       {{2560, 1440, 60, true}}},
      {"usable for the desktop",
       {mode(1, 1920, 1080, 0), mode(2, 1920, 1080, 75, false)},
       9,
       {{1920, 1080, 0, false}}},
      {"a known rate",
       {mode(1, 1920, 1080, 0), mode(2, 1920, 1080, 50)},
       9,
       {{1920, 1080, 50, false}}},
      {"equal: the earlier",
       {mode(1, 1920, 1080, 60), mode(2, 1920, 1080, 60)},
       2,
       {{1920, 1080, 60, true}}},
      {"too small never offered, current among all",
       {mode(1, 1280, 800, 60), mode(2, 1440, 900, 60)},
       1,
       {{1440, 900, 60, false}}},
      {"sorted by width, height, rate",
       {mode(1, 2560, 1440, 60), mode(2, 1440, 900, 60), mode(3, 1920, 1200, 60),
        mode(4, 1920, 1080, 60)},
       4,
       {{1440, 900, 60, false},
        {1920, 1080, 60, true},
        {1920, 1200, 60, false},
        {2560, 1440, 60, false}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offered_modes(c.candidates, c.current), c.offered) << c.label;
  }
}

TEST(ChooseMode, TakesTheExactSizeByTheSameRules) {
  const std::vector<ModeCandidate> candidates{mode(1, 2560, 1440, 60), mode(2, 2560, 1440, 120),
                                              mode(3, 1920, 1080, 60)};
  // Current id 3 has another size, so the 120 Hz mode (id 2) wins.
  EXPECT_EQ(choose_mode(candidates, 2560, 1440, 3)->mode_id, 2);
  // The current mode wins its size despite its lower rate.
  EXPECT_EQ(choose_mode(candidates, 2560, 1440, 1)->mode_id, 1);
  // No candidate is 1600x900.
  EXPECT_FALSE(choose_mode(candidates, 1600, 900, 3));
}

TEST(RefreshRate, FromTheModeTimings) {
  EXPECT_EQ(refresh_rate_of(148'500'000, 2200, 1125), 60u);
  // 106,500,000 / (1904 x 934 = 1,778,336) is about 59.9, which rounds to 60.
  EXPECT_EQ(refresh_rate_of(106'500'000, 1904, 934), 60u);
  // A zero total gives 0, not a division by zero.
  EXPECT_EQ(refresh_rate_of(148'500'000, 0, 1125), 0u);
}

TEST(DisplaySettingsReport, ScaleIndexAndBitRate) {
  protocol::DisplayInfo retina{.display_id = 5,
                               .index = 1,
                               .is_primary = false,
                               .frame_points = {{0, 0}, {1512, 982}},
                               .pixel_width = 3024,
                               .pixel_height = 1964};
  SettingsInputs inputs{.target = 5,
                        .main_display_id = 1,
                        .displays = {retina},
                        .current = mode(7, 3024, 1964, 120),
                        .candidates = {mode(7, 3024, 1964, 120), mode(8, 1280, 800, 60)},
                        .bitrate_bps = bitrate_bps_of(8000)};
  protocol::DisplaySettings settings = display_settings(inputs);
  EXPECT_EQ(settings.dpi_scale, 200u);
  EXPECT_EQ(settings.effective_dpi_x, 192u);
  EXPECT_EQ(settings.index, 1u);
  EXPECT_EQ(settings.bitrate_bps, 8'000'000u);
  EXPECT_EQ(settings.min_width, 1440u);
  // Mode 8 at 1280x800 is below the minimum and is not offered.
  EXPECT_EQ(settings.modes, (std::vector<DisplayMode>{{3024, 1964, 120, true}}));

  inputs.displays.clear();
  inputs.target = 1;
  // Without entries, target 1 equals the main display id: scale 100 and primary.
  settings = display_settings(inputs);
  EXPECT_EQ(settings.dpi_scale, 100u);
  EXPECT_TRUE(settings.is_primary);

  EXPECT_EQ(bitrate_bps_of(std::nullopt), 0u);
  // 5,000,000 kbit/s exceeds 32 bits once multiplied, so it saturates.
  EXPECT_EQ(bitrate_bps_of(5'000'000), 4294967295u);
}

}  // namespace
}  // namespace kivo::displays
