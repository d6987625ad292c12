/*
 * Drives the capture pipeline end to end, using a fake screen source, a fake encoder factory and a
 * clock the fixture can swap. The fixture publishes one display, feeds complete frames into the
 * newest fake stream, and reads encoded frames from the video channel. Each test starts a run,
 * steers the fake stream (held updates, stopping with an error, changing sizes), and checks what
 * reached the encoder, the channel, the geometry and the status. Waits go through eventually,
 * because the worker runs on its own thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kivo/capture/testing/fake_screen_source.hpp"
#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/pipeline/screen_capture_pipeline.hpp"
#include "kivo/testing/eventually.hpp"
#include "kivo/video/color_convert.hpp"
#include "kivo/video/testing/fake_encoder_session.hpp"

namespace kivo::pipeline {
namespace {

using namespace std::chrono_literals;
using video::EncodedVideoFrame;

// Fills only the four fields the tests vary. The rest keep their defaults.
protocol::CaptureConfig config_of(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                  std::uint32_t kbps) {
  protocol::CaptureConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.bitrate_kbps = kbps;
  return config;
}

// Whether `data` holds a NAL unit of `type` behind a 4-byte start code.
bool has_nal(const std::vector<std::uint8_t>& data, std::uint8_t type) {
  // The bound i + 4 < size keeps data[i + 4] inside. The low five bits of the byte after the start
  // code are the H.264 NAL type: the tests look for 7 and 8 (SPS, PPS) and 5 (an IDR slice).
  for (std::size_t i = 0; i + 4 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1 &&
        (data[i + 4] & 0x1F) == type) {
      return true;
    }
  }
  return false;
}

using kivo::testing::eventually;

class CapturePipelineTest : public ::testing::Test {
 protected:
  // Every test starts with one 1280x720 display, id 3, as the main display.
  CapturePipelineTest() { set_display(1280, 720); }

  void set_display(std::uint32_t width, std::uint32_t height) {
    capture::ShareableContent content;
    content.displays = {
        {.id = 3,
         .frame = {{0, 0}, {static_cast<double>(width), static_cast<double>(height)}},
         .width = width,
         .height = height}};
    source_->set_content(content);
    source_->set_main_display_id(3);
    width_ = width;
    height_ = height;
  }

  // screen_access reads access_ at each start, so a test can flip it between starts. clock_ is
  // copied when the ports are built, so a new clock only reaches pipelines created afterwards.
  PipelinePorts ports() {
    return PipelinePorts{.source = source_,
                         .encoders = encoders_,
                         .screen_access = [this] { return access_; },
                         .clock = clock_,
                         .worker_clock = Clock::system(),
                         .video_channel_limit = kVideoChannelLimit};
  }

  // Returns null after a recorded failure when creation fails, so the test stops at its first use.
  std::unique_ptr<CapturePipeline> create(protocol::CaptureConfig config = config_of(640, 480, 30,
                                                                                     4000)) {
    auto pipeline = create_pipeline(config, ports());
    EXPECT_TRUE(pipeline) << pipeline.error().display();
    return pipeline ? std::move(*pipeline) : nullptr;
  }

  // A complete frame of the display's size (or the one given).
  bool deliver(std::optional<std::pair<std::uint32_t, std::uint32_t>> size = std::nullopt) {
    const std::uint32_t width = size ? size->first : width_;
    const std::uint32_t height = size ? size->second : height_;
    return source_->last_stream()->deliver_screen(
        complete_sample(capture::PixelBuffer::allocate(width, height)));
  }

  // A complete sample of `image`, whose size it has, shown now.
  static capture::ScreenSample complete_sample(capture::PixelBuffer image) {
    // The bounding and screen rects cover the whole image at scale 1.0, so the worker sees a full
    // complete frame of exactly this size.
    const auto width = static_cast<double>(image.width());
    const auto height = static_cast<double>(image.height());
    capture::ScreenSample sample;
    sample.attachments.status = static_cast<std::int64_t>(capture::FrameStatus::kComplete);
    sample.attachments.bounding_rect = protocol::Rect{{0, 0}, {width, height}};
    sample.attachments.screen_rect = sample.attachments.bounding_rect;
    sample.attachments.scale_factor = 1.0;
    sample.attachments.content_scale = 1.0;
    sample.image = std::move(image);
    sample.display_time = std::chrono::steady_clock::now();
    return sample;
  }

  // Delivers frames until one comes out of the channel.
  std::optional<EncodedVideoFrame> next_frame(EncodedVideoChannel& channel) {
    std::optional<EncodedVideoFrame> frame;
    eventually([&] {
      frame = channel.pop_for(20ms);
      if (!frame) deliver();
      return frame.has_value();
    });
    return frame;
  }

  // The key-frame interval of every configuration the encoder ran, in
  // order: fps x 15 frames.
  std::vector<std::int32_t> key_frame_intervals() const {
    std::vector<std::int32_t> intervals;
    for (const auto& [property, value] : encoders_->properties()) {
      if (property == video::EncoderProperty::kMaxKeyFrameInterval) {
        intervals.push_back(std::get<std::int32_t>(value));
      }
    }
    return intervals;
  }

  std::shared_ptr<capture::FakeScreenSource> source_ =
      std::make_shared<capture::FakeScreenSource>();
  std::shared_ptr<video::FakeEncoderFactory> encoders_ =
      std::make_shared<video::FakeEncoderFactory>();
  // Replaced by the tests that need waits to run out at once.
  std::shared_ptr<const Clock> clock_ = Clock::system();
  bool access_ = true;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// Cases go in rule order. The first case breaks both the size rule and the fps rule, and the size
// message is the one expected. The last case shows both bounds are inclusive: 120 fps and 1 kbps
// are accepted.
TEST_F(CapturePipelineTest, CreationValidatesTheConfigurationFirstRuleFirst) {
  struct Case {
    protocol::CaptureConfig config;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {config_of(0, 480, 0, 4000), "invalid message: capture width and height must be non-zero"},
      {config_of(640, 0, 30, 4000), "invalid message: capture width and height must be non-zero"},
      {config_of(640, 480, 0, 4000), "invalid message: capture fps must be 1..=120"},
      {config_of(640, 480, 121, 4000), "invalid message: capture fps must be 1..=120"},
      {config_of(640, 480, 30, 0), "invalid message: capture bitrate must be non-zero"},
      {config_of(640, 480, 120, 1), nullptr},
  };
  for (const Case& c : cases) {
    auto pipeline = create_pipeline(c.config, ports());
    if (c.error) {
      ASSERT_FALSE(pipeline) << c.error;
      EXPECT_EQ(pipeline.error().display(), c.error);
    } else {
      EXPECT_TRUE(pipeline);
    }
  }
}

TEST_F(CapturePipelineTest, StartRunsAtTheDisplaySizeAndOpensWithAKeyFrameAndParameterSets) {
  auto pipeline = create();
  // Stopping a pipeline that never started still returns ok.
  EXPECT_TRUE(pipeline->stop());  // never started
  auto outputs = pipeline->start();
  ASSERT_TRUE(outputs) << outputs.error().display();
  EXPECT_EQ(pipeline->status(),
            (protocol::CaptureStatus{true, "screencapturekit_videotoolbox", "capture.running"}));
  // No geometry exists until the worker has published one for a frame.
  EXPECT_FALSE(pipeline->geometry());

  auto first = next_frame(*outputs->video);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->key_frame);
  EXPECT_TRUE(has_nal(first->data, 7));
  EXPECT_TRUE(has_nal(first->data, 8));
  // The first frame carries SPS (7), PPS (8) and an IDR slice (5), so a decoder can start from it
  // alone.
  EXPECT_TRUE(has_nal(first->data, 5));

  auto geometry = pipeline->wait_for_geometry(std::nullopt);
  ASSERT_TRUE(geometry) << geometry.error().display();
  EXPECT_EQ(geometry->surface_size_px, (protocol::Size{1280, 720}));
  EXPECT_EQ(geometry->display_id, 3u);
  // No reconfiguration has been posted in this run, so the generation is 0.
  EXPECT_EQ(geometry->reconfigure_generation, 0u);
  ASSERT_TRUE(encoders_->settings());
  // The 640x480 in the configuration does not set the encoder size; the display's 1280x720 does.
  EXPECT_EQ(encoders_->settings()->width, 1280u);  // the display's size, not the requested one

  auto again = pipeline->start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "invalid message: capture pipeline already running");
  EXPECT_TRUE(pipeline->status().running);

  EXPECT_TRUE(pipeline->stop());
  EXPECT_FALSE(pipeline->status().running);
  EXPECT_EQ(pipeline->status().message_key, "capture.stopped");
  EXPECT_FALSE(pipeline->geometry());
  // Either outcome shows that stop closed off the channel the caller holds.
  EXPECT_TRUE(eventually([&] { return outputs->video->finished() || outputs->video->closed(); }));
  EXPECT_GE(pipeline->diagnostics().annexb_emitted_keyframes, 1u);
}

TEST_F(CapturePipelineTest, StartFailsWithoutScreenAccessOrWithAFailingStream) {
  access_ = false;
  auto pipeline = create();
  auto denied = pipeline->start();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(), "permission denied: screen_recording");

  access_ = true;
  capture::FakeStreamScript script;
  // The fake stream fails its start, so the worker answers the start with an error and start tears
  // the run down.
  script.start = capture::CompletionScript::kFail;
  source_->set_stream_script(script);
  auto failed = pipeline->start();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(pipeline->status().running);

  source_->set_stream_script(capture::FakeStreamScript{});
  EXPECT_TRUE(pipeline->start());  // a failed start leaves the pipeline usable
}

TEST_F(CapturePipelineTest, GeometryWaitEndsWhenTheStreamStopsOrTheTimeRunsOut) {
  auto pipeline = create();
  ASSERT_TRUE(pipeline->start());
  // The stream stops by itself, which lowers the running flag, so the wait fails with the stopped
  // message rather than timing out.
  ASSERT_TRUE(source_->last_stream()->stop_with_error(capture::FakeScreenSource::kFakeError));
  auto stopped = pipeline->wait_for_geometry(std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(),
            "invalid message: capture stream stopped before geometry became available");
  EXPECT_TRUE(pipeline->stop());

  // With waits that expire at once, the geometry deadline passes on the first pause. No frame is
  // ever delivered, so no geometry can appear first.
  const auto manual = testing::ManualClock::make(testing::ManualClock::Waits::kExpireAtOnce);
  clock_ = manual;
  auto quiet = create();
  ASSERT_TRUE(quiet->start());
  auto timed_out = quiet->wait_for_geometry(std::nullopt);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "invalid message: capture geometry timed out");
  EXPECT_TRUE(quiet->stop());
}

TEST_F(CapturePipelineTest, ARunThatEndedByItselfStartsAgainOnAKeyFrame) {
  auto pipeline = create();
  auto first = pipeline->start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(next_frame(*first->video));
  ASSERT_TRUE(source_->last_stream()->stop_with_error(capture::FakeScreenSource::kFakeError));
  // Only the worker lowers the flag here: nothing calls stop.
  ASSERT_TRUE(eventually([&] { return !pipeline->status().running; }));
  EXPECT_TRUE(eventually([&] { return first->video->closed(); }));

  // start joins the old worker itself, and reset_run_state requests the key frame checked below.
  auto second = pipeline->start();  // no stop in between
  ASSERT_TRUE(second) << second.error().display();
  auto frame = next_frame(*second->video);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->key_frame);
  EXPECT_TRUE(has_nal(frame->data, 7));
  EXPECT_TRUE(pipeline->stop());
}

TEST_F(CapturePipelineTest, AReconfigurationNotYetTakenIsReplacedAndGeometryCarriesItsGeneration) {
  // Stream updates wait for the test, so that the worker can be held inside
  // one while further reconfigurations queue up.
  capture::FakeStreamScript held;
  // Each stream update stays pending until the test finishes it, so the worker is stuck inside the
  // first reconfiguration.
  held.update = capture::CompletionScript::kHold;
  source_->set_stream_script(held);
  auto pipeline = create();
  auto outputs = pipeline->start();
  ASSERT_TRUE(outputs);
  ASSERT_TRUE(next_frame(*outputs->video));
  const std::shared_ptr<capture::FakeStreamControl> stream = source_->last_stream();
  const auto updates = [&] {
    const auto calls = stream->calls();
    return std::count(calls.begin(), calls.end(), "update");
  };

  auto holding = pipeline->reconfigure(config_of(640, 480, 10, 3000));
  ASSERT_TRUE(holding);
  EXPECT_EQ(*holding, 1u);
  // The worker has taken generation 1 and is held inside its update.
  ASSERT_TRUE(eventually([&] { return updates() == 1; }));

  auto first = pipeline->reconfigure(config_of(640, 480, 15, 3000));
  auto second = pipeline->reconfigure(config_of(640, 480, 20, 3000));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, 2u);
  // Generation 3 overwrites the untaken 2 in the mailbox, so only 3 reaches the worker.
  EXPECT_EQ(*second, 3u);
  // Each reconfigure cleared the geometry, and the held worker has not published one since.
  EXPECT_FALSE(pipeline->geometry());
  auto invalid = pipeline->reconfigure(config_of(640, 480, 0, 3000));
  // Zero fps fails validation before posting, so it takes no generation and does not disturb the
  // pending 3.
  EXPECT_FALSE(invalid);

  ASSERT_TRUE(eventually([&] { return stream->finish_held_update(); }));  // 10 fps
  ASSERT_TRUE(eventually([&] { return stream->finish_held_update(); }));  // 20 fps
  std::optional<protocol::CaptureGeometry> geometry;
  ASSERT_TRUE(eventually([&] {
    deliver();
    auto g = pipeline->geometry();
    // Older frames may still carry an earlier generation, so the loop waits for one tagged 3.
    if (g && g->reconfigure_generation == 3) geometry = g;
    return geometry.has_value();
  }));
  EXPECT_TRUE(pipeline->wait_for_geometry(3));
  // Neither the stream nor the encoder ever ran the first of the two.
  EXPECT_EQ(updates(), 2);
  // 20 fps gives a frame interval of 1,000,000,000 / 20 = 50,000,000 ns, which shows the last
  // reconfiguration is the one running.
  EXPECT_EQ(stream->configuration().minimum_frame_interval,
            std::chrono::nanoseconds(1'000'000'000 / 20));
  // Intervals are 450 from the start, then 150 and 300. The 15 fps configuration never reached the
  // encoder.
  EXPECT_EQ(key_frame_intervals(), (std::vector<std::int32_t>{30 * 15, 10 * 15, 20 * 15}));
  EXPECT_TRUE(pipeline->stop());
}

TEST_F(CapturePipelineTest, KeyFrameRequestsForceTheNextSubmittedFrame) {
  auto pipeline = create();
  auto outputs = pipeline->start();
  ASSERT_TRUE(outputs);
  ASSERT_TRUE(next_frame(*outputs->video));
  // Let a plain frame through, then ask.
  ASSERT_TRUE(eventually([&] {
    deliver();
    auto frame = outputs->video->pop_for(20ms);
    return frame && !frame->key_frame;
  }));
  pipeline->request_keyframe();
  ASSERT_TRUE(eventually([&] {
    deliver();
    auto frame = outputs->video->pop_for(20ms);
    return frame && frame->key_frame;
  }));
  const auto frames = encoders_->frames();
  const auto forced = std::count_if(frames.begin(), frames.end(),
                                    [](const auto& f) { return f.options.force_key_frame; });
  // Exactly two frames were forced: the run's opening frame and the one after request_keyframe.
  EXPECT_EQ(forced, 2);
  EXPECT_TRUE(pipeline->stop());
}

// The changes a source reports travel with the frame to the encoder, which
// converts only them: the picture it submits is the whole conversion's.
TEST_F(CapturePipelineTest, AChangeInOneCornerReachesTheEncoderAsTheWholeConversionWould) {
  video::FakeEncoderScript script;
  script.keep_pictures = true;
  encoders_->set_script(script);
  auto pipeline = create(config_of(1280, 720, 30, 4000));
  auto outputs = pipeline->start();
  ASSERT_TRUE(outputs);
  ASSERT_TRUE(next_frame(*outputs->video));

  // Every byte of the 4-byte BGRA pixels gets a varied value, so a region left unconverted
  // produces a visibly different picture.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width_} * height_ * 4);
  for (std::size_t i = 0; i < pixels->size(); ++i) {
    (*pixels)[i] = static_cast<std::uint8_t>(i * 7 + i / 5120);
  }
  const auto paint = [&](const PixelRect& rect, std::uint8_t level) {
    for (std::int64_t y = rect.y; y < rect.y + rect.height; ++y) {
      std::fill_n(pixels->begin() + (y * width_ + rect.x) * 4, rect.width * 4, level);
    }
  };
  // Sends the picture as it is now, a copy; the picture the encoder was
  // given for it (frames still queued from before go first).
  const auto send = [&](PictureChanges changes) -> std::optional<std::vector<std::uint8_t>> {
    // The display time is derived from the serial, so each send has its own timestamp. For
    // example, serial 902 gives 1000 h + 902 s, and its microsecond pts picks that frame out of
    // the encoder's record.
    const std::chrono::steady_clock::time_point shown{std::chrono::hours(1000) +
                                                      std::chrono::seconds(changes.serial)};
    const auto pts =
        std::chrono::duration_cast<std::chrono::microseconds>(shown.time_since_epoch());
    auto copy = std::make_shared<std::vector<std::uint8_t>>(*pixels);
    capture::ScreenSample sample = complete_sample(
        capture::PixelBuffer(copy, copy->data(), width_, height_, std::size_t{width_} * 4));
    sample.attachments.changes = std::move(changes);
    sample.display_time = shown;
    EXPECT_TRUE(source_->last_stream()->deliver_screen(std::move(sample)));
    std::optional<std::vector<std::uint8_t>> picture;
    eventually([&] {
      const auto frames = encoders_->frames();
      // Frames queued earlier are also recorded, so the search matches on pts rather than taking
      // the last frame.
      for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].pts_us == pts.count()) picture = encoders_->pictures().at(i);
      }
      return picture.has_value();
    });
    return picture;
  };
  const auto whole_conversion = [&] {
    video::PicturePool pool(1);
    video::Nv12Picture out = pool.acquire_nv12(width_, height_);
    EXPECT_TRUE(video::sharpen_bgra_to_nv12(
        video::BgraView{pixels->data(), width_, height_, std::size_t{width_} * 4}, out.view()));
    return video::packed_nv12(out.view());
  };

  // The first frame reports no changes. It sets the picture that the next report builds on.
  ASSERT_TRUE(send({.serial = 901, .base = 0, .changed = {}}));
  // The patch 1270..1280 by 700..720 is the bottom-right corner of the 1280x720 display, and it is
  // reported, so the reused picture matches a full conversion.
  paint({1270, 700, 10, 20}, 0xEE);
  EXPECT_EQ(send({.serial = 902, .base = 901, .changed = {{1270, 700, 10, 20}}}),
            whole_conversion());

  // A change left out of the report stays unconverted: the encoder did
  // reuse the rest.
  paint({0, 0, 8, 8}, 0x11);
  // This second patch is not reported, so the encoder keeps its earlier conversion there and the
  // pictures differ.
  paint({600, 300, 8, 8}, 0x22);
  const std::optional<std::vector<std::uint8_t>> reused =
      send({.serial = 903, .base = 902, .changed = {{0, 0, 8, 8}}});
  ASSERT_TRUE(reused);
  EXPECT_NE(*reused, whole_conversion());
  EXPECT_TRUE(pipeline->stop());
}

TEST_F(CapturePipelineTest, BitRateUpdatesNeedARunningWorkerThatAnswersInTime) {
  auto pipeline = create();
  // Refused while stopped, because the running check comes before posting.
  auto stopped = pipeline->set_target_bitrate(2000);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "permission denied: agent.inactive-session");
  EXPECT_FALSE(pipeline->set_target_bitrate(0));

  auto outputs = pipeline->start();
  ASSERT_TRUE(outputs);
  // A free worker takes the request and answers within the timeout.
  EXPECT_TRUE(pipeline->set_target_bitrate(2500));
  EXPECT_TRUE(pipeline->stop());

  // A worker stuck in a stream update cannot answer: the caller gives up
  // after its wait (moved at once by the manual clock) and the slot is free
  // again.
  capture::FakeStreamScript held;
  held.update = capture::CompletionScript::kHold;
  source_->set_stream_script(held);
  const auto manual = testing::ManualClock::make(testing::ManualClock::Waits::kExpireAtOnce);
  clock_ = manual;
  auto stuck = create();
  ASSERT_TRUE(stuck->start());
  // The worker takes this reconfiguration and blocks in the held stream update, so it cannot
  // answer a bitrate request.
  ASSERT_TRUE(stuck->reconfigure(config_of(640, 480, 10, 3000)));
  ASSERT_TRUE(eventually([&] {
    const auto calls = source_->last_stream()->calls();
    return std::find(calls.begin(), calls.end(), "update") != calls.end();
  }));
  auto timed_out = stuck->set_target_bitrate(2000);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "invalid message: capture bitrate update timed out");
  // The second call times out as well instead of being refused as congested, because the first
  // call withdrew its request.
  auto again = stuck->set_target_bitrate(2000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "invalid message: capture bitrate update timed out");
  // Releases the worker so that stop can join it.
  source_->last_stream()->finish_held_update();
  EXPECT_TRUE(stuck->stop());
}

TEST_F(CapturePipelineTest, OddSizedScreensAreEncodedAtTheEvenSizeInside) {
  // Both sides are odd. The encoder gets the even size inside, 1366x768: one pixel less each way.
  set_display(1367, 769);
  auto pipeline = create();
  auto outputs = pipeline->start();
  ASSERT_TRUE(outputs);
  ASSERT_TRUE(next_frame(*outputs->video));
  ASSERT_TRUE(encoders_->settings());
  EXPECT_EQ(encoders_->settings()->width, 1366u);
  EXPECT_EQ(encoders_->settings()->height, 768u);
  auto geometry = pipeline->wait_for_geometry(std::nullopt);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->surface_size_px, (protocol::Size{1366, 768}));
  EXPECT_EQ(pipeline->diagnostics().stream_epoch, 0u);  // no session was replaced

  // A source that changes size mid-run gets a new session and stream epoch,
  // opening with a key frame.
  ASSERT_TRUE(eventually([&] {
    // 801x601 arrives after the first session, so the worker opens a new 800x600 session, stream
    // epoch 1 marks it, and the loop waits for its frames.
    deliver(std::make_pair(801u, 601u));
    auto frame = outputs->video->pop_for(20ms);
    return frame && frame->stream_epoch == 1;
  }));
  EXPECT_EQ(encoders_->settings()->width, 800u);
  EXPECT_TRUE(pipeline->stop());
}

TEST_F(CapturePipelineTest, AudioCannotBeTurnedOnButOffAlwaysSucceeds) {
  auto pipeline = create();
  ASSERT_TRUE(pipeline->start());
  // The missing sequence is checked before the missing audio source, so this error comes first.
  auto no_sequence = pipeline->set_audio_enabled(true, nullptr);
  ASSERT_FALSE(no_sequence);
  EXPECT_EQ(no_sequence.error().display(),
            "invalid message: audio capture enable requires a route sequence");
  // The ports carry no audio source, so enabling is refused even with a sequence.
  auto on = pipeline->set_audio_enabled(true, std::make_shared<std::atomic<std::uint32_t>>(0));
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().display(), "not implemented: audio");
  // With no audio source, turning audio off only lowers the flag, and it succeeds.
  EXPECT_TRUE(pipeline->set_audio_enabled(false, nullptr));
  EXPECT_TRUE(pipeline->stop());
}

}  // namespace
}  // namespace kivo::pipeline
