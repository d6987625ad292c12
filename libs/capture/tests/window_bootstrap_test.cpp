/*
 * Tests the window capture bootstrap. evaluate_window_bootstrap takes a calibration flag, a sample
 * of content scale, scale factor and window bounds, a base size and the current surface size. From
 * these it returns no resize, a resize, or an error when the derived native size is unusable.
 * WindowBootstrap then paces frames around that decision: it evaluates each frame while pending,
 * skips frames of the old size after a rebuild, and processes frames once done or failed.
 */
#include "kivo/capture/window_bootstrap.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kivo::capture {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Any field of the sample may be absent, and the table shows that each missing value yields no
// resize rather than an error.
BootstrapSample frame_of(std::optional<double> content_scale, std::optional<double> scale_factor,
                         std::optional<protocol::Rect> bounds) {
  return {content_scale, scale_factor, bounds};
}

protocol::Rect bounds_of(double width, double height) {
  return {{0, 0}, {width, height}};
}

TEST(EvaluateWindowBootstrapTest, FindsTheNativeSizeWithinTheLimits) {
  struct Case {
    const char* name;
    BootstrapSample frame;
    PixelSize base;
    PixelSize current;
    std::optional<BootstrapResize> expected;
  };
  const PixelSize base{1000, 800};
  // The native size is the bounds times the scale factor over the content scale, so 1000 x 800 at
  // 1.0 / 0.5 gives 2000 x 1600. The target is capped at 4 times the base and at 8192: 24000 x
  // 16000 with base 3000 x 2500 becomes 8192 x 8192, and 1000.6 rounds up to 1002. The wide case
  // sets only the first flag, the 8192 case both. A native size larger than the current surface in
  // one side suffices, while content scales 0.9 and 1 give no resize.
  const Case cases[] = {
      {"half scale doubles", frame_of(0.5, 1.0, bounds_of(1000, 800)), base, base,
       BootstrapResize{{2000, 1600}, 2000, 1600, false, false}},
      {"wide window clamped at 4 times the base", frame_of(0.5, 1.0, bounds_of(3000, 800)), base,
       base, BootstrapResize{{4000, 1600}, 6000, 1600, true, false}},
      {"8192 caps the limit",
       frame_of(0.25, 2.0, bounds_of(3000, 2000)),
       {3000, 2500},
       {3000, 2500},
       BootstrapResize{{8192, 8192}, 24000, 16000, true, true}},
      {"scale factor counts", frame_of(0.5, 2.0, bounds_of(500, 400)), base, base,
       BootstrapResize{{2000, 1600}, 2000, 1600, false, false}},
      {"fractions round up, then up to even", frame_of(0.5, 1.0, bounds_of(500.3, 400.9)), base,
       base, BootstrapResize{{1002, 802}, 1000.6, 801.8, false, false}},
      {"one side larger is enough",
       frame_of(0.5, 1.0, bounds_of(1000, 300)),
       base,
       {1000, 800},
       BootstrapResize{{2000, 600}, 2000, 600, false, false}},
      {"surface already large enough",
       frame_of(0.5, 1.0, bounds_of(1000, 800)),
       base,
       {2000, 1600},
       std::nullopt},
      {"content scale 0.9 is unscaled", frame_of(0.9, 1.0, bounds_of(1000, 800)), base, base,
       std::nullopt},
      {"content scale 1", frame_of(1.0, 1.0, bounds_of(1000, 800)), base, base, std::nullopt},
      {"no content scale", frame_of(std::nullopt, 1.0, bounds_of(1000, 800)), base, base,
       std::nullopt},
      {"zero content scale", frame_of(0.0, 1.0, bounds_of(1000, 800)), base, base, std::nullopt},
      {"no scale factor", frame_of(0.5, std::nullopt, bounds_of(1000, 800)), base, base,
       std::nullopt},
      {"scale factor not a number", frame_of(0.5, kNaN, bounds_of(1000, 800)), base, base,
       std::nullopt},
      {"no bounding rectangle", frame_of(0.5, 1.0, std::nullopt), base, base, std::nullopt},
      {"empty bounding rectangle", frame_of(0.5, 1.0, bounds_of(0, 800)), base, base, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row is calibrated, so only the sample and sizes decide, and each row must succeed with
    // the optional carrying the decision.
    auto evaluated = evaluate_window_bootstrap(true, c.frame, c.base, c.current);
    ASSERT_TRUE(evaluated) << evaluated.error().display();
    EXPECT_EQ(*evaluated, c.expected);
  }
}

TEST(EvaluateWindowBootstrapTest, NeedsACalibrationAndAUsableNativeSize) {
  const BootstrapSample scaled = frame_of(0.5, 1.0, bounds_of(1000, 800));
  // Without calibration a scaled sample still succeeds but asks for no resize.
  auto uncalibrated = evaluate_window_bootstrap(false, scaled, {1000, 800}, {1000, 800});
  ASSERT_TRUE(uncalibrated);
  EXPECT_FALSE(*uncalibrated);

  // A denormal content scale makes the native size infinite.
  const BootstrapSample overflowing =
      frame_of(std::numeric_limits<double>::denorm_min(), 1.0, bounds_of(1000, 800));
  auto invalid = evaluate_window_bootstrap(true, overflowing, {1000, 800}, {1000, 800});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "invalid message: window capture bootstrap size is invalid");
  // A negative scale factor makes it negative.
  auto negative = evaluate_window_bootstrap(true, frame_of(0.5, -1.0, bounds_of(1000, 800)),
                                            {1000, 800}, {1000, 800});
  EXPECT_FALSE(negative);
}

// A pending bootstrap answers kEvaluate on every frame until failed() or processed(). After
// rebuilt(size), frames are skipped until one matches the new size in both dimensions, and
// processed() then ends the staleness check.
TEST(WindowBootstrapTest, EvaluatesUntilAttemptedAndSkipsStaleFramesAfterARebuild) {
  using Step = WindowBootstrap::Step;
  WindowBootstrap display = WindowBootstrap::finished();
  EXPECT_EQ(display.step_for(1000, 800), Step::kProcess);

  WindowBootstrap failing = WindowBootstrap::pending();
  EXPECT_EQ(failing.step_for(1000, 800), Step::kEvaluate);
  EXPECT_EQ(failing.step_for(1000, 800), Step::kEvaluate);  // no change: evaluated again
  failing.failed();
  EXPECT_EQ(failing.step_for(1000, 800), Step::kProcess);

  WindowBootstrap rebuilt = WindowBootstrap::pending();
  EXPECT_EQ(rebuilt.step_for(1000, 800), Step::kEvaluate);
  rebuilt.rebuilt({2000, 1600});
  EXPECT_EQ(rebuilt.step_for(1000, 800), Step::kSkipStale);
  EXPECT_EQ(rebuilt.step_for(2000, 800), Step::kSkipStale);
  EXPECT_EQ(rebuilt.step_for(2000, 1600), Step::kProcess);
  EXPECT_FALSE(rebuilt.expected());
  rebuilt.processed();
  EXPECT_EQ(rebuilt.step_for(1000, 800), Step::kProcess);  // a later resize is no longer stale

  WindowBootstrap processed = WindowBootstrap::pending();
  processed.processed();
  EXPECT_TRUE(processed.done());
  EXPECT_EQ(processed.step_for(1000, 800), Step::kProcess);
}

}  // namespace
}  // namespace kivo::capture
