/*
 * Tests PulseSystemAudioSource against private PulseAudio daemons started per test. They check
 * what it records and from which sink, that delivery stops when the capture is destroyed even if
 * the server dies, and how start refuses. Each test creates its own PulseDaemon with the sinks it
 * needs, the first listed being the default. Tones played into the sinks with pacat are measured
 * in the recording with tone_amplitude. The refusal cases share one parameterized test, and two
 * server tests use a missing socket and a silent one.
 */
#include "kivo/pulse/pulse_system_audio_source.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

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

class PulseCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests are skipped rather than failed where the pulseaudio or pacat executables are missing.
    if (!PulseDaemon::available()) GTEST_SKIP() << "pulseaudio is not installed";
  }

  // An empty source_name means the default sink's monitor is recorded.
  PulseSystemAudioSource source(const PulseDaemon& daemon, std::string source_name = {}) {
    PulseSystemAudioSource::Options options;
    options.server = daemon.server();
    options.source = std::move(source_name);
    return PulseSystemAudioSource(options);
  }
};

TEST_F(PulseCaptureTest,
       RecordsWhatAnotherClientPlaysIntoTheDefaultSinkAsStereoFloatTheConverterTakes) {
  PulseDaemon daemon;
  // There are two sinks, so the recording has to come from speakers, the default.
  ASSERT_TRUE(daemon.start({"speakers", "headphones"}));
  Recorder recorder;
  auto capture = source(daemon).start(recorder.deliver());
  ASSERT_TRUE(capture) << capture.error().display();

  auto tone = daemon.play_tone("speakers", 440, 0.5, 1.0);
  ASSERT_TRUE(eventually([&] { return tone_amplitude(recorder.samples(), 440) > 0.4; }));

  // The expected format for the stereo null sink: 4-byte floats per channel, so 8 bytes per frame.
  audio::AudioStreamFormat stereo_float;
  stereo_float.sample_rate = 48'000;
  stereo_float.format_id = audio::kFormatLinearPcm;
  stereo_float.format_flags = audio::kFormatFlagIsFloat | audio::kFormatFlagIsPacked;
  stereo_float.bytes_per_packet = 8;
  stereo_float.frames_per_packet = 1;
  stereo_float.bytes_per_frame = 8;
  stereo_float.channels_per_frame = 2;
  stereo_float.bits_per_channel = 32;
  // Every delivered block must carry exactly this format.
  for (const auto& format : recorder.formats()) ASSERT_EQ(format, stereo_float);
  // The encoder's converter takes every block as it comes.
  EXPECT_EQ(recorder.rejected(), 0u);
  // The tone must also come through in recorder.mono().
  EXPECT_GT(tone_amplitude(recorder.mono(), 440), 0.4);
}

TEST_F(PulseCaptureTest, DoesNotRecordAnotherSink) {
  PulseDaemon daemon;
  ASSERT_TRUE(daemon.start({"speakers", "headphones"}));
  Recorder recorder;
  auto capture = source(daemon).start(recorder.deliver());
  ASSERT_TRUE(capture) << capture.error().display();

  // Both tones play at once, but only the 440 Hz tone goes into the default sink.
  auto elsewhere = daemon.play_tone("headphones", 1000, 0.5, 0.5);
  auto here = daemon.play_tone("speakers", 440, 0.5, 0.5);
  ASSERT_TRUE(elsewhere.wait_within(std::chrono::seconds(10)));
  ASSERT_TRUE(here.wait_within(std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return tone_amplitude(recorder.samples(), 440) > 0.4; }));
  EXPECT_LT(tone_amplitude(recorder.samples(), 1000), 0.01);
}

TEST_F(PulseCaptureTest, NothingIsDeliveredOnceTheCaptureIsDestroyed) {
  PulseDaemon daemon;
  ASSERT_TRUE(daemon.start({"speakers"}));
  Recorder recorder;
  auto capture = source(daemon).start(recorder.deliver());
  ASSERT_TRUE(capture) << capture.error().display();
  auto tone = daemon.play_tone("speakers", 440, 0.5, 1.0);
  ASSERT_TRUE(eventually([&] { return tone_amplitude(recorder.samples(), 440) > 0.4; }));

  // The capture is destroyed first and the recorder stopped after. The tone is still playing, so
  // any delivery after destruction would show up in delivered_after_stop or as extra samples.
  capture->reset();
  recorder.stop();
  const std::size_t kept = recorder.samples().size();
  ASSERT_TRUE(tone.wait_within(std::chrono::seconds(10)));
  EXPECT_FALSE(recorder.delivered_after_stop());
  EXPECT_EQ(recorder.samples().size(), kept);
}

TEST_F(PulseCaptureTest, ServerGoingAwayEndsTheCaptureWithoutHangingItsDestruction) {
  PulseDaemon daemon;
  ASSERT_TRUE(daemon.start({"speakers"}));
  Recorder recorder;
  auto capture = source(daemon).start(recorder.deliver());
  ASSERT_TRUE(capture) << capture.error().display();
  // Waiting until data flows ensures the stream was ready before the server dies.
  ASSERT_TRUE(eventually([&] { return !recorder.samples().empty(); }));

  // Killing the daemon leaves the stream dead; reset must still return and deliver nothing more.
  daemon.kill();
  capture->reset();
  recorder.stop();
  EXPECT_FALSE(recorder.delivered_after_stop());
}

// name labels the case; sinks go to the daemon, with the first as default; source is the requested
// source, empty for the default; reason is the text expected after "audio device unavailable: ".
struct RefusalCase {
  const char* name;
  std::vector<std::string> sinks;
  std::string source;
  std::string reason;
};

// Gives gtest the case name to print instead of the raw bytes of the struct.
void PrintTo(const RefusalCase& refusal, std::ostream* out) {
  *out << refusal.name;
}

class PulseCaptureRefusalTest : public PulseCaptureTest,
                                public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PulseCaptureRefusalTest, StartFailsWithTheReason) {
  const RefusalCase& refusal = GetParam();
  PulseDaemon daemon;
  ASSERT_TRUE(daemon.start(refusal.sinks));
  Recorder recorder;
  auto capture = source(daemon, refusal.source).start(recorder.deliver());
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().kind(), KivoError::Kind::kIo);
  EXPECT_EQ(capture.error().text(), "audio device unavailable: " + refusal.reason);
  // A refused start delivers no blocks.
  EXPECT_TRUE(recorder.formats().empty());
}

// Each case reaches one refusal in find_source: no default sink, a default sink that is the peer
// sink, and a named source the server lacks.
INSTANTIATE_TEST_SUITE_P(
    Devices, PulseCaptureRefusalTest,
    ::testing::Values(
        RefusalCase{"NoSink", {}, "", "the PulseAudio server has no default sink"},
        // Recording the sink the peer's audio plays into would send the
        // peer its own audio.
        RefusalCase{"DefaultIsThePeerAudioSink",
                    {kPeerAudioSinkName},
                    "",
                    "the default sink is kivo_peer_audio, the sink that plays the peer's audio"},
        RefusalCase{"NoSuchSource", {"speakers"}, "mic.monitor", "no source named mic.monitor"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(PulseCaptureServerTest, NoServerIsAClearError) {
  kivo::testing::TempDir dir;
  PulseSystemAudioSource::Options options;
  options.server = "unix:" + (dir / "native").string();
  Recorder recorder;
  auto capture = PulseSystemAudioSource(options).start(recorder.deliver());
  ASSERT_FALSE(capture);
  // A refused connection is reported with the io_kind kNotFound.
  EXPECT_EQ(capture.error().io_kind(), IoKind::kNotFound);
  EXPECT_EQ(capture.error().text(),
            "audio device unavailable: cannot connect to the PulseAudio server: Connection "
            "refused");
}

// A socket that takes connections and never answers: start() gives up at
// its time limit instead of waiting for ever.
TEST(PulseCaptureServerTest, ServerThatNeverAnswersTimesOut) {
  kivo::testing::TempDir dir;
  const std::string path = (dir / "native").string();
  // The listener queues connections in its backlog, but nothing ever reads or writes, so the
  // client's handshake never gets an answer.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  PulseSystemAudioSource::Options options;
  options.server = "unix:" + path;
  // The 200 ms limit keeps the test short.
  options.timeout = std::chrono::milliseconds(200);
  Recorder recorder;
  auto capture = PulseSystemAudioSource(options).start(recorder.deliver());
  ::close(listener);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().io_kind(), IoKind::kTimedOut);
  EXPECT_EQ(capture.error().text(),
            "audio device unavailable: the PulseAudio server did not answer in time "
            "(connecting)");
}

}  // namespace
}  // namespace kivo::pulse
