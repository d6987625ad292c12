#include "kivo/audio/audio_encoder_worker.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "kivo/audio/audio_packet.hpp"
#include "kivo/audio/testing/fake_system_audio_source.hpp"
#include "kivo/audio/testing/scripted_frame_codec.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/testing/manual_clock.hpp"

namespace kivo::audio {
namespace {

using namespace std::chrono_literals;
using kivo::testing::ManualClock;
using testing::FakeSystemAudioSource;

// The worker with the cells the pipeline would share with it, fed by a fake
// device the test pulls.
class EncoderWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { start_device({}); }

  void start_device(FakeSystemAudioSource::Options options) {
    capture_.reset();
    source_ = std::make_unique<FakeSystemAudioSource>(clock_, std::move(options));
    auto capture = source_->start([this](RawAudio block) { raw_->push(std::move(block)); });
    ASSERT_TRUE(capture);
    capture_ = std::move(*capture);
  }

  AudioEncoderLinks links() {
    return AudioEncoderLinks{
        .running = running_,
        .audio_enabled = enabled_,
        .raw = raw_,
        .sequence = [this] { return sequence_; },
        .send =
            [this](EncodedAudio packet) {
              if (consumer_gone_) return false;
              sent_.push_back(std::move(packet));
              return true;
            },
        .record_failure = [this](const AudioError& error) { failures_.push_back(error); },
    };
  }

  // Lets `length` of device time pass, 10 ms at a time, the worker taking
  // what each 10 ms delivered.
  void play(std::chrono::milliseconds length, AudioEncoderWorker& worker) {
    for (auto played = 0ms; played < length; played += 10ms) {
      clock_->advance(10ms);
      source_->pull();
      do {
        ASSERT_TRUE(worker.step());
      } while (raw_->size() > 0);
    }
  }

  // The device's time, moved by the test alone.
  std::shared_ptr<ManualClock> clock_ = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  // The worker's waits for raw blocks give up at once, on a clock of their
  // own so that they do not make the device produce more.
  std::shared_ptr<ManualClock> wait_clock_ = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<RawAudioChannel> raw_ =
      std::make_shared<RawAudioChannel>(kRawAudioQueueLimit, Overflow::kDropOldest, wait_clock_);
  AudioPacketSequence sequence_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  bool consumer_gone_ = false;
  std::vector<EncodedAudio> sent_;
  std::vector<AudioError> failures_;
  std::unique_ptr<FakeSystemAudioSource> source_;
  std::unique_ptr<SystemAudioCapture> capture_;
};

TEST_F(EncoderWorkerTest, EncodesEveryTwentyMillisecondsWithConsecutiveNumbers) {
  sequence_->store(41);
  AudioEncoderWorker worker(links());
  play(100ms, worker);
  ASSERT_EQ(sent_.size(), 5u);
  for (std::size_t i = 0; i < sent_.size(); ++i) {
    EXPECT_EQ(sent_[i].sequence, 41 + i);
    auto view = parse_audio_packet(sent_[i].packet);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->sequence, sent_[i].sequence);
  }
  EXPECT_EQ(sequence_->load(), 46u);
}

TEST_F(EncoderWorkerTest, FormatsAndLayoutsAllBecomeTwentyMillisecondFrames) {
  struct Case {
    const char* name;
    AudioStreamFormat format;
    std::size_t frames_after_one_second;
  };
  auto planar = FakeSystemAudioSource::float_format(48000, 2);
  planar.format_flags |= kFormatFlagIsNonInterleaved;
  planar.bytes_per_frame = 4;
  for (const auto& c : {Case{"float stereo 48k", FakeSystemAudioSource::float_format(48000, 2), 50},
                        Case{"planar float stereo", planar, 50},
                        Case{"int16 mono 44.1k", FakeSystemAudioSource::int16_format(44100, 1), 50},
                        Case{"int16 6ch 96k", FakeSystemAudioSource::int16_format(96000, 6), 50}}) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    start_device({.format = c.format});
    AudioEncoderWorker worker(links());
    play(1000ms, worker);
    // Resampled blocks round their own counts: within one frame of a second.
    EXPECT_NEAR(static_cast<double>(sent_.size()), static_cast<double>(c.frames_after_one_second),
                1.0);
  }
}

TEST_F(EncoderWorkerTest, NothingWhileDisabledAndTheEdgesFlushEverything) {
  auto log = std::make_shared<testing::ScriptedFrameEncoder::Log>();
  AudioEncoderWorker worker(links(), testing::scripted_factory(log));
  play(30ms, worker);  // one frame out, 10 ms held
  ASSERT_EQ(sent_.size(), 1u);
  const int resets_on = log->resets;

  enabled_->store(false);
  clock_->advance(100ms);
  source_->pull();  // queued before the worker sees the edge
  ASSERT_EQ(raw_->size(), 10u);
  ASSERT_TRUE(worker.step());
  EXPECT_EQ(raw_->size(), 0u);  // discarded at the edge
  EXPECT_EQ(log->resets, resets_on + 1);
  play(200ms, worker);
  EXPECT_EQ(sent_.size(), 1u);

  // Enabling starts from an empty accumulator and a reset encoder: the 10 ms
  // held before the disable are gone, so 10 ms more make no frame.
  enabled_->store(true);
  play(10ms, worker);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(log->resets, resets_on + 2);
  play(10ms, worker);
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(EncoderWorkerTest, AnEncoderThatFailsToStartIsRetriedOnTheNextEnable) {
  auto script = std::make_shared<testing::FactoryScript>();
  script->failures = 1;
  log::ScopedCapture logs;
  AudioEncoderWorker worker(links(), testing::failing_then_opus(script));

  play(100ms, worker);
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(enabled_->load());  // the enable did not silently stay on
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0], AudioError::opus(-7));
  auto events = logs.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].message, "failed to create opus encoder");
  EXPECT_EQ(events[0].field("error"), "opus error: -7");

  enabled_->store(true);
  play(100ms, worker);
  EXPECT_EQ(script->attempts, 2);
  EXPECT_EQ(sent_.size(), 5u);
}

TEST_F(EncoderWorkerTest, AnEncodeFailureDisablesAudioUntilTheNextEnable) {
  auto log = std::make_shared<testing::ScriptedFrameEncoder::Log>();
  log->outcomes = {std::vector<std::uint8_t>{9}, AudioError::opus(-3)};
  log::ScopedCapture logs;
  AudioEncoderWorker worker(links(), testing::scripted_factory(log));
  play(60ms, worker);  // three frames: one packet, then the failure drops the third
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(log->encodes, 2);
  EXPECT_FALSE(enabled_->load());
  EXPECT_EQ(failures_, std::vector<AudioError>{AudioError::opus(-3)});
  EXPECT_EQ(logs.events().at(0).message, "opus audio encode failed; disabling capture audio");

  enabled_->store(true);
  play(20ms, worker);
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(EncoderWorkerTest, DropsWhatCannotBeNumberedConvertedOrPacketized) {
  auto log = std::make_shared<testing::ScriptedFrameEncoder::Log>();
  log->outcomes = {std::vector<std::uint8_t>(65536), std::vector<std::uint8_t>{1}};
  log::ScopedCapture logs;
  AudioEncoderWorker worker(links(), testing::scripted_factory(log));

  auto cell = sequence_;
  sequence_.reset();
  play(40ms, worker);  // no counter: dropped
  EXPECT_TRUE(sent_.empty());
  sequence_ = cell;

  play(40ms, worker);  // the oversized packet uses up number 0
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].sequence, 1u);
  EXPECT_EQ(logs.events().at(0).field("error"), "payload too large: 65536 bytes");

  raw_->push(RawAudio{FakeSystemAudioSource::float_format(0, 2), {}});
  ASSERT_TRUE(worker.step());
  EXPECT_EQ(logs.events().back().message, "dropping unsupported SCK audio sample");
  EXPECT_EQ(logs.events().back().field("error"), "unsupported sample rate");
}

TEST_F(EncoderWorkerTest, AGoneConsumerEndsTheCaptureRun) {
  AudioEncoderWorker worker(links());
  consumer_gone_ = true;
  clock_->advance(20ms);
  source_->pull();
  EXPECT_TRUE(worker.step());  // 10 ms: no frame yet
  EXPECT_FALSE(worker.step());
  EXPECT_FALSE(running_->load());
  EXPECT_FALSE(worker.step());
}

}  // namespace
}  // namespace kivo::audio
