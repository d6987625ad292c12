/*
 * Tests that a running capture pipeline turns sound from a fake device into numbered Opus packets
 * on its audio output, and that turning audio on and off starts and stops that device. The fixture
 * builds a pipeline over a fake screen with one 320x240 display and a fake audio source driven by
 * a manual clock. Each test calls start(), then set_audio_enabled with a shared sequence counter.
 * It then moves the device clock and pulls so that sound reaches the pipeline. The destructor
 * stops whatever pipeline is left so no run outlives the test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "kivo/audio/audio_packet.hpp"
#include "kivo/audio/opus_decoder.hpp"
#include "kivo/audio/testing/fake_system_audio_source.hpp"
#include "kivo/capture/testing/fake_screen_source.hpp"
#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/pipeline/screen_capture_pipeline.hpp"
#include "kivo/testing/eventually.hpp"
#include "kivo/video/testing/fake_encoder_session.hpp"

namespace kivo::pipeline {
namespace {

using namespace std::chrono_literals;
using audio::testing::FakeSystemAudioSource;
using kivo::testing::eventually;

// A running pipeline whose audio device is a fake that delivers a 1 kHz tone
// as the test's clock moves.
class PipelineAudioTest : public ::testing::Test {
 protected:
  PipelineAudioTest() {
    capture::ShareableContent content;
    content.displays = {{.id = 3, .frame = {{0, 0}, {320, 240}}, .width = 320, .height = 240}};
    screen_->set_content(content);
    screen_->set_main_display_id(3);
  }

  ~PipelineAudioTest() override {
    // Some tests have already stopped the pipeline, as the refusal cases do, so the result of this
    // stop is discarded.
    if (pipeline_) (void)pipeline_->stop();
  }

  // Passing false hands the pipeline a null audio source, so it has no device at all. Calling
  // start again replaces pipeline_ and destroys the previous pipeline.
  void start(bool with_audio_source = true) {
    protocol::CaptureConfig config;
    config.width = 320;
    config.height = 240;
    config.fps = 30;
    config.bitrate_kbps = 1000;
    auto created = create_pipeline(
        config, PipelinePorts{.source = screen_,
                              .encoders = std::make_shared<video::FakeEncoderFactory>(),
                              .screen_access = {},
                              .clock = Clock::system(),
                              .worker_clock = Clock::system(),
                              .video_channel_limit = kVideoChannelLimit,
                              .audio_source = with_audio_source ? device_ : nullptr});
    ASSERT_TRUE(created);
    pipeline_ = std::move(*created);
    auto outputs = pipeline_->start();
    ASSERT_TRUE(outputs) << outputs.error().display();
    outputs_ = std::move(*outputs);
  }

  // Lets 100 ms of sound out of the device.
  void play_100ms() {
    // The clock waits until advanced, so the device has nothing due until the test moves time;
    // pull then hands over the 100 ms that came due.
    device_clock_->advance(100ms);
    device_->pull();
  }

  // Plays until `count` packets came out.
  std::vector<audio::EncodedAudio> packets(std::size_t count) {
    std::vector<audio::EncodedAudio> taken;
    // Each attempt first drains whatever the output holds and only plays more sound when still
    // short, so more than `count` packets may come back.
    EXPECT_TRUE(eventually([&] {
      while (auto packet = outputs_.audio->try_pop()) taken.push_back(std::move(*packet));
      if (taken.size() >= count) return true;
      play_100ms();
      return false;
    }));
    return taken;
  }

  std::shared_ptr<kivo::testing::ManualClock> device_clock_ =
      kivo::testing::ManualClock::make(kivo::testing::ManualClock::Waits::kUntilAdvanced);
  std::shared_ptr<FakeSystemAudioSource> device_ = std::make_shared<FakeSystemAudioSource>(
      device_clock_, FakeSystemAudioSource::Options{.signal = audio::testing::tone(1000, 0.5)});
  std::shared_ptr<capture::FakeScreenSource> screen_ =
      std::make_shared<capture::FakeScreenSource>();
  // Counter the pipeline reads to number audio packets; the tests seed it and read it back to
  // check where numbering goes on.
  AudioPacketSequence sequence_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::unique_ptr<CapturePipeline> pipeline_;
  CaptureOutputs outputs_;
};

TEST_F(PipelineAudioTest, EnabledAudioBecomesNumberedOpusPacketsOfTheTone) {
  start();
  // Seeded to 41, so the first packet must carry 41 and each later one one more.
  sequence_->store(41);
  ASSERT_TRUE(pipeline_->set_audio_enabled(true, sequence_));
  const auto taken = packets(10);
  ASSERT_GE(taken.size(), 10u);

  auto decoder = audio::OpusDecoder::create();
  ASSERT_TRUE(decoder);
  std::vector<std::int16_t> pcm;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].sequence, 41 + i);
    auto view = audio::parse_audio_packet(taken[i].packet);
    ASSERT_TRUE(view) << view.error().display();
    EXPECT_EQ(view->sequence, taken[i].sequence);
    auto samples = (*decoder)->decode(view->opus);
    ASSERT_TRUE(samples);
    // 960 samples at 48000 Hz is 20 ms per packet, so 10 packets give 9600 samples.
    ASSERT_EQ(samples->size(), 960u);
    pcm.insert(pcm.end(), samples->begin(), samples->end());
  }
  // Past the codec's start-up, a 1 kHz tone crosses zero 2000 times a second.
  std::size_t crossings = 0;
  // The first 4800 samples (0.1 s) are skipped as codec start-up; with 9600 samples that leaves
  // 0.1 s, where about 200 crossings are expected and the 40-per-second tolerance allows about 4
  // either way.
  for (std::size_t i = 4800; i + 1 < pcm.size(); ++i) {
    if ((pcm[i] < 0) != (pcm[i + 1] < 0)) ++crossings;
  }
  const double seconds = static_cast<double>(pcm.size() - 4800) / 48000.0;
  EXPECT_NEAR(static_cast<double>(crossings) / seconds, 2000.0, 40.0);
}

TEST_F(PipelineAudioTest, TheDeviceRecordsOnlyWhileAudioIsOn) {
  start();
  // Started but not enabled: the device is idle and yields no samples even after time passes.
  EXPECT_FALSE(device_->capturing());
  device_clock_->advance(100ms);
  EXPECT_EQ(device_->pull(), 0u);

  ASSERT_TRUE(pipeline_->set_audio_enabled(true, sequence_));
  EXPECT_TRUE(device_->capturing());
  ASSERT_FALSE(packets(1).empty());

  ASSERT_TRUE(pipeline_->set_audio_enabled(false, nullptr));
  EXPECT_FALSE(device_->capturing());
  device_clock_->advance(100ms);
  EXPECT_EQ(device_->pull(), 0u);

  // On again: the numbers go on from the counter.
  const std::uint32_t next = sequence_->load();
  // Packets left over from the first run are discarded, so the next one popped belongs to the new
  // run.
  outputs_.audio->clear();
  ASSERT_TRUE(pipeline_->set_audio_enabled(true, sequence_));
  const auto taken = packets(1);
  ASSERT_FALSE(taken.empty());
  EXPECT_GE(taken.front().sequence, next);
}

TEST_F(PipelineAudioTest, EnableIsRefusedWithoutASequenceASourceOrARunningCapture) {
  struct Case {
    const char* name;
    bool audio_source;
    bool running;
    bool with_sequence;
    const char* error;
  };
  const Case cases[] = {
      {"no sequence", true, true, false,
       "invalid message: audio capture enable requires a route sequence"},
      {"no audio source", false, true, true, "not implemented: audio"},
      {"stopped", true, false, true, "permission denied: agent.inactive-session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.audio_source);
    // Stopping before the enable gives the stopped case; each iteration ends stopped, so the next
    // start replaces a stopped pipeline.
    if (!c.running) {
      ASSERT_TRUE(pipeline_->stop());
    }
    auto enabled = pipeline_->set_audio_enabled(true, c.with_sequence ? sequence_ : nullptr);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().display(), c.error);
    // Disabling is accepted even after a refused enable and on a stopped pipeline.
    EXPECT_TRUE(pipeline_->set_audio_enabled(false, nullptr));
    EXPECT_FALSE(device_->capturing());
    ASSERT_TRUE(pipeline_->stop());
  }
}

TEST_F(PipelineAudioTest, ADeviceThatFailsToOpenFailsTheEnableAndTheNextEnableTriesAgain) {
  start();
  // Only the next device start fails; the refusal shows it with an "io error: " prefix and also
  // records it as the last audio error under domain "audio".
  device_->fail_next_start(KivoError::io(IoKind::kOther, "audio device unavailable: no server"));
  auto refused = pipeline_->set_audio_enabled(true, sequence_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "io error: audio device unavailable: no server");
  auto failure = pipeline_->last_audio_error();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain, "audio");
  EXPECT_EQ(failure->detail, refused.error().display());

  // The failure is not sticky: the next enable opens the device again and packets flow.
  ASSERT_TRUE(pipeline_->set_audio_enabled(true, sequence_));
  EXPECT_FALSE(packets(1).empty());
}

TEST_F(PipelineAudioTest, AnAudioConsumerThatGoesAwayEndsTheRun) {
  start();
  ASSERT_TRUE(pipeline_->set_audio_enabled(true, sequence_));
  outputs_.audio->close();
  // Sound keeps playing on each attempt so the pipeline has packets to deliver and can find the
  // closed consumer.
  EXPECT_TRUE(eventually([&] {
    play_100ms();
    return !pipeline_->running_flag()->load();
  }));
}

}  // namespace
}  // namespace kivo::pipeline
