// System audio captured, encoded with Opus, carried as audio packets and
// played back through the jitter buffer and the ring, all on one manual
// clock: the tone that goes in is the tone that comes out.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "kivo/audio/audio_encoder_worker.hpp"
#include "kivo/audio/audio_packet.hpp"
#include "kivo/audio/playback_worker.hpp"
#include "kivo/audio/testing/fake_audio_sink.hpp"
#include "kivo/audio/testing/fake_system_audio_source.hpp"
#include "kivo/core/testing/manual_clock.hpp"

namespace kivo::audio {
namespace {

using namespace std::chrono_literals;
using kivo::testing::ManualClock;

// The power of `samples` at `frequency` (Goertzel).
double power_at(const std::vector<std::int16_t>& samples, double frequency) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / 48000);
  double previous = 0;
  double before = 0;
  for (const std::int16_t sample : samples) {
    const double current = sample + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  return previous * previous + before * before - coefficient * previous * before;
}

TEST(AudioLoop, ACapturedToneIsHeardAtThePeer) {
  auto clock = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  auto wait_clock = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  const PlaybackRoute route{"peer", "", "", 1};

  // Capture side.
  testing::FakeSystemAudioSource source(clock, {.signal = testing::tone(440, 0.5)});
  auto raw =
      std::make_shared<RawAudioChannel>(kRawAudioQueueLimit, Overflow::kDropOldest, wait_clock);
  auto capture = source.start([&](RawAudio block) { raw->push(std::move(block)); });
  ASSERT_TRUE(capture);
  auto sequence = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::vector<EncodedAudio> packets;
  AudioEncoderWorker encoder(AudioEncoderLinks{
      .running = std::make_shared<std::atomic<bool>>(true),
      .audio_enabled = std::make_shared<std::atomic<bool>>(true),
      .raw = raw,
      .sequence = [&] { return sequence; },
      .send =
          [&](EncodedAudio packet) {
            packets.push_back(std::move(packet));
            return true;
          },
      .record_failure = {},
  });

  // Playback side, with the real decoder.
  auto commands =
      std::make_shared<PlaybackCommandChannel>(kPlaybackCommandCapacity, Overflow::kBlock, clock);
  auto ingress = std::make_shared<PlaybackIngress>();
  auto sink = std::make_shared<testing::FakeAudioSink>(clock);
  PlaybackWorker player(clock, commands, ingress, sink);
  commands->push(command::SetEnabled{route, true});

  std::vector<std::int16_t> heard;
  const auto end = clock->now() + 2s;
  while (clock->now() < end) {
    ASSERT_TRUE(player.step());
    source.pull();
    while (raw->size() > 0) ASSERT_TRUE(encoder.step());
    for (auto& packet : std::exchange(packets, {})) {
      auto payload = parse_playback_payload(0, packet.packet);
      ASSERT_TRUE(payload);
      ingress->push(
          IngressItem{route, payload->sequence,
                      std::vector<std::uint8_t>(payload->opus.begin(), payload->opus.end())});
    }
    for (const auto& chunk : sink->pull()) {
      heard.insert(heard.end(), chunk.samples.begin(), chunk.samples.end());
    }
  }

  EXPECT_GE(sequence->load(), 95u);  // 20 ms each
  EXPECT_EQ(player.health().stats.frames_concealed, 0u);
  // The last second, after the codec has settled.
  ASSERT_GE(heard.size(), 48000u);
  std::vector<std::int16_t> last(heard.end() - 48000, heard.end());
  const double tone = power_at(last, 440);
  EXPECT_GT(tone, 100 * power_at(last, 1000));
  EXPECT_GT(tone, 100 * power_at(last, 220));
  // At about the level it was captured at (half scale: an RMS of 11585).
  double energy = 0;
  for (const std::int16_t sample : last) energy += sample * static_cast<double>(sample);
  EXPECT_NEAR(std::sqrt(energy / 48000), 11585, 2500);
}

}  // namespace
}  // namespace kivo::audio
