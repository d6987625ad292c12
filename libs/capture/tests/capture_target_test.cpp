/*
 * Tests the pure steps that pick and shape a capture target: choosing a display, finding a window,
 * finding the display under a window, planning a window stream and building the stream
 * configuration. two_displays places display 11 at x = 0 and display 12 at x = 1920, each 1920 by
 * 1080, plus a window with a fractional width. The window cases are tables that compare every
 * field of the plan, or the exact error text.
 */
#include "kivo/capture/capture_target.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kivo/capture/stream_configuration.hpp"

namespace kivo::capture {
namespace {

// Every display has the same size and only the x origin changes, so displays built with successive
// offsets sit side by side.
DisplayDescriptor display(std::uint32_t id, double x = 0) {
  return {.id = id, .frame = {{x, 0}, {1920, 1080}}, .width = 1920, .height = 1080};
}

ShareableContent two_displays() {
  ShareableContent content;
  content.displays = {display(11), display(12, 1920)};
  WindowDescriptor window;
  window.id = 0x1a2b;
  window.frame = {{10, 20}, {641.5, 481}};
  window.title = "Editor";
  content.windows = {window};
  return content;
}

// The order is: the configured id first, then the main id if it is listed, then the first display
// listed.
TEST(ChooseDisplayTest, PicksByIdMainOrFirst) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> display_id;
    std::optional<std::uint32_t> main_id;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"configured id wins over main", 12, 11, 12},
      {"main display without configured id", std::nullopt, 12, 12},
      {"main display not listed: first", std::nullopt, 99, 11},
      {"main display unknown: first", std::nullopt, std::nullopt, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = choose_display(two_displays(), c.display_id, c.main_id);
    ASSERT_TRUE(chosen) << chosen.error().display();
    EXPECT_EQ(chosen->id, c.expected);
  }
}

// A configured id that is not listed is an error, with no fallback to the main display; an empty
// display list reports its own error.
TEST(ChooseDisplayTest, ReportsWhatIsMissing) {
  auto missing = choose_display(two_displays(), 7, 11);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), KivoError::invalid_message("display id 7 not found"));

  auto none = choose_display(ShareableContent{}, std::nullopt, 11);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), KivoError::invalid_message("screencapturekit returned no displays"));
}

// The missing id is printed in lowercase hexadecimal with no prefix: 0xbeef appears as "beef".
TEST(FindWindowTest, NamesAMissingWindowInHexadecimal) {
  ASSERT_TRUE(find_window(two_displays(), 0x1a2b));
  auto missing = find_window(two_displays(), 0xbeef);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), KivoError::invalid_message("window id beef not found"));
}

// A window capture reports the display the window is on, not the main one.
TEST(DisplayOfWindowTest, TakesTheDisplayUnderTheCentreElseTheLargestOverlap) {
  struct Case {
    const char* name;
    protocol::Rect frame;
    std::optional<std::uint32_t> expected;
  };
  // The window spanning 1500 to 2100 has its centre at 1800, which lies on display 11, although it
  // reaches 180 points into display 12. The window spanning 3500 to 3800 and 900 to 1300 has its
  // centre at y 1100, below every display. Its only overlap is 300 by 180 points on display 12.
  const Case cases[] = {
      {"wholly on the second", {{2000, 100}, {800, 600}}, 12},
      {"centre on the first, overlapping the second", {{1500, 0}, {600, 400}}, 11},
      {"centre off screen, mostly on the second", {{3500, 900}, {300, 400}}, 12},
      {"on no display", {{5000, 5000}, {100, 100}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowDescriptor window;
    window.frame = c.frame;
    const auto found = display_of_window(two_displays(), window);
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.expected);
  }
}

// The id is fixed at 42. The content rectangle and scale default to absent, and an absent scale
// plans at scale 1, as the odd-sides case shows.
WindowDescriptor window_of(protocol::Rect frame,
                           std::optional<protocol::Rect> content = std::nullopt,
                           std::optional<double> scale = std::nullopt) {
  WindowDescriptor window;
  window.id = 42;
  window.frame = frame;
  window.content_rect = content;
  window.point_pixel_scale = scale;
  return window;
}

TEST(PlanWindowStreamTest, TrimsTheInsetAtThePixelScaleAndKeepsEvenSizes) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  using protocol::Rect;
  struct Case {
    const char* name;
    WindowDescriptor window;
    std::uint32_t width, height, inset;
    Rect source, bounds;
    double scale;
  };
  // Retina case: 800 by 600 points at scale 2 is 1600 by 1200 pixels. Less 10 pixels per side that
  // is 1580 by 1180, and the 10 pixel inset is 5 points, giving a source of (5, 5) with size 790
  // by 590 and bounds at (105, 55). A side of 20 pixels or fewer keeps an inset of 0. A content
  // rectangle with an infinite width falls back to the frame, as does a NaN or negative scale to
  // 1.
  const Case cases[] = {
      {"retina window: 10 pixels are 5 points",
       window_of({{100, 50}, {800, 600}}, std::nullopt, 2.0),
       1580,
       1180,
       10,
       {{5, 5}, {790, 590}},
       {{105, 55}, {790, 590}},
       2.0},
      {"content rectangle wins over the frame",
       window_of({{0, 0}, {900, 700}}, Rect{{20, 30}, {800, 600}}, 1.0),
       780,
       580,
       10,
       {{10, 10}, {780, 580}},
       {{30, 40}, {780, 580}},
       1.0},
      {"tiny window keeps every pixel",
       window_of({{0, 0}, {10, 10}}, std::nullopt, 1.0),
       10,
       10,
       0,
       {{0, 0}, {10, 10}},
       {{0, 0}, {10, 10}},
       1.0},
      {"a 20 pixel side is still tiny",
       window_of({{0, 0}, {10, 300}}, std::nullopt, 2.0),
       20,
       600,
       0,
       {{0, 0}, {10, 300}},
       {{0, 0}, {10, 300}},
       2.0},
      {"odd sides are rounded, then made even",
       window_of({{0, 0}, {641.5, 481}}),
       622,
       460,
       10,
       {{10, 10}, {622, 460}},
       {{10, 10}, {622, 460}},
       1.0},
      {"unusable content rectangle: the frame",
       window_of({{4, 4}, {100, 100}}, Rect{{0, 0}, {kInf, 100}}, 1.0),
       80,
       80,
       10,
       {{10, 10}, {80, 80}},
       {{14, 14}, {80, 80}},
       1.0},
      {"unusable scale: 1",
       window_of({{0, 0}, {100, 100}}, std::nullopt, kNaN),
       80,
       80,
       10,
       {{10, 10}, {80, 80}},
       {{10, 10}, {80, 80}},
       1.0},
      {"negative scale: 1",
       window_of({{0, 0}, {100, 100}}, std::nullopt, -2.0),
       80,
       80,
       10,
       {{10, 10}, {80, 80}},
       {{10, 10}, {80, 80}},
       1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_window_stream(c.window, display(11));
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->width, c.width);
    EXPECT_EQ(plan->height, c.height);
    EXPECT_EQ(plan->inset_px, c.inset);
    EXPECT_EQ(plan->source_rect, c.source);
    EXPECT_EQ(plan->capture_bounds, c.bounds);
    EXPECT_EQ(plan->point_pixel_scale, c.scale);
  }
}

// NaN in the origin or width is reported as invalid. Zero sides, a NaN height, a sub-pixel width
// and widths beyond 32 bits of pixels are all reported as too small after pixel alignment.
TEST(PlanWindowStreamTest, RefusesWindowsWithoutAUsableArea) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::string invalid = "invalid message: window capture source rect is invalid";
  const std::string too_small =
      "invalid message: window capture source rect is too small after pixel alignment";
  struct Case {
    const char* name;
    WindowDescriptor window;
    std::string error;
  };
  const Case cases[] = {
      {"one point wide", window_of({{0, 0}, {1, 600}}), too_small},
      {"half a point wide at scale 2", window_of({{0, 0}, {0.5, 600}}, std::nullopt, 2.0),
       too_small},
      {"no width", window_of({{0, 0}, {0, 600}}), too_small},
      {"no height", window_of({{0, 0}, {600, 0}}), too_small},
      {"height not a number", window_of({{0, 0}, {600, kNaN}}), too_small},
      {"wider than 32 bits of pixels", window_of({{0, 0}, {5e9, 600}}), too_small},
      {"origin not a number", window_of({{kNaN, 0}, {600, 600}}), invalid},
      {"width not a number", window_of({{0, 0}, {kNaN, 600}}), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_window_stream(c.window, display(11));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().display(), c.error);
  }
}

TEST(StreamConfigurationTest, CarriesTheCaptureSettings) {
  protocol::CaptureConfig config;
  config.width = 1280;
  config.height = 720;
  config.fps = 30;
  config.bitrate_kbps = 1;
  const StreamConfiguration display_config = make_stream_configuration(config, true, std::nullopt);
  EXPECT_EQ(display_config.width, 1280u);
  EXPECT_EQ(display_config.height, 720u);
  // 30 fps gives one second over 30, truncated to 33,333,333 ns.
  EXPECT_EQ(display_config.minimum_frame_interval, std::chrono::nanoseconds(33'333'333));
  EXPECT_FALSE(display_config.source_rect);
  EXPECT_FALSE(display_config.shows_cursor);
  EXPECT_EQ(display_config.queue_depth, 4u);
  EXPECT_TRUE(display_config.captures_audio);
  EXPECT_EQ(display_config.sample_rate, 48'000u);
  EXPECT_EQ(display_config.channel_count, 1u);

  // With a plan, the size and source rectangle come from the plan (600 by 400), not from the 1280
  // by 720 in the config. Audio follows the boolean argument.
  const WindowStreamPlan plan{
      .source_rect = {{10, 10}, {300, 200}}, .capture_bounds = {}, .width = 600, .height = 400};
  const StreamConfiguration window_config = make_stream_configuration(config, false, plan);
  EXPECT_EQ(window_config.width, 600u);
  EXPECT_EQ(window_config.height, 400u);
  EXPECT_EQ(window_config.source_rect, plan.source_rect);
  EXPECT_FALSE(window_config.captures_audio);
}

}  // namespace
}  // namespace kivo::capture
