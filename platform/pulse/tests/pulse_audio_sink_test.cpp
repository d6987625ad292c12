/*
 * Tests that PulseAudioSink plays the peer's audio into a sink of its own, using a private daemon
 * whose only null sink, speakers, is the default. PeerTone stands in for the playback engine's
 * fill callback. PulseSystemAudioSource recordings of the default sink and of the peer sink's
 * monitor show where each tone went. The other tests check that destroying an output stops fill
 * and removes the sink, even after the server has been killed, and that a missing server gives a
 * clear I/O error.
 */
#include "kivo/pulse/pulse_audio_sink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>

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

// PulseAudio names a sink's monitor source after the sink with ".monitor" appended; recording it
// captures exactly what the peer sink plays.
const std::string kPeerMonitor = std::string(kPeerAudioSinkName) + ".monitor";

// The peer's audio as the playback engine would hand it over: a sine, and
// a count of the samples pulled.
struct PeerTone {
  double frequency = 1000;
  std::uint64_t phase = 0;
  // Counts the int16 samples written, so a test can tell whether fill ran.
  std::atomic<std::uint64_t> pulled{0};
  std::atomic<bool> stopped{false};
  // Set when fill runs after stopped has been set, which the tests do right after destroying an
  // output.
  std::atomic<bool> after_stop{false};

  audio::AudioSink::Fill fill() {
    return [this](std::span<std::int16_t> out) {
      if (stopped.load()) after_stop.store(true);
      for (std::int16_t& sample : out) {
        // 16383 is about half of full scale, so the tone measures near 0.5, above the tests' 0.4
        // threshold.
        sample = static_cast<std::int16_t>(
            std::lround(16383.0 * std::sin(2 * std::numbers::pi * frequency *
                                           static_cast<double>(phase++) / 48'000)));
      }
      pulled.fetch_add(out.size());
    };
  }
};

class PulseSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseDaemon::available()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(daemon_.start({"speakers"}));
  }

  PulseAudioSink sink() {
    PulseAudioSink::Options options;
    options.server = daemon_.server();
    return PulseAudioSink(options);
  }
  Result<std::unique_ptr<audio::SystemAudioCapture>> record(Recorder& recorder,
                                                            std::string source = {}) {
    PulseSystemAudioSource::Options options;
    options.server = daemon_.server();
    options.source = std::move(source);
    return PulseSystemAudioSource(options).start(recorder.deliver());
  }

  PulseDaemon daemon_;
};

// The peer's audio is heard on the sink of its own and never reaches the
// captured default sink, which still hears what other programs play.
TEST_F(PulseSinkTest, PeerAudioPlaysIntoItsOwnSinkAndIsNotCapturedBack) {
  Recorder system;
  // The capture starts before the output exists, so it records speakers, the default sink.
  auto capture = record(system);
  ASSERT_TRUE(capture) << capture.error().display();

  PeerTone peer;
  auto output = sink().open(peer.fill());
  ASSERT_TRUE(output) << output.error().display();
  Recorder heard;
  auto listener = record(heard, kPeerMonitor);
  ASSERT_TRUE(listener) << listener.error().display();

  auto other = daemon_.play_tone("speakers", 440, 0.5, 1.0);
  // The peer's 1000 Hz tone is checked on its own monitor first; the 440 Hz tone in speakers is
  // checked only once pacat has finished.
  ASSERT_TRUE(eventually([&] { return tone_amplitude(heard.samples(), 1000) > 0.4; }));
  ASSERT_TRUE(other.wait_within(std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return tone_amplitude(system.samples(), 440) > 0.4; }));
  EXPECT_LT(tone_amplitude(system.samples(), 1000), 0.01);
  EXPECT_LT(tone_amplitude(heard.samples(), 440), 0.01);
}

TEST_F(PulseSinkTest, DestroyingTheOutputStopsFillingAndRemovesTheSinkItLoaded) {
  PeerTone peer;
  auto output = sink().open(peer.fill());
  ASSERT_TRUE(output) << output.error().display();
  // Waiting for 48'000 / 10 = 4800 samples shows that the output is pulling before it is
  // destroyed.
  ASSERT_TRUE(eventually([&] { return peer.pulled.load() >= 48'000 / 10; }));

  output->reset();
  peer.stopped.store(true);
  // Snapshot taken after reset returns; any later fill would change this count or set after_stop.
  const std::uint64_t pulled = peer.pulled.load();
  // The sink is gone: its monitor can no longer be recorded.
  Recorder recorder;
  auto gone = record(recorder, kPeerMonitor);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "audio device unavailable: no source named " + kPeerMonitor);
  EXPECT_FALSE(peer.after_stop.load());
  EXPECT_EQ(peer.pulled.load(), pulled);

  // A second output loads it again.
  PeerTone again;
  auto reopened = sink().open(again.fill());
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_TRUE(eventually([&] { return again.pulled.load() > 0; }));
}

TEST_F(PulseSinkTest, ServerGoingAwayDoesNotHangTheOutputsDestruction) {
  PeerTone peer;
  auto output = sink().open(peer.fill());
  ASSERT_TRUE(output) << output.error().display();
  ASSERT_TRUE(eventually([&] { return peer.pulled.load() > 0; }));
  // Killing the daemon first makes reset deal with a dead server; the test passes only if reset
  // returns.
  daemon_.kill();
  output->reset();
  peer.stopped.store(true);
  EXPECT_FALSE(peer.after_stop.load());
}

TEST(PulseSinkServerTest, NoServerIsAClearError) {
  kivo::testing::TempDir dir;
  PulseAudioSink::Options options;
  // Nothing listens on this path in a fresh temporary folder, so connecting fails.
  options.server = "unix:" + (dir / "native").string();
  PeerTone peer;
  auto output = PulseAudioSink(options).open(peer.fill());
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().kind(), KivoError::Kind::kIo);
  EXPECT_EQ(output.error().text(),
            "audio device unavailable: cannot connect to the PulseAudio server: Connection "
            "refused");
}

}  // namespace
}  // namespace kivo::pulse
