/*
 * Exercises FrameGeometryTracker, which takes each frame's metadata with the capture target,
 * configuration and reconfiguration generation, and either publishes a CaptureGeometry into a
 * GeometryCell or empties the cell. Each value comes from the frame, from what an earlier frame
 * left remembered, or from a fallback built from the target or configuration. The free steps
 * screen_rect, content_rect and surface_size report which of these through ValueSource. The
 * published epoch moves only when the EpochKey moves by half a unit or the display or window
 * changes, and its counter lives in the cell. The fixture keeps one tracker and cell across calls
 * so memory carries over, while table tests build fresh ones per case.
 */
#include "kivo/capture/frame_geometry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kivo/capture/geometry_tracker.hpp"
#include "kivo/core/log.hpp"

namespace kivo::capture {
namespace {

using protocol::CaptureConfig;
using protocol::CaptureGeometry;
using protocol::Rect;
using protocol::Size;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Origin first, then size, matching Rect's nested aggregate order.
Rect rect(double x, double y, double width, double height) {
  return Rect{{x, y}, {width, height}};
}

// The frame's pixel size plus the optional content rectangle (pixels) and screen rectangle
// (points) attached to it.
FrameMetadata frame(std::uint64_t width, std::uint64_t height,
                    std::optional<Rect> content = std::nullopt,
                    std::optional<Rect> screen = std::nullopt) {
  return FrameMetadata{width, height, content, screen};
}

// One capture run: a 1440 x 900 point display (id 7) captured at 2880 x 1800.
class FrameGeometryTest : public ::testing::Test {
 protected:
  // Runs one frame through the shared tracker, so remembered rectangles and the held epoch carry
  // over from earlier calls. It returns what the cell holds afterwards, which is empty when the
  // tracker emptied it.
  std::optional<CaptureGeometry> process(const FrameMetadata& metadata) {
    tracker_.process_frame(metadata, target_, config_, generation_, cell_);
    return cell_.get();
  }

  // The epoch of a frame that must publish a geometry.
  std::uint64_t epoch_of(const FrameMetadata& metadata) {
    const std::optional<CaptureGeometry> geometry = process(metadata);
    EXPECT_TRUE(geometry.has_value());
    // Falls back to 0 so a missing geometry fails the comparisons instead of reading an empty
    // optional.
    return geometry ? geometry->epoch : 0;
  }

  // Sets the calibration and a window id together: the calibration makes the tracker treat the
  // capture as a window, and the id enters the epoch key.
  void capture_window(const Rect& source, const Rect& capture_bounds) {
    target_.window = WindowCalibration{source, capture_bounds};
    config_.window_id = 42;
  }

  FrameGeometryTracker tracker_;
  GeometryCell cell_;
  // Display 7 with point bounds 1440 x 900 and no window calibration.
  GeometryTarget target_{7, rect(0, 0, 1440, 900), std::nullopt};
  // The configured size is the fallback surface size when a frame carries none; tests that need
  // other sizes overwrite it.
  CaptureConfig config_{.width = 2880,
                        .height = 1800,
                        .fps = 30,
                        .bitrate_kbps = 8000,
                        .display_id = std::nullopt,
                        .window_id = std::nullopt};
  // Passed through unchanged as the published reconfigure_generation.
  std::uint64_t generation_ = 0;
};

TEST_F(FrameGeometryTest, PublishesTheFrameAsItIs) {
  // The first publication takes epoch 1 and advances the cell's counter to 1.
  const auto geometry = process(frame(2880, 1800, rect(0, 0, 2880, 1800), rect(0, 0, 1440, 900)));
  ASSERT_TRUE(geometry);
  EXPECT_EQ(*geometry, (CaptureGeometry{.reconfigure_generation = 0,
                                        .epoch = 1,
                                        .display_id = 7,
                                        .display_bounds_points = rect(0, 0, 1440, 900),
                                        .surface_size_px = {2880, 1800},
                                        .content_rect_px = rect(0, 0, 2880, 1800)}));
  EXPECT_EQ(cell_.epoch_counter(), 1U);
}

TEST_F(FrameGeometryTest, SurfaceSizeComesFromTheFrameOrTheConfiguration) {
  struct Case {
    const char* name;
    bool window;
    std::uint64_t frame_width, frame_height;
    std::uint32_t config_width, config_height;
    std::optional<Size> expected;  // none: the geometry is emptied
  };
  // A display takes the frame size, odd or not, when both dimensions are nonzero, and otherwise
  // the configured size. A window's size is rounded down to even with a minimum of 2, so 1 x 1919
  // becomes 2 x 1918 and 1001 x 3 becomes 1000 x 2. With no nonzero size at all, the cell is
  // emptied.
  const Case cases[] = {
      {"frame size", false, 1920, 1080, 2880, 1800, Size{1920, 1080}},
      {"frame size, odd, display", false, 1919, 1081, 2880, 1800, Size{1919, 1081}},
      {"no frame size", false, 0, 0, 1280, 720, Size{1280, 720}},
      {"half a frame size", false, 1920, 0, 1280, 720, Size{1280, 720}},
      {"window: even, at least 2", true, 1, 1919, 0, 0, Size{2, 1918}},
      {"window: configured size made even", true, 0, 0, 1001, 3, Size{1000, 2}},
      {"nothing known", false, 0, 0, 0, 0, std::nullopt},
      {"window, nothing known", true, 0, 0, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // Fresh tracker and cell per case, so no remembered value or epoch leaks between cases.
    FrameGeometryTracker tracker;
    GeometryCell cell;
    GeometryTarget target = target_;
    if (c.window) target.window = WindowCalibration{rect(0, 0, 800, 600), rect(10, 10, 800, 600)};
    CaptureConfig config = config_;
    config.width = c.config_width;
    config.height = c.config_height;
    tracker.process_frame(frame(c.frame_width, c.frame_height), target, config, 0, cell);
    const std::optional<CaptureGeometry> geometry = cell.get();
    ASSERT_EQ(geometry.has_value(), c.expected.has_value()) << c.name;
    if (geometry) {
      EXPECT_EQ(geometry->surface_size_px, *c.expected) << c.name;
    }
  }
}

TEST_F(FrameGeometryTest, MissingPixelSizeIsLogged) {
  log::ScopedCapture capture;
  config_.width = 1280;
  config_.height = 720;
  // A 0 x 0 frame falls back to the 1280 x 720 configuration, which is logged at debug with both
  // widths as fields.
  process(frame(0, 0));
  const std::vector<log::CapturedEvent> events = capture.events();
  ASSERT_FALSE(events.empty());
  const log::CapturedEvent& event = events.front();
  EXPECT_EQ(event.level, log::Level::kDebug);
  EXPECT_EQ(event.message, "SCK pixel buffer size unavailable; using configured surface size");
  EXPECT_EQ(event.field("frame_width_px"), "0");
  EXPECT_EQ(event.field("config_width"), "1280");
}

TEST_F(FrameGeometryTest, ScreenRectFallsBackToRememberedThenToTheDisplay) {
  target_.display_bounds_points = rect(0, 0, 1440, 900);
  // No attachment yet: the display's own bounds.
  EXPECT_EQ(process(frame(2880, 1800))->display_bounds_points, rect(0, 0, 1440, 900));
  // One frame provides it; it is remembered while it is missing or unusable.
  EXPECT_EQ(process(frame(2880, 1800, std::nullopt, rect(5, 6, 1440, 900)))->display_bounds_points,
            rect(5, 6, 1440, 900));
  // With no screen rectangle in the frame, the one from the previous frame is reused.
  EXPECT_EQ(process(frame(2880, 1800))->display_bounds_points, rect(5, 6, 1440, 900));
  // A zero width, and below it a NaN origin, are unusable and also fall back to the remembered (5,
  // 6) rectangle rather than to the display.
  EXPECT_EQ(process(frame(2880, 1800, std::nullopt, rect(1, 1, 0, 900)))->display_bounds_points,
            rect(5, 6, 1440, 900));
  EXPECT_EQ(process(frame(2880, 1800, std::nullopt, rect(kNaN, 1, 10, 10)))->display_bounds_points,
            rect(5, 6, 1440, 900));
  // A new target (here, a new surface size) forgets it.
  EXPECT_EQ(process(frame(1920, 1080))->display_bounds_points, rect(0, 0, 1440, 900));
  // So does a reconfiguration.
  process(frame(1920, 1080, std::nullopt, rect(5, 6, 1440, 900)));
  // forget_target drops the remembered rectangle, just as the change of surface size above did, so
  // the next frame without one gets the display's bounds.
  tracker_.forget_target();
  EXPECT_EQ(process(frame(1920, 1080))->display_bounds_points, rect(0, 0, 1440, 900));
}

TEST_F(FrameGeometryTest, UnusableTargetEmptiesTheGeometry) {
  struct Case {
    const char* name;
    Rect bounds;
  };
  // Zero or negative sizes, a NaN origin, and origins outside the 64-bit range (1e19, and 2^63,
  // one past the int64 maximum) make the target unusable.
  const Case cases[] = {
      {"zero width", rect(0, 0, 0, 900)},
      {"negative height", rect(0, 0, 1440, -1)},
      {"NaN origin", rect(kNaN, 0, 1440, 900)},
      {"beyond 64 bits", rect(1e19, 0, 1440, 900)},
      {"exactly 2^63", rect(9223372036854775808.0, 0, 1440, 900)},
  };
  for (const Case& c : cases) {
    FrameGeometryTracker tracker;
    GeometryCell cell;
    // A good frame publishes first, so the check below shows bad bounds emptying an existing
    // geometry rather than merely failing to fill it.
    tracker.process_frame(frame(2880, 1800), GeometryTarget{7, rect(0, 0, 1440, 900), {}}, config_,
                          0, cell);
    ASSERT_TRUE(cell.get()) << c.name;
    tracker.process_frame(frame(2880, 1800), GeometryTarget{7, c.bounds, {}}, config_, 0, cell);
    EXPECT_FALSE(cell.get()) << c.name;
  }
  // -2^63 is still a 64-bit integer; the frame's own rectangle is used.
  process(frame(2880, 1800, std::nullopt, rect(0, 0, 1440, 900)));
  target_.display_bounds_points = rect(-9223372036854775808.0, 0, 1440, 900);
  // Publishes because -2^63 equals the int64 minimum and so passes the range check.
  EXPECT_TRUE(process(frame(2880, 1800, std::nullopt, rect(0, 0, 1440, 900))));
}

TEST_F(FrameGeometryTest, ContentRectFallsBackToRememberedOrToAnAspectFit) {
  struct Case {
    const char* name;
    std::uint64_t width, height;
    std::optional<Rect> first;   // the first frame's content rectangle
    std::optional<Rect> second;  // the second frame's
    Rect expected;               // what the second frame publishes
  };
  // A frame rectangle is used only if it lies wholly inside the surface with positive size.
  // Otherwise the fallback fits the 1440 x 900 display aspect into the surface and centres it. In
  // 1920 x 1080, the height 1080 gives width 1080 x 1.6 = 1728 and x offset (1920 - 1728) / 2 =
  // 96; in 2880 x 1800 the fit is the whole surface.
  const Case cases[] = {
      {"fits", 2880, 1800, std::nullopt, rect(10, 20, 2000, 1000), rect(10, 20, 2000, 1000)},
      {"fits exactly", 2880, 1800, std::nullopt, rect(0, 0, 2880, 1800), rect(0, 0, 2880, 1800)},
      {"past the edge, same aspect", 2880, 1800, rect(10, 20, 2000, 1000), rect(1, 0, 2880, 1800),
       rect(0, 0, 2880, 1800)},
      {"past the edge, wider surface", 1920, 1080, std::nullopt, rect(0, 0, 1920, 1081),
       rect(96, 0, 1728, 1080)},
      {"negative origin", 1920, 1080, std::nullopt, rect(-1, 0, 100, 100), rect(96, 0, 1728, 1080)},
      {"zero height", 1920, 1080, std::nullopt, rect(0, 0, 100, 0), rect(96, 0, 1728, 1080)},
      {"missing, remembered", 2880, 1800, rect(10, 20, 2000, 1000), std::nullopt,
       rect(10, 20, 2000, 1000)},
      {"missing, nothing remembered", 1920, 1080, std::nullopt, std::nullopt,
       rect(96, 0, 1728, 1080)},
      {"missing, the bad one not remembered", 1920, 1080, rect(0, 0, 5000, 5000), std::nullopt,
       rect(96, 0, 1728, 1080)},
  };
  for (const Case& c : cases) {
    FrameGeometryTracker tracker;
    GeometryCell cell;
    // A rejected frame rectangle takes the fallback even when a good one is remembered, and is
    // never remembered itself, so a later frame without one still falls back.
    tracker.process_frame(frame(c.width, c.height, c.first), target_, config_, 0, cell);
    tracker.process_frame(frame(c.width, c.height, c.second), target_, config_, 0, cell);
    ASSERT_TRUE(cell.get()) << c.name;
    EXPECT_EQ(cell.get()->content_rect_px, c.expected) << c.name;
  }
}

TEST_F(FrameGeometryTest, WindowContentFallsBackToTheWholeSurface) {
  // The frames are 1600 x 1200 pixels for this 800 x 600 point captured area.
  capture_window(rect(0, 28, 800, 600), rect(200, 128, 800, 600));
  // For a window, the content fallback is the whole surface rather than an aspect fit. This holds
  // both when the frame has no rectangle and when its rectangle overhangs by one pixel.
  EXPECT_EQ(process(frame(1600, 1200))->content_rect_px, rect(0, 0, 1600, 1200));
  EXPECT_EQ(process(frame(1600, 1200, rect(0, 0, 1601, 1200)))->content_rect_px,
            rect(0, 0, 1600, 1200));
}

TEST_F(FrameGeometryTest, WindowScreenRectIsCheckedAgainstTheCalibration) {
  // The window's content starts 28 points below its top edge; the captured
  // area is the content, at (200, 128) on the screen.
  const Rect source = rect(0, 28, 800, 600);
  const Rect bounds = rect(200, 128, 800, 600);
  struct Case {
    const char* name;
    Rect source;
    Rect bounds;
    Rect screen;    // the frame's screen rectangle
    Rect expected;  // the published display bounds (bounds when refused)
  };
  // A rectangle the size of the captured area, to within a point, is published as it is. The
  // exception is a rectangle at the source's window-relative position while the capture bounds lie
  // elsewhere. One matching the whole window around the source is shifted onto the content, for
  // example (200, 100) + (0, 28) = (200, 128) at 800 x 600. Every other case, including an
  // unusable screen or source rectangle, publishes the capture bounds instead.
  const Case cases[] = {
      {"the captured area", source, bounds, rect(210, 140, 800, 600), rect(210, 140, 800, 600)},
      {"the captured area within a point", source, bounds, rect(210, 140, 801, 599),
       rect(210, 140, 801, 599)},
      {"relative coordinates passed off as global", source, bounds, rect(0, 28, 800, 600), bounds},
      {"at the source origin, which is where it lies", source, rect(0.5, 28.5, 800, 600),
       rect(0, 28, 800, 600), rect(0, 28, 800, 600)},
      {"the whole window", source, bounds, rect(200, 100, 800, 628), rect(200, 128, 800, 600)},
      {"the whole window with a margin", rect(4, 28, 800, 600), bounds, rect(196, 100, 808, 632),
       rect(200, 128, 800, 600)},
      {"the whole window, in relative coordinates", source, bounds, rect(0, 0, 800, 628), bounds},
      {"source with a negative origin", rect(-4, 28, 800, 600), bounds, rect(200, 100, 808, 628),
       bounds},
      {"window far wider than the source", source, bounds, rect(200, 100, 900, 628), bounds},
      {"window narrower than the source", source, bounds, rect(200, 100, 790, 628), bounds},
      {"window far taller than the source", source, bounds, rect(200, 100, 800, 700), bounds},
      {"unusable screen rectangle", source, bounds, rect(200, 100, 800, 0), bounds},
      {"unusable source", rect(0, 28, 0, 600), bounds, rect(210, 140, 800, 600), bounds},
  };
  for (const Case& c : cases) {
    FrameGeometryTracker tracker;
    GeometryCell cell;
    const GeometryTarget target{7, rect(0, 0, 1440, 900), WindowCalibration{c.source, c.bounds}};
    tracker.process_frame(frame(1600, 1200, std::nullopt, c.screen), target, config_, 0, cell);
    ASSERT_TRUE(cell.get()) << c.name;
    EXPECT_EQ(cell.get()->display_bounds_points, c.expected) << c.name;
  }
}

TEST_F(FrameGeometryTest, EpochMovesOnlyOnChangesOfHalfAUnit) {
  const Rect screen = rect(0, 0, 1440, 900);
  const std::uint64_t first = epoch_of(frame(2880, 1800, rect(10, 10, 2000, 1000), screen));

  // 0.3 pixel: the exact rectangle, the same epoch.
  const auto jitter = process(frame(2880, 1800, rect(10.3, 10, 2000, 1000), screen));
  ASSERT_TRUE(jitter);
  EXPECT_EQ(jitter->content_rect_px, rect(10.3, 10, 2000, 1000));
  EXPECT_EQ(jitter->epoch, first);

  // Drifting by 0.3 twice is a move of 0.6 from what the epoch stands for.
  EXPECT_EQ(epoch_of(frame(2880, 1800, rect(10.6, 10, 2000, 1000), screen)), first + 1);

  struct Case {
    const char* name;
    FrameMetadata frame;
    bool moves;
  };
  // Cases run in order against the key held at the last move. Content y moving from 10 to 10.5
  // moves the epoch, and size changes of 0.4 do not. Only the bounds size is compared, not its
  // origin. 1440.49 is held, so the next frame's 1440.5 is still measured from 1440 and moves.
  const Case cases[] = {
      {"content moved by a half", frame(2880, 1800, rect(10.6, 10.5, 2000, 1000), screen), true},
      {"content size moved by less", frame(2880, 1800, rect(10.6, 10.5, 2000.4, 999.6), screen),
       false},
      {"bounds origin moved",
       frame(2880, 1800, rect(10.6, 10.5, 2000, 1000), rect(50, 50, 1440, 900)), false},
      {"bounds size moved by less",
       frame(2880, 1800, rect(10.6, 10.5, 2000, 1000), rect(0, 0, 1440.49, 900)), false},
      {"bounds size moved by a half",
       frame(2880, 1800, rect(10.6, 10.5, 2000, 1000), rect(0, 0, 1440.5, 900)), true},
  };
  // The 10.6 frame above moved the epoch once.
  std::uint64_t epoch = first + 1;
  for (const Case& c : cases) {
    const std::uint64_t next = epoch_of(c.frame);
    EXPECT_EQ(next, c.moves ? epoch + 1 : epoch) << c.name;
    epoch = next;
  }
}

TEST_F(FrameGeometryTest, EpochMovesWithTheDisplayOrTheWindow) {
  const FrameMetadata metadata = frame(2880, 1800, rect(0, 0, 2880, 1800), rect(0, 0, 1440, 900));
  const std::uint64_t first = epoch_of(metadata);
  // Changing the display id alone moves the epoch even though the frame is identical.
  target_.display_id = 8;
  EXPECT_EQ(epoch_of(metadata), first + 1);
  // So does a window id, which enters the key through the configuration.
  config_.window_id = 3;
  EXPECT_EQ(epoch_of(metadata), first + 2);
}

TEST_F(FrameGeometryTest, EpochSurvivesEmptiedCellsAndReconfiguration) {
  const FrameMetadata metadata = frame(2880, 1800, rect(0, 0, 2880, 1800), rect(0, 0, 1440, 900));
  const std::uint64_t first = epoch_of(metadata);

  // The pipeline empties the cell at reconfiguration; the same geometry
  // comes back with the same epoch and the new generation.
  cell_.clear();
  tracker_.forget_target();
  generation_ = 2;
  const auto after = process(metadata);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->epoch, first);
  EXPECT_EQ(after->reconfigure_generation, 2U);

  // An unusable frame empties the geometry; the next good one keeps the epoch.
  config_.width = 0;
  EXPECT_FALSE(process(frame(0, 0)).has_value());
  EXPECT_EQ(epoch_of(metadata), first);
  // The counter still equals the first epoch, so neither the clear nor the emptied frame used up
  // an epoch number.
  EXPECT_EQ(cell_.epoch_counter(), first);
}

TEST_F(FrameGeometryTest, LogsPublicationAtInfoOnlyWhenTheEpochMoves) {
  log::ScopedCapture capture;
  const FrameMetadata metadata = frame(2880, 1800, rect(0, 0, 2880, 1800), rect(0, 0, 1440, 900));
  process(metadata);
  // The identical second frame publishes again, but at trace, since the epoch did not move.
  process(metadata);
  std::vector<log::Level> levels;
  for (const log::CapturedEvent& event : capture.events()) {
    if (event.message == "published content rect") levels.push_back(event.level);
  }
  EXPECT_EQ(levels, (std::vector{log::Level::kInfo, log::Level::kTrace}));
  // front() is the info event from the first publication; its fields format the rectangle as a
  // parenthesised tuple and the window flag as false.
  EXPECT_EQ(capture.events().front().field("content_rect_px"), "(0, 0, 2880, 1800)");
  EXPECT_EQ(capture.events().front().field("is_window"), "false");
}

// The steps on their own: where each value came from, which the tracker
// remembers or logs.
TEST(FrameGeometryStepsTest, EachStepSaysWhereItsValueCameFrom) {
  const GeometryTarget display{7, rect(0, 0, 1440, 900), std::nullopt};
  const CaptureConfig config{.width = 1280,
                             .height = 720,
                             .fps = 30,
                             .bitrate_kbps = 8000,
                             .display_id = std::nullopt,
                             .window_id = std::nullopt};
  const Size surface{2880, 1800};
  const Rect remembered = rect(10, 20, 2000, 1000);
  struct Case {
    const char* name;
    // Sourced pairs a value with the ValueSource it came from.
    Sourced<Rect> got;
    Sourced<Rect> expected;
  };
  // screen_rect prefers the frame, then the remembered rectangle, then the display bounds.
  // content_rect does the same, except that an out-of-surface frame rectangle goes straight to the
  // fallback, here the whole 2880 x 1800 surface, skipping the remembered one.
  const Case cases[] = {
      {"screen from the frame",
       screen_rect(frame(2880, 1800, std::nullopt, rect(5, 6, 1440, 900)), display, remembered),
       {rect(5, 6, 1440, 900), ValueSource::kFrame}},
      {"screen remembered",
       screen_rect(frame(2880, 1800), display, remembered),
       {remembered, ValueSource::kRemembered}},
      {"screen from the display",
       screen_rect(frame(2880, 1800), display, std::nullopt),
       {rect(0, 0, 1440, 900), ValueSource::kFallback}},
      {"content from the frame",
       content_rect(frame(2880, 1800, rect(0, 0, 100, 100)), display, surface,
                    rect(0, 0, 1440, 900), remembered),
       {rect(0, 0, 100, 100), ValueSource::kFrame}},
      {"content remembered",
       content_rect(frame(2880, 1800), display, surface, rect(0, 0, 1440, 900), remembered),
       {remembered, ValueSource::kRemembered}},
      {"content outside the surface: not the remembered one",
       content_rect(frame(2880, 1800, rect(0, 0, 2881, 1800)), display, surface,
                    rect(0, 0, 1440, 900), remembered),
       {rect(0, 0, 2880, 1800), ValueSource::kFallback}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.value, c.expected.value) << c.name;
    EXPECT_EQ(c.got.source, c.expected.source) << c.name;
  }
  EXPECT_EQ(surface_size(frame(2880, 1800), display, config).source, ValueSource::kFrame);
  // One zero dimension is enough for surface_size to use the configured 1280 x 720.
  const Sourced<Size> configured = surface_size(frame(2880, 0), display, config);
  EXPECT_EQ(configured.value, (Size{1280, 720}));
  EXPECT_EQ(configured.source, ValueSource::kFallback);
}

TEST(FrameGeometryStepsTest, HysteresisHoldsMovesOfLessThanHalfAUnit) {
  const EpochKey published{.window_id = std::nullopt,
                           .surface = {2880, 1800},
                           .content_rect = rect(10, 10, 2000, 1000),
                           .bounds_size = {1440, 900},
                           .display_id = 7};
  // Copies the published key and replaces only the three measured parts, so the window and display
  // ids stay equal.
  const auto moved = [&](Size surface, Rect content, Size bounds) {
    EpochKey key = published;
    key.surface = surface;
    key.content_rect = content;
    key.bounds_size = bounds;
    return key;
  };
  struct Case {
    const char* name;
    std::optional<EpochKey> published;
    EpochKey measured;
    std::optional<EpochKey> expected;
  };
  // Moves under half a unit, such as 0.4, 0.49 and 0.3, keep the published key whole. When fields
  // move by exactly half, the measured key is returned whole. A non-finite value on either side
  // gives nullopt.
  const Case cases[] = {
      {"nothing published: as measured", std::nullopt, published, published},
      {"jitter held", published,
       moved({2880.4, 1799.6}, rect(10.3, 9.8, 2000.49, 1000), {1440.2, 900}), published},
      {"half a unit moves", published,
       moved({2880.5, 1800}, rect(10.5, 10, 2000, 1000), {1440, 900.5}),
       moved({2880.5, 1800}, rect(10.5, 10, 2000, 1000), {1440, 900.5})},
      {"published surface not finite", moved({kNaN, 1800}, rect(10, 10, 2000, 1000), {1440, 900}),
       published, std::nullopt},
      {"published bounds not finite", moved({2880, 1800}, rect(10, 10, 2000, 1000), {1440, kNaN}),
       published, std::nullopt},
      {"measured content not finite", published,
       moved({2880, 1800}, rect(kNaN, 10, 2000, 1000), {1440, 900}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hysteresis_key(c.published, c.measured), c.expected) << c.name;
  }
}

TEST(GeometryTargetTest, AWindowIsCalibratedByItsPlan) {
  const DisplayDescriptor display{
      .id = 7, .frame = rect(0, 0, 1440, 900), .width = 2880, .height = 1800};
  const WindowDescriptor window{.id = 42, .frame = rect(200, 100, 800, 628)};
  const WindowStreamPlan plan{.source_rect = rect(0, 28, 800, 600),
                              .capture_bounds = rect(200, 128, 800, 600),
                              .width = 800,
                              .height = 600};
  struct Case {
    const char* name;
    CaptureTarget target;
    std::optional<WindowCalibration> expected;
  };
  // The calibration copies the plan's source_rect and capture_bounds, not the window frame, and a
  // window without a plan yields none. The display id and bounds come from the display in each
  // case.
  const Case cases[] = {
      {"display", CaptureTarget{display, std::nullopt, std::nullopt}, std::nullopt},
      {"window", CaptureTarget{display, window, plan},
       WindowCalibration{rect(0, 28, 800, 600), rect(200, 128, 800, 600)}},
      {"window without a plan", CaptureTarget{display, window, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    const GeometryTarget target = geometry_target_of(c.target);
    EXPECT_EQ(target.display_id, 7u) << c.name;
    EXPECT_EQ(target.display_bounds_points, rect(0, 0, 1440, 900)) << c.name;
    ASSERT_EQ(target.window.has_value(), c.expected.has_value()) << c.name;
    if (target.window) {
      EXPECT_EQ(target.window->source_rect_points, c.expected->source_rect_points) << c.name;
      EXPECT_EQ(target.window->capture_bounds_points, c.expected->capture_bounds_points) << c.name;
    }
  }
}

TEST(CheckedI64Test, ConvertsOnlyWhatFitsInSixtyFourBits) {
  // 2^63, one past the largest int64.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  struct Case {
    double value;
    std::optional<std::int64_t> expected;
  };
  // -2^63 converts to the int64 minimum while 2^63 does not; a value far below the range, infinity
  // and NaN give nullopt.
  const Case cases[] = {
      {0.0, 0},
      {-1.0, -1},
      {1920.0, 1920},
      {-kTwoTo63, std::numeric_limits<std::int64_t>::min()},
      {kTwoTo63, std::nullopt},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {-1.8446744073709552e19, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {kNaN, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checked_i64(c.value), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace kivo::capture
