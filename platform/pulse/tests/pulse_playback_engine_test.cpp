// The playback engine on the PulseAudio sink: the peer's Opus packets are
// heard on the peer-audio sink and never on the captured default sink, and
// an output that cannot start shows in the engine's health.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "kivo/audio/audio_playback_engine.hpp"
#include "kivo/audio/opus_encoder.hpp"
#include "kivo/pulse/pulse_audio_sink.hpp"
#include "kivo/pulse/pulse_system_audio_source.hpp"
#include "kivo/pulse/testing/pulse_daemon.hpp"
#include "kivo/testing/eventually.hpp"
#include "kivo/testing/temp_dir.hpp"
#include "recorder.hpp"

namespace kivo::pulse {
namespace {

using kivo::testing::eventually;
using testing::PulseDaemon;
using testing::Recorder;
using testing::tone_amplitude;

// One route used by every engine call in both tests; set_enabled and push_packet take it to select
// the peer's stream.
const audio::PlaybackRoute kRoute{"peer-1", "session-1", "attempt-1", 7};

// Starts a capture on the default sink's monitor, or on source when one is given, delivering into
// recorder.
Result<std::unique_ptr<audio::SystemAudioCapture>> record(const PulseDaemon& daemon,
                                                          Recorder& recorder,
                                                          std::string source = {}) {
  PulseSystemAudioSource::Options options;
  options.server = daemon.server();
  options.source = std::move(source);
  return PulseSystemAudioSource(options).start(recorder.deliver());
}

TEST(PulsePlaybackEngineTest, PeerPacketsAreHeardOnThePeerSinkAndNotCapturedBack) {
  if (!PulseDaemon::available()) GTEST_SKIP() << "pulseaudio is not installed";
  PulseDaemon daemon;
  ASSERT_TRUE(daemon.start({"speakers"}));
  Recorder system;
  auto capture = record(daemon, system);
  ASSERT_TRUE(capture) << capture.error().display();

  PulseAudioSink::Options options;
  options.server = daemon.server();
  auto engine = audio::AudioPlaybackEngine::start(std::make_shared<PulseAudioSink>(options));
  ASSERT_TRUE(engine) << engine.error().display();
  ASSERT_TRUE((*engine)->set_enabled(kRoute, true));
  // The peer sink's monitor exists only while an output holds the sink, so recording it waits
  // until the engine reports the output running.
  ASSERT_TRUE(eventually([&] { return (*engine)->health().output_running; }));
  Recorder heard;
  auto listener = record(daemon, heard, std::string(kPeerAudioSinkName) + ".monitor");
  ASSERT_TRUE(listener) << listener.error().display();

  // The peer sends a 660 Hz tone, one 20 ms packet at a time, as it would.
  auto encoder = audio::OpusEncoder::create();
  ASSERT_TRUE(encoder);
  // 960 samples is 20 ms at 48 kHz, which is one packet.
  std::vector<std::int16_t> frame(960);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t sequence = 0; sequence < 60; ++sequence) {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      // t counts from the first packet, so the sine continues without a jump between packets; for
      // example, sequence 1 with i 0 gives 960 / 48000 = 0.02 s.
      const double t = static_cast<double>(sequence * 960 + i) / 48'000;
      frame[i] = static_cast<std::int16_t>(
          std::lround(16383.0 * std::sin(2 * std::numbers::pi * 660 * t)));
    }
    auto packet = (*encoder)->encode(frame);
    ASSERT_TRUE(packet);
    (*engine)->push_packet(kRoute, sequence, {packet->begin(), packet->end()});
    // Paces sending in real time: packet n goes out by start + 20 ms × (n + 1), so the 60 packets
    // take 1.2 s.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20) * (sequence + 1));
  }

  ASSERT_TRUE(eventually([&] { return tone_amplitude(heard.samples(), 660) > 0.3; }));
  // None of the 660 Hz tone may reach the captured default sink.
  EXPECT_LT(tone_amplitude(system.samples(), 660), 0.01);
}

TEST(PulsePlaybackEngineTest, AnOutputThatCannotStartIsTheLastFailure) {
  kivo::testing::TempDir dir;
  PulseAudioSink::Options options;
  // No server listens on this path, so the engine's output cannot start.
  options.server = "unix:" + (dir / "native").string();
  // start still succeeds here; the output's failure shows up later in health, once the route is
  // enabled.
  auto engine = audio::AudioPlaybackEngine::start(std::make_shared<PulseAudioSink>(options));
  ASSERT_TRUE(engine) << engine.error().display();
  ASSERT_TRUE((*engine)->set_enabled(kRoute, true));
  ASSERT_TRUE(eventually([&] { return (*engine)->health().last_failure.has_value(); }));
  const audio::PlaybackHealth health = (*engine)->health();
  EXPECT_FALSE(health.output_running);
  EXPECT_THAT(health.last_failure->error,
              ::testing::HasSubstr("audio device unavailable: cannot connect to the PulseAudio "
                                   "server: Connection refused"));
}

}  // namespace
}  // namespace kivo::pulse
