/*
 * Exercises StreamOutputDelegate, which takes screen samples, audio samples and stop errors from
 * the capture stream and works through the shared StreamDelegateCells. Each screen sample is
 * counted by its status in CaptureCounters. Usable samples become RawFrames in a bounded queue
 * that drops the oldest frame when full. Audio goes to its own queue only while enabled, and a
 * stop error ends the run. The fixture builds the cells around a manual clock and reads results
 * through the counters' fill and the queues.
 */
#include "kivo/capture/stream_output_delegate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kivo/core/log.hpp"
#include "kivo/core/testing/manual_clock.hpp"

namespace kivo::capture {
namespace {

class StreamOutputDelegateTest : public ::testing::Test {
 protected:
  // The run starts marked running with audio disabled, and both queues share the manual clock.
  StreamOutputDelegateTest()
      : cells_{
            .raw_frames = std::make_shared<RawFrameQueue>(kRawFrameQueueLimit, clock_),
            .raw_audio = std::make_shared<RawAudioQueue>(kRawAudioQueueLimit, clock_),
            .running = std::make_shared<std::atomic<bool>>(true),
            .stream_failed = std::make_shared<std::atomic<bool>>(false),
            .audio_enabled = std::make_shared<std::atomic<bool>>(false),
            .capture_start = std::make_shared<InstantCell>(),
            .last_sample = std::make_shared<InstantCell>(),
            .screen_callbacks = std::make_shared<std::atomic<std::uint32_t>>(0),
            .counters = std::make_shared<CaptureCounters>(),
        },
        delegate_(cells_, clock_) {}

  // A sample with the given status, a 4 x 2 point rectangle at scale 2, and optionally a width x 4
  // image. Varying the width lets queue order be read back from pixel_width.
  static ScreenSample sample(std::optional<std::int64_t> status, bool with_image = true,
                             std::uint32_t width = 8) {
    ScreenSample s;
    s.attachments.status = status;
    s.attachments.bounding_rect = protocol::Rect{{0, 0}, {4, 2}};
    s.attachments.scale_factor = 2.0;
    if (with_image) s.image = PixelBuffer::allocate(width, 4);
    return s;
  }

  protocol::CaptureDiagnostics diagnostics() const {
    protocol::CaptureDiagnostics d;
    cells_.counters->fill(d);
    return d;
  }

  // Declared before cells_ and delegate_, which the constructor builds from it; waits on this
  // clock expire at once.
  std::shared_ptr<testing::ManualClock> clock_ =
      testing::ManualClock::make(testing::ManualClock::Waits::kExpireAtOnce);
  StreamDelegateCells cells_;
  StreamOutputDelegate delegate_;
};

TEST_F(StreamOutputDelegateTest, CountsEveryStatusAndQueuesOnlyUsableFrames) {
  using D = protocol::CaptureDiagnostics;
  struct Case {
    const char* name;
    std::optional<std::int64_t> status;
    bool with_image;
    // Pointer to the diagnostics counter this status must raise by exactly one.
    std::uint64_t D::*counter;
    bool queued;
  };
  // Statuses 0, 1 and 4 are queued when an image is present, while 2, 3 and 5 are counted but
  // dropped. Values outside 0 to 5 and an absent status count as missing. A sample without an
  // image is counted under its status and as a null image buffer, but is never queued.
  const Case cases[] = {
      {"complete", 0, true, &D::source_status_complete, true},
      {"idle with an image is used", 1, true, &D::source_status_idle, true},
      {"blank", 2, true, &D::source_status_blank, false},
      {"suspended", 3, true, &D::source_status_suspended, false},
      {"started", 4, true, &D::source_status_started, true},
      {"stopped", 5, true, &D::source_status_stopped, false},
      {"unknown value counts as missing", 6, true, &D::source_status_missing, false},
      {"negative value counts as missing", -1, true, &D::source_status_missing, false},
      {"no status", std::nullopt, true, &D::source_status_missing, false},
      {"complete without image", 0, false, &D::source_status_complete, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const D before = diagnostics();
    delegate_.on_screen_sample(sample(c.status, c.with_image));
    const D after = diagnostics();
    EXPECT_EQ(after.*c.counter, before.*c.counter + 1);
    // Every sample counts as a callback, whatever its status.
    EXPECT_EQ(after.source_callbacks, before.source_callbacks + 1);
    EXPECT_EQ(after.source_null_image_buffers,
              before.source_null_image_buffers + (c.with_image ? 0 : 1));
    EXPECT_EQ(after.source_usable_frames, before.source_usable_frames + (c.queued ? 1 : 0));
    EXPECT_EQ(cells_.raw_frames->size(), c.queued ? 1u : 0u);
    // Emptied so each case starts from an empty queue.
    cells_.raw_frames->clear();
  }
}

TEST_F(StreamOutputDelegateTest, FullQueueKeepsTheFourNewestFrames) {
  for (std::uint32_t width = 1; width <= 6; ++width) {
    delegate_.on_screen_sample(sample(0, true, width));
  }
  // Six frames leave two overflows, so the queue holds four, and the remaining widths 3 to 6 come
  // out oldest first.
  EXPECT_EQ(diagnostics().raw_queue_overflows, 2u);
  for (std::uint32_t width = 3; width <= 6; ++width) {
    std::optional<RawFrame> frame = cells_.raw_frames->try_pop();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixel_width, width);
  }
  EXPECT_FALSE(cells_.raw_frames->try_pop());
}

TEST_F(StreamOutputDelegateTest, DroppedFramesReleaseTheirImages) {
  PixelBuffer image = PixelBuffer::allocate(2, 2);
  ScreenSample first = sample(0);
  first.image = image;
  delegate_.on_screen_sample(std::move(first));
  // One reference is held here and one by the queued frame.
  EXPECT_EQ(image.use_count(), 2);
  // Four more frames overflow the queue of four and evict the first frame, whose reference is
  // released.
  for (int i = 0; i < 4; ++i) delegate_.on_screen_sample(sample(0));
  EXPECT_EQ(image.use_count(), 1);
}

TEST_F(StreamOutputDelegateTest, BuildsTheFrameRecord) {
  struct Case {
    const char* name;
    std::optional<protocol::Rect> bounds;
    std::optional<double> scale;
    bool valid;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"bounds times scale", protocol::Rect{{1, 2}, {4, 3}}, 2.0, true},
      {"no scale", protocol::Rect{{1, 2}, {4, 3}}, std::nullopt, false},
      {"zero scale", protocol::Rect{{1, 2}, {4, 3}}, 0.0, false},
      {"zero width", protocol::Rect{{1, 2}, {0, 3}}, 2.0, false},
      {"infinite height", protocol::Rect{{1, 2}, {4, inf}}, 2.0, false},
      {"product overflows", protocol::Rect{{1, 2}, {1e308, 3}}, 1e10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameAttachments attachments;
    attachments.bounding_rect = c.bounds;
    attachments.scale_factor = c.scale;
    const RawFrame frame = make_raw_frame(attachments, PixelBuffer::allocate(8, 6), {});
    // The content rectangle is the bounding rect times the scale: (1, 2, 4, 3) x 2 = (2, 4, 8, 6).
    // A missing or zero scale, a zero width, an infinite height or an overflowing product (1e308 x
    // 1e10) mark it invalid.
    EXPECT_EQ(frame.content_rect_valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(frame.content_rect, (protocol::Rect{{2, 4}, {8, 6}}));
    }
    EXPECT_EQ(frame.pixel_width, 8u);
    EXPECT_EQ(frame.pixel_height, 6u);
  }
  // A zero height makes both reported pixel dimensions zero.
  const RawFrame empty = make_raw_frame({}, PixelBuffer::allocate(8, 0), {});
  EXPECT_EQ(empty.pixel_width, 0u);
  EXPECT_EQ(empty.pixel_height, 0u);
}

TEST_F(StreamOutputDelegateTest, IgnoresSamplesWhileNotRunning) {
  // With running false, the sample is ignored before any counting.
  cells_.running->store(false);
  delegate_.on_screen_sample(sample(0));
  EXPECT_EQ(diagnostics().source_callbacks, 0u);
  EXPECT_EQ(cells_.raw_frames->size(), 0u);
}

TEST_F(StreamOutputDelegateTest, AudioPassesOnlyWhileEnabled) {
  delegate_.on_audio_sample(AudioSample{});
  EXPECT_EQ(cells_.raw_audio->size(), 0u);
  cells_.audio_enabled->store(true);
  delegate_.on_audio_sample(AudioSample{});
  EXPECT_EQ(cells_.raw_audio->size(), 1u);
  // Audio samples do not count as source callbacks.
  EXPECT_EQ(diagnostics().source_callbacks, 0u);
}

TEST_F(StreamOutputDelegateTest, StoppingWithAnErrorRecordsItAndEndsTheRun) {
  log::ScopedCapture logs;
  // The clock's Unix time becomes the error record's timestamp.
  clock_->set_unix_ms(1'234);
  // The error stops the run and marks the stream failed. It is also logged at error level as the
  // last event.
  delegate_.on_stopped_with_error({"X11", 2, "connection lost"});
  EXPECT_FALSE(cells_.running->load());
  EXPECT_TRUE(cells_.stream_failed->load());
  const protocol::CaptureDiagnostics d = diagnostics();
  ASSERT_TRUE(d.last_source_error);
  EXPECT_EQ(*d.last_source_error,
            (protocol::CaptureErrorRecord{"X11", 2, "connection lost", 1'234}));
  const std::vector<log::CapturedEvent> events = logs.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "SCK stream stopped with error");
  EXPECT_EQ(events.back().level, log::Level::kError);
}

TEST_F(StreamOutputDelegateTest, LogsTheFirstSampleWithTheTimeSinceStart) {
  log::ScopedCapture logs;
  // capture_start is set, then 42 ms pass before the first sample, and the log reports that
  // difference as elapsed_ms.
  cells_.capture_start->set(clock_->now());
  clock_->advance(std::chrono::milliseconds(42));
  delegate_.on_screen_sample(sample(0));
  const std::vector<log::CapturedEvent> events = logs.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().message, "first SCK screen sample arrived");
  EXPECT_EQ(events.front().field("elapsed_ms"), "42");
}

}  // namespace
}  // namespace kivo::capture
