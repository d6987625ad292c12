// Window capture through the pipeline: the one-time surface rebuild, the
// stale frames after it, and the watchdog that ends a window capture that
// receives nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "kivo/capture/testing/fake_screen_source.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/pipeline/screen_capture_pipeline.hpp"
#include "kivo/testing/eventually.hpp"
#include "kivo/video/testing/fake_encoder_session.hpp"

namespace kivo::pipeline {
namespace {

using namespace std::chrono_literals;
using kivo::testing::eventually;
using kivo::testing::ManualClock;

constexpr std::uint32_t kWindowId = 0x2a;

// Each test gets a fresh fake source and fake encoder factory; a test that sets worker_clock_ must
// do so before create(), which otherwise gives the worker the system clock.
class WindowCaptureTest : public ::testing::Test {
 protected:
  WindowCaptureTest() {
    capture::ShareableContent content;
    // Display 3 is the only display and is made the main display below, so a capture without a
    // window id (create(false)) has exactly one display to use.
    content.displays = {{.id = 3, .frame = {{0, 0}, {1920, 1080}}, .width = 1920, .height = 1080}};
    capture::WindowDescriptor window;
    window.id = kWindowId;
    // 20 pixels more than the surface: the inset takes 10 on each side.
    window.frame = {{100, 100}, {1020, 820}};
    // With one pixel per point, the 1000 × 800 inset surface is also 1000 × 800 pixels, which is
    // the width the first test expects for both the stream and the encoder before any frame
    // arrives.
    window.point_pixel_scale = 1.0;
    content.windows = {window};
    source_->set_content(content);
    source_->set_main_display_id(3);
  }

  // The requested 1280 × 720 is not what a window capture uses: the tests expect the surface to
  // follow the window's own 1000 × 800 size instead. EXPECT rather than ASSERT, because an ASSERT
  // cannot be used in a function that returns a value; on failure the caller gets nullptr.
  std::unique_ptr<CapturePipeline> create(bool window = true) {
    protocol::CaptureConfig config;
    config.width = 1280;
    config.height = 720;
    config.fps = 30;
    config.bitrate_kbps = 4000;
    if (window) config.window_id = kWindowId;
    auto pipeline = create_pipeline(
        config, PipelinePorts{.source = source_,
                              .encoders = encoders_,
                              .screen_access = [] { return true; },
                              .clock = Clock::system(),
                              .worker_clock = worker_clock_ ? worker_clock_ : Clock::system()});
    // The error text is only built when the expectation fails, since gtest streams the message
    // only on failure.
    EXPECT_TRUE(pipeline) << pipeline.error().display();
    return pipeline ? std::move(*pipeline) : nullptr;
  }

  // A complete frame of `width` × `height` pixels that says its content was
  // scaled by `content_scale` into the 1000 × 800 surface.
  bool deliver(std::uint32_t width, std::uint32_t height, double content_scale) {
    // A complete frame counts as usable. With content_scale 0.5, a 1000 × 800 image stands for
    // content natively 1000 / 0.5 = 2000 by 800 / 0.5 = 1600 pixels, which is what triggers the
    // rebuild.
    capture::ScreenSample sample;
    sample.attachments.status = static_cast<std::int64_t>(capture::FrameStatus::kComplete);
    sample.attachments.bounding_rect = protocol::Rect{{0, 0}, {1000, 800}};
    sample.attachments.scale_factor = 1.0;
    sample.attachments.content_scale = content_scale;
    sample.image = capture::PixelBuffer::allocate(width, height);
    return source_->last_stream()->deliver_screen(std::move(sample));
  }

  // The fake stream records each reconfiguration as an "update" call, so this count is the number
  // of surface rebuilds attempted.
  std::size_t stream_updates() const {
    const auto calls = source_->last_stream()->calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "update"));
  }

  std::size_t encoded_frames() const { return encoders_->frames().size(); }

  std::shared_ptr<capture::FakeScreenSource> source_ =
      std::make_shared<capture::FakeScreenSource>();
  std::shared_ptr<video::FakeEncoderFactory> encoders_ =
      std::make_shared<video::FakeEncoderFactory>();
  std::shared_ptr<const Clock> worker_clock_;
};

// Trace: the first 0.5-scaled frame rebuilds the surface from 1000 × 800 to 2000 × 1600 and bumps
// stream_epoch from 0 to 1. Two leftover 1000 × 800 frames are skipped, and the first 2000 × 1600
// frame is the first one encoded, as a key frame.
TEST_F(WindowCaptureTest, AScaledDownFirstFrameRebuildsTheSurfaceOnceAndStaleFramesAreSkipped) {
  log::ScopedCapture logs;
  auto pipeline = create();
  auto outputs = pipeline->start();
  ASSERT_TRUE(outputs) << outputs.error().display();
  ASSERT_EQ(source_->last_stream()->configuration().width, 1000u);
  ASSERT_EQ(encoders_->settings()->width, 1000u);

  // The frame that triggers the rebuild is not encoded either: only one frame has been encoded by
  // the check after the stale ones, and it is 2000 wide.
  ASSERT_TRUE(deliver(1000, 800, 0.5));
  ASSERT_TRUE(eventually([&] { return source_->last_stream()->configuration().width == 2000; }));
  EXPECT_EQ(source_->last_stream()->configuration().height, 1600u);
  EXPECT_EQ(source_->last_stream()->configuration().source_rect,
            (protocol::Rect{{10, 10}, {1000, 800}}));  // the same area, more pixels
  EXPECT_TRUE(eventually([&] { return encoders_->settings()->width == 2000; }));

  // Frames of the old size are still on their way; none is encoded.
  ASSERT_TRUE(deliver(1000, 800, 0.5));
  ASSERT_TRUE(deliver(1000, 800, 0.5));
  ASSERT_TRUE(deliver(2000, 1600, 1.0));
  ASSERT_TRUE(eventually([&] { return encoded_frames() == 1; }));
  EXPECT_EQ(encoders_->frames()[0].width, 2000u);
  EXPECT_EQ(encoders_->frames()[0].height, 1600u);
  EXPECT_TRUE(encoders_->frames()[0].options.force_key_frame);
  auto frame = outputs->video->pop_for(5s);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->key_frame);
  // The epoch lets a consumer tell that frames from this point on belong to the rebuilt surface.
  EXPECT_EQ(frame->stream_epoch, 1u);
  EXPECT_EQ(pipeline->diagnostics().stream_epoch, 1u);

  // At most once per run: later scaled frames are encoded as they come.
  ASSERT_TRUE(deliver(2000, 1600, 0.5));
  ASSERT_TRUE(eventually([&] { return encoded_frames() == 2; }));
  EXPECT_EQ(stream_updates(), 1u);
  EXPECT_TRUE(pipeline->stop());

  const auto events = logs.events();
  const auto count = [&](std::string_view message) {
    return std::count_if(events.begin(), events.end(),
                         [&](const log::CapturedEvent& e) { return e.message == message; });
  };
  EXPECT_EQ(count("window capture bootstrap reconfigured SCK surface"), 1);
  // Two skips, not three: the frame that triggered the rebuild is logged as the rebuild, not as a
  // stale frame.
  EXPECT_EQ(count("skipping stale window frame after bootstrap reconfiguration"), 2);
  const auto rebuilt = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message == "window capture bootstrap reconfigured SCK surface";
  });
  EXPECT_EQ(rebuilt->field("next_width"), "2000");
  EXPECT_EQ(rebuilt->field("native_height"), "1600");
  // 2000 is used as computed from 1000 / 0.5, with no clamping applied.
  EXPECT_EQ(rebuilt->field("width_clamped"), "false");
}

// The fake stream's update completes with failure. The triggering frame is then encoded at 1000
// wide, the epoch stays 0, capture keeps running, and a second scaled frame makes no new attempt.
TEST_F(WindowCaptureTest, AFailedRebuildKeepsTheSurfaceAndIsNotRetried) {
  log::ScopedCapture logs;
  capture::FakeStreamScript refusing;
  refusing.update = capture::CompletionScript::kFail;
  source_->set_stream_script(refusing);
  auto pipeline = create();
  auto outputs = pipeline->start();
  ASSERT_TRUE(outputs) << outputs.error().display();

  ASSERT_TRUE(deliver(1000, 800, 0.5));
  ASSERT_TRUE(eventually([&] { return encoded_frames() == 1; }));  // the same frame, as it is
  ASSERT_TRUE(deliver(1000, 800, 0.5));
  ASSERT_TRUE(eventually([&] { return encoded_frames() == 2; }));
  EXPECT_EQ(stream_updates(), 1u);
  for (const auto& frame : encoders_->frames()) EXPECT_EQ(frame.width, 1000u);
  EXPECT_EQ(source_->last_stream()->configuration().width, 1000u);
  EXPECT_EQ(pipeline->diagnostics().stream_epoch, 0u);
  EXPECT_TRUE(pipeline->status().running);
  EXPECT_TRUE(pipeline->stop());

  const auto events = logs.events();
  const auto failed = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message ==
           "window capture bootstrap calibration failed; continuing with current surface";
  });
  ASSERT_NE(failed, events.end());
  EXPECT_EQ(failed->level, log::Level::kWarn);
}

TEST_F(WindowCaptureTest, OnlyAWindowCaptureEndsAfterThreeSecondsWithoutFrames) {
  for (const bool window : {true, false}) {
    SCOPED_TRACE(window ? "window" : "display");
    log::ScopedCapture logs;
    // Frame waits last until the test moves the clock.
    const auto clock = ManualClock::make(ManualClock::Waits::kUntilAdvanced);
    // Assigned before create() in each pass, so each pass's pipeline waits on its own fresh manual
    // clock.
    worker_clock_ = clock;
    auto pipeline = create(window);
    ASSERT_TRUE(pipeline->start());
    const Clock::time_point started = clock->now();

    // The worker ends a window capture within the turn after 3 s.
    ASSERT_TRUE(eventually([&] {
      // Each poll moves the clock 50 ms. The 5 s bound ends polling for the display pass, where
      // the stream keeps running and nothing else would make the condition true.
      clock->advance(50ms);
      return !pipeline->status().running || clock->now() - started > 5s;
    }));
    const auto events = logs.events();
    const bool fired = std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.message == "window capture produced no frames; marking stream failed";
    });
    EXPECT_EQ(fired, window);
    EXPECT_EQ(pipeline->status().running, !window);
    if (window) {
      // The watchdog must not fire early; reaching up to 5 s is allowed, since the check only
      // happens on the worker's turns.
      EXPECT_GE(clock->now() - started, 3s);
    }
    EXPECT_TRUE(pipeline->stop());
  }
}

}  // namespace
}  // namespace kivo::pipeline
