/*
 * Tests CaptureStream setup, teardown, reconfiguration and audio switching against
 * FakeScreenSource. Every wait runs on a ManualClock created with kExpireAtOnce; as the first test
 * shows, a wait with nothing to wait for returns at once and moves the clock on by its full limit.
 * The fixture publishes two displays and one window, and it shares the running flag, audio flag,
 * counters and raw queues with each stream it sets up. Each test checks the returned results and
 * also the call log that every FakeStreamControl records.
 */
#include "kivo/capture/capture_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kivo/capture/testing/fake_screen_source.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/testing/manual_clock.hpp"

namespace kivo::capture {
namespace {

using Calls = std::vector<std::string>;

// display_id defaults to none, which leaves the choice of display to the main display id set in
// the fixture.
protocol::CaptureConfig capture_config(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                       std::uint32_t kbps,
                                       std::optional<std::uint32_t> display_id = std::nullopt) {
  protocol::CaptureConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.bitrate_kbps = kbps;
  config.display_id = display_id;
  return config;
}

// The refusal flags default to false, so script(kOk, kOk, kOk) runs a stream whose every step
// succeeds.
FakeStreamScript script(CompletionScript start, CompletionScript stop, CompletionScript update,
                        bool refuse_screen = false, bool refuse_audio = false,
                        bool refuse_remove = false) {
  FakeStreamScript s;
  s.start = start;
  s.stop = stop;
  s.update = update;
  s.refuse_screen_output = refuse_screen;
  s.refuse_audio_output = refuse_audio;
  s.refuse_remove_output = refuse_remove;
  return s;
}

constexpr CompletionScript kOk = CompletionScript::kSucceed;

class CaptureStreamTest : public ::testing::Test {
 protected:
  // Display 9 is the main display but is listed second, so choosing it proves the main display
  // beats the first one listed. The window sits at (100, 100) with size 800 by 600, and it has no
  // content rectangle or scale, so plans for it use its frame at scale 1.
  CaptureStreamTest() {
    ShareableContent content;
    content.displays = {
        {.id = 5, .frame = {{0, 0}, {1920, 1080}}, .width = 1920, .height = 1080},
        {.id = 9, .frame = {{1920, 0}, {1280, 1024}}, .width = 1280, .height = 1024},
    };
    WindowDescriptor window;
    window.id = 0x400001;
    window.frame = {{100, 100}, {800, 600}};
    window.title = "Term";
    content.windows = {window};
    source_.set_content(content);
    source_.set_main_display_id(9);
  }

  // The cells are shared pointers, so the test sees what the stream writes, such as running_
  // turning false after an error stop.
  CaptureStreamCells cells() {
    return {
        .running = running_,
        .audio_enabled = audio_enabled_,
        .counters = counters_,
        .raw_frames = raw_frames_,
        .raw_audio = raw_audio_,
    };
  }

  // Passing clock_ makes every timeout inside setup run on the manual clock, so tests that time
  // out finish at once.
  Result<std::unique_ptr<CaptureStream>> setup(const protocol::CaptureConfig& config) {
    return CaptureStream::setup(source_, config, cells(), CaptureStreamOptions{.clock = clock_});
  }

  std::unique_ptr<CaptureStream> started() { return started(kConfig); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. It returns null
  // on failure, and each caller then asserts on the result.
  std::unique_ptr<CaptureStream> started(const protocol::CaptureConfig& config) {
    auto stream = setup(config);
    EXPECT_TRUE(stream) << stream.error().display();
    return stream ? std::move(*stream) : nullptr;
  }

  const protocol::CaptureConfig kConfig = capture_config(1920, 1080, 30, 4000);

  // kExpireAtOnce makes timed waits end immediately, which is what lets the "never" and "hold"
  // cases time out without real delay.
  std::shared_ptr<testing::ManualClock> clock_ =
      testing::ManualClock::make(testing::ManualClock::Waits::kExpireAtOnce);
  FakeScreenSource source_;
  // running_ starts true and audio_enabled_ starts false, so a started stream has audio off unless
  // a test sets the flag before setup.
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> audio_enabled_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CaptureCounters> counters_ = std::make_shared<CaptureCounters>();
  // Both queues share clock_, so their waits advance the same clock that the tests measure.
  std::shared_ptr<RawFrameQueue> raw_frames_ =
      std::make_shared<RawFrameQueue>(kRawFrameQueueLimit, clock_);
  std::shared_ptr<RawAudioQueue> raw_audio_ =
      std::make_shared<RawAudioQueue>(kRawAudioQueueLimit, clock_);
};

TEST_F(CaptureStreamTest, StartsTheMainDisplayAndDeliversFrames) {
  std::unique_ptr<CaptureStream> stream = started();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->target().display.id, 9u);
  EXPECT_TRUE(stream->capture_start_time());

  const auto control = source_.last_stream();
  EXPECT_EQ(control->filter(), ContentFilter::display(9));
  // The audio output is added even though audio is disabled, and the configuration below is what
  // keeps audio off.
  EXPECT_EQ(control->calls(), (Calls{"add_output screen", "add_output audio", "start"}));
  EXPECT_FALSE(control->configuration().captures_audio);

  // deliver_status builds a 4 by 2 sample at scale 1, hence the pixel width of 4.
  ASSERT_TRUE(control->deliver_status(0));
  std::optional<RawFrame> frame = stream->take_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixel_width, 4u);
  // Nothing more queued: the wait is bounded.
  const auto before = clock_->now();
  EXPECT_FALSE(stream->take_frame());
  EXPECT_EQ(clock_->now() - before, kFrameWait);
}

// The 800 by 600 point window at scale 1 loses a 10 pixel inset on every side, giving 780 by 580
// at (10, 10). Adding the window origin (100, 100) places the global capture bounds at (110, 110).
// 0x400001 is logged in decimal as 4194305, and the content rectangle is logged as "none" because
// the fixture window has none.
TEST_F(CaptureStreamTest, WindowCaptureRecordsTheWindowOnItsOwn) {
  protocol::CaptureConfig config = kConfig;
  config.window_id = 0x400001;
  log::ScopedCapture logs;
  std::unique_ptr<CaptureStream> stream = started(config);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->target().window);
  EXPECT_EQ(source_.last_stream()->filter(), ContentFilter::window(0x400001));
  // The window's border and shadow are trimmed: 10 pixels on every side.
  EXPECT_EQ(source_.last_stream()->configuration().width, 780u);
  EXPECT_EQ(source_.last_stream()->configuration().height, 580u);
  EXPECT_EQ(source_.last_stream()->configuration().source_rect,
            (protocol::Rect{{10, 10}, {780, 580}}));

  const auto events = logs.events();
  const auto configured = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message == "configured SCK window capture surface";
  });
  ASSERT_NE(configured, events.end());
  EXPECT_EQ(configured->level, log::Level::kInfo);
  EXPECT_EQ(configured->field("window_id"), "4194305");
  EXPECT_EQ(configured->field("window_frame_points"), "(100, 100, 800, 600)");
  EXPECT_EQ(configured->field("filter_content_rect_points"), "none");
  EXPECT_EQ(configured->field("stream_source_rect_points"), "(10, 10, 780, 580)");
  EXPECT_EQ(configured->field("capture_bounds_points_global"), "(110, 110, 780, 580)");
  EXPECT_EQ(configured->field("stream_source_rect_px"), "(10, 10, 780, 580)");
  EXPECT_EQ(configured->field("point_pixel_scale"), "1");
  EXPECT_EQ(configured->field("width"), "780");
  EXPECT_EQ(configured->field("height"), "580");
}

// Each case checks that the error names the failing step, and that no stream is left alive.
// Controls accumulate in source_ across cases, so the destroyed check covers every control created
// so far. Cases that fail before create_stream add no control, so the delivery check runs only
// when this case added one.
TEST_F(CaptureStreamTest, SetupFailuresNameTheStepAndReleaseTheStream) {
  using Content = FakeScreenSource::ContentScript;
  struct Case {
    const char* name;
    Content content;
    FakeStreamScript script;
    std::optional<std::uint32_t> display_id;
    std::optional<std::uint32_t> window_id;
    bool refuse_stream;
    const char* error;
  };
  const FakeStreamScript fine = script(kOk, kOk, kOk);
  const auto none = std::nullopt;
  const Case cases[] = {
      {"content fails", Content::kError, fine, none, none, false,
       "screencapturekit shareable content failed"},
      {"content empty", Content::kNothing, fine, none, none, false,
       "screencapturekit returned empty shareable content"},
      {"content never comes", Content::kNever, fine, none, none, false,
       "screencapturekit shareable content timed out"},
      {"display not attached", Content::kContent, fine, 7, none, false, "display id 7 not found"},
      {"window not listed", Content::kContent, fine, none, 0xabc, false, "window id abc not found"},
      {"stream refused", Content::kContent, fine, none, none, true, "unsupported"},
      {"screen output refused", Content::kContent, script(kOk, kOk, kOk, true), none, none, false,
       "screencapturekit add stream output failed"},
      {"audio output refused", Content::kContent, script(kOk, kOk, kOk, false, true), none, none,
       false, "screencapturekit add audio output failed"},
      {"start fails", Content::kContent, script(CompletionScript::kFail, kOk, kOk), none, none,
       false, "screencapturekit start capture failed"},
      {"start never completes", Content::kContent, script(CompletionScript::kNever, kOk, kOk), none,
       none, false, "screencapturekit start capture timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t streams_before = source_.streams().size();
    source_.set_content_script(c.content);
    source_.set_stream_script(c.script);
    // Refusal is set or cleared on every case, so a refusal from one case never carries over into
    // the next.
    source_.refuse_streams(c.refuse_stream ? std::optional(KivoError::unsupported("x"))
                                           : std::nullopt);
    protocol::CaptureConfig config = kConfig;
    config.display_id = c.display_id;
    config.window_id = c.window_id;
    auto stream = setup(config);
    ASSERT_FALSE(stream);
    EXPECT_NE(stream.error().display().find(c.error), std::string::npos)
        << stream.error().display();
    for (const auto& control : source_.streams()) EXPECT_TRUE(control->destroyed());
    if (source_.streams().size() > streams_before) {
      EXPECT_FALSE(source_.last_stream()->deliver_status(0));
    }
  }
}

// The held start outlives the setup timeout. Finishing it afterwards still finds the completion
// held and returns true, and the queue must stay empty.
TEST_F(CaptureStreamTest, AStartCompletionAfterTheTimeOutIsHarmless) {
  source_.set_stream_script(script(CompletionScript::kHold, kOk, kOk));
  auto stream = setup(kConfig);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), KivoError::invalid_message("screencapturekit start capture timed out"));
  EXPECT_TRUE(source_.last_stream()->finish_held_start());
  EXPECT_EQ(raw_frames_->size(), 0u);
}

// Teardown stops capture and removes the outputs in the reverse order they were added. It then
// waits for callbacks in flight and only then destroys the stream, and the callback passed in runs
// along the way. A second teardown also succeeds.
TEST_F(CaptureStreamTest, TeardownRunsEveryStepInOrder) {
  std::unique_ptr<CaptureStream> stream = started();
  ASSERT_TRUE(stream);
  bool audio_stopped = false;
  ASSERT_TRUE(stream->teardown([&] { audio_stopped = true; }));
  EXPECT_TRUE(audio_stopped);
  EXPECT_EQ(source_.last_stream()->calls(),
            (Calls{"add_output screen", "add_output audio", "start", "stop", "remove_output audio",
                   "remove_output screen", "wait_for_callbacks", "destroyed"}));
  EXPECT_TRUE(stream->teardown());
}

// Teardown keeps going after a failed step: wait_for_callbacks and destruction still happen, and
// the first error wins. So when both the stop and the removal fail, the stop error is the one
// reported. kNever and kHold both end in a stop timeout.
TEST_F(CaptureStreamTest, TeardownFinishesAfterAFailedStepAndReturnsTheFirstError) {
  struct Case {
    const char* name;
    FakeStreamScript script;
    const char* error;
  };
  const Case cases[] = {
      {"stop fails", script(kOk, CompletionScript::kFail, kOk),
       "screencapturekit stop capture failed"},
      {"stop never completes", script(kOk, CompletionScript::kNever, kOk),
       "screencapturekit stop capture timed out"},
      {"stop late", script(kOk, CompletionScript::kHold, kOk),
       "screencapturekit stop capture timed out"},
      {"stop fails and removal fails",
       script(kOk, CompletionScript::kFail, kOk, false, false, true),
       "screencapturekit stop capture failed"},
      {"removal fails", script(kOk, kOk, kOk, false, false, true),
       "screencapturekit remove stream output failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_.set_stream_script(c.script);
    std::unique_ptr<CaptureStream> stream = started();
    ASSERT_TRUE(stream);
    const auto control = source_.last_stream();
    const Result<void> result = stream->teardown();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), KivoError::invalid_message(c.error));
    const Calls calls = control->calls();
    EXPECT_EQ(calls.back(), "destroyed");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "wait_for_callbacks"), calls.end());
    // Completes any stop still held from the "stop late" case; for the other cases nothing is held
    // and the false result is ignored.
    control->finish_held_stop();
  }
}

// After an error stop the stream reports failure, clears running_ and keeps the error detail in
// the counters. Teardown still succeeds, although the fake's stop then answers that the stream is
// not running.
TEST_F(CaptureStreamTest, AFailedStreamTearsDownWithoutError) {
  std::unique_ptr<CaptureStream> stream = started();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(source_.last_stream()->stop_with_error({"X11", 1, "gone"}));
  EXPECT_TRUE(stream->failed());
  EXPECT_FALSE(running_->load());
  ASSERT_TRUE(counters_->last_source_error.get());
  EXPECT_EQ(counters_->last_source_error.get()->detail, "gone");
  EXPECT_TRUE(stream->teardown());
}

// The on_stop hook fires stop_with_error on another thread while teardown is inside stop_capture.
// 50 rounds vary which of the two runs first. control is assigned before teardown starts, so the
// racing thread always finds it. running_ is reset each round because the previous round's error
// stop cleared it.
TEST_F(CaptureStreamTest, AStopRacingTeardownEndsCleanly) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<FakeStreamControl> control;
    std::thread racer;
    FakeStreamScript racing = script(kOk, kOk, kOk);
    racing.on_stop = [&] {
      racer = std::thread([&control] { control->stop_with_error({"X11", 1, "gone"}); });
    };
    source_.set_stream_script(racing);
    running_->store(true);
    std::unique_ptr<CaptureStream> stream = started();
    ASSERT_TRUE(stream);
    control = source_.last_stream();
    EXPECT_TRUE(stream->teardown());
    racer.join();
    EXPECT_TRUE(control->destroyed());
    EXPECT_FALSE(control->deliver_status(0));
  }
}

// Only a change of size or frame rate reaches the stream as an update; a changed bit rate or
// display id is reported as kOtherChanged with no update. The frame delivered beforehand is
// dropped in every case. The expected frame interval uses integer division: 60 fps gives
// 16,666,666 ns.
TEST_F(CaptureStreamTest, ReconfigurationUpdatesTheStreamOnlyForSizeOrRate) {
  struct Case {
    const char* name;
    protocol::CaptureConfig next;
    ReconfigureOutcome outcome;
  };
  const Case cases[] = {
      {"same", kConfig, ReconfigureOutcome::kUnchanged},
      {"bit rate", capture_config(1920, 1080, 30, 900), ReconfigureOutcome::kOtherChanged},
      {"display id", capture_config(1920, 1080, 30, 4000, 5), ReconfigureOutcome::kOtherChanged},
      {"fps", capture_config(1920, 1080, 60, 4000), ReconfigureOutcome::kStreamUpdated},
      {"size", capture_config(1280, 720, 30, 4000), ReconfigureOutcome::kStreamUpdated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CaptureStream> stream = started();
    ASSERT_TRUE(stream);
    const auto control = source_.last_stream();
    control->deliver_status(0);
    protocol::CaptureConfig next = c.next;
    auto outcome = stream->apply_reconfiguration(kConfig, next);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(raw_frames_->size(), 0u) << "frames of the old configuration are dropped";
    const Calls calls = control->calls();
    const bool updated = std::find(calls.begin(), calls.end(), "update") != calls.end();
    EXPECT_EQ(updated, c.outcome == ReconfigureOutcome::kStreamUpdated);
    if (updated) {
      EXPECT_EQ(control->configuration().width, next.width);
      EXPECT_EQ(control->configuration().minimum_frame_interval,
                std::chrono::nanoseconds(1'000'000'000 / next.fps));
    }
  }
}

// A window capture keeps the window's own size: the requested 640 by 480 is written back to the
// current size, and no update is reported.
TEST_F(CaptureStreamTest, WindowReconfigurationKeepsTheWindowSize) {
  protocol::CaptureConfig current = kConfig;
  current.window_id = 0x400001;
  std::unique_ptr<CaptureStream> stream = started(current);
  ASSERT_TRUE(stream);
  protocol::CaptureConfig next = current;
  next.width = 640;
  next.height = 480;
  auto outcome = stream->apply_reconfiguration(current, next);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ReconfigureOutcome::kUnchanged);
  EXPECT_EQ(next.width, current.width);
  EXPECT_EQ(next.height, current.height);
}

// Enabling audio needs a configuration update, so each update script makes apply_audio_request
// fail with its own error. Teardown afterwards must still succeed within kStopTimeout. The held
// update is finished last, after teardown, so that its late completion arrives on a torn-down
// stream.
TEST_F(CaptureStreamTest, ConfigurationUpdatesAreBounded) {
  struct Case {
    CompletionScript update;
    const char* error;
  };
  for (const Case& c :
       {Case{CompletionScript::kFail, "screencapturekit update configuration failed"},
        Case{CompletionScript::kNever, "screencapturekit update configuration timed out"},
        Case{CompletionScript::kHold, "screencapturekit update configuration timed out"}}) {
    SCOPED_TRACE(c.error);
    source_.set_stream_script(script(kOk, kOk, c.update));
    std::unique_ptr<CaptureStream> stream = started();
    ASSERT_TRUE(stream);
    const Result<void> result = stream->apply_audio_request(true, kConfig);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), KivoError::invalid_message(c.error));
    const auto before = clock_->now();
    EXPECT_TRUE(stream->teardown());
    EXPECT_LE(clock_->now() - before, kStopTimeout);
    source_.last_stream()->finish_held_update();
  }
}

// Audio is enabled before setup, so the stream starts with captures_audio on and one audio sample
// reaches the queue.
TEST_F(CaptureStreamTest, AudioRequestsSwitchTheStreamsAudio) {
  audio_enabled_->store(true);
  std::unique_ptr<CaptureStream> stream = started();
  ASSERT_TRUE(stream);
  const auto control = source_.last_stream();
  EXPECT_TRUE(control->configuration().captures_audio);
  ASSERT_TRUE(control->deliver_audio(AudioSample{}));
  EXPECT_EQ(raw_audio_->size(), 1u);

  // A request with no value changes nothing: no call is recorded after start.
  ASSERT_TRUE(stream->apply_audio_request(std::nullopt, kConfig));
  EXPECT_EQ(control->calls().back(), "start");

  audio_enabled_->store(false);
  // Turning audio off drains the queued audio and updates the configuration. The fake then refuses
  // further audio because captures_audio is false.
  ASSERT_TRUE(stream->apply_audio_request(false, kConfig));
  EXPECT_EQ(raw_audio_->size(), 0u);
  EXPECT_FALSE(control->configuration().captures_audio);
  EXPECT_FALSE(control->deliver_audio(AudioSample{}));
  EXPECT_EQ(raw_audio_->size(), 0u);
}

}  // namespace
}  // namespace kivo::capture
