// The real kivo-agent with a PulseAudio server of the test's own (a null
// sink "speakers" as the default sink): a tone played into the default sink
// arrives as audio media frames whose Opus packets decode to that tone, and
// nothing arrives while audio is off; the peer's audio sent as playback
// frames is heard on the agent's own playback sink (recorded from its monitor
// with parec) and is not captured back.
// Without a server, audio fails with a clear error and the agent runs on.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "agent_session.hpp"
#include "kivo/audio/audio_packet.hpp"
#include "kivo/audio/opus_decoder.hpp"
#include "kivo/audio/opus_encoder.hpp"
#include "kivo/audio/pcm_accumulator.hpp"
#include "kivo/pulse/testing/pulse_daemon.hpp"
#include "kivo/testing/eventually.hpp"
#include "kivo/testing/executables.hpp"
#include "kivo/testing/xvfb_server.hpp"
#include "screen_painter.hpp"

namespace kivo::agent::e2e {
namespace {

using namespace std::chrono_literals;
using protocol::MediaFrame;
using ::testing::HasSubstr;

constexpr std::uint64_t kRoute = 4;
constexpr auto kWait = kAgentPatience;

// The agent on a private X display and the sound server `pulse_server()`
// names; a host route kRoute with a connection.
class AudioE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivo::testing::XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    if (!pulse::testing::PulseDaemon::available()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(xvfb_.start()) << xvfb_.last_error();
    if (with_server_) {
      ASSERT_TRUE(pulse_.start({"speakers"}));
    }
    start_agent(with_server_
                    ? "PULSE_SERVER=" + pulse_.server()
                    : "PULSE_SERVER=unix:" + (pulse_.dir().path() / "nobody-here").string());
  }

  void start_agent(const std::string& pulse_server) {
    ASSERT_EQ(
        session_.start({.display = xvfb_.display_name(),
                        .environment = {pulse_server},
                        .on_media_frame = [this](const MediaFrame& frame) { on_media(frame); },
                        .on_document = {}}),
        "");
    protocol::RouteWire host{.route_id = kRoute,
                             .peer_id = "peer",
                             .connection_generation = 3,
                             .role = "host",
                             .session_id = "session",
                             .attempt_id = std::nullopt,
                             .clipboard_desired = false,
                             .audio_desired = false};
    ASSERT_TRUE(session_.command(protocol::ReplaceRoutes{1, {host}}));
  }

  void TearDown() override {
    if (session_.running()) {
      EXPECT_EQ(session_.quit(), 0) << session_.agent().standard_error();
      EXPECT_TRUE(session_.service().violations().empty());
    }
  }

  void on_media(const MediaFrame& frame) {
    std::lock_guard guard(mutex_);
    if (const auto* audio = std::get_if<MediaFrame::Audio>(&frame.value)) audio_.push_back(*audio);
    if (std::holds_alternative<MediaFrame::Video>(frame.value)) ++video_frames_;
    arrived_.notify_all();
  }

  // The reply's raw text; empty when none came.
  std::string command(protocol::ServiceToAgent message) {
    auto reply = session_.command(std::move(message));
    EXPECT_TRUE(reply);
    return reply ? reply->raw : std::string();
  }

  std::uint64_t start_capture() {
    protocol::CaptureConfig config;
    config.width = 640;
    config.height = 480;
    config.fps = 30;
    config.bitrate_kbps = 2000;
    EXPECT_THAT(command(protocol::StartCapture{config}), HasSubstr(R"("running":true)"));
    return session_.service().capture_epoch();
  }

  std::size_t audio_count() {
    std::lock_guard guard(mutex_);
    return audio_.size();
  }

  // Waits until `count` more video frames came: time passing, as the agent
  // sees it, without a clock of the test's own (the screen must change).
  bool await_video_frames(std::size_t count) {
    std::unique_lock lock(mutex_);
    const std::size_t target = video_frames_ + count;
    return arrived_.wait_for(lock, kWait, [&] { return video_frames_ >= target; });
  }

  // The audio frames from index `from` on, decoded in order; waits until
  // `done` says the decoded samples are enough. The frames are checked on
  // the way: one capture epoch, frame numbers and packet numbers that go
  // up by one, and the packet's own number in the frame.
  std::vector<float> decoded_audio(std::size_t from,
                                   const std::function<bool(const std::vector<float>&)>& done) {
    auto decoder = audio::OpusDecoder::create();
    EXPECT_TRUE(decoder);
    std::vector<float> samples;
    std::size_t next = from;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::unique_lock lock(mutex_);
    while (!done(samples)) {
      if (next == audio_.size()) {
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) break;
        continue;
      }
      const MediaFrame::Audio frame = audio_[next];
      if (next > from) {
        EXPECT_EQ(frame.sequence, audio_[next - 1].sequence + 1);
        EXPECT_EQ(frame.packet_sequence, audio_[next - 1].packet_sequence + 1);
      }
      EXPECT_EQ(frame.stream_epoch, frame.capture_epoch);
      ++next;
      auto packet = audio::parse_audio_packet(frame.data);
      EXPECT_TRUE(packet);
      if (!packet) continue;
      EXPECT_EQ(packet->sequence, frame.packet_sequence);
      auto pcm = (*decoder)->decode(packet->opus);
      EXPECT_TRUE(pcm);
      if (!pcm) continue;
      for (const std::int16_t sample : *pcm) samples.push_back(static_cast<float>(sample) / 32767);
    }
    return samples;
  }

  // The peer's audio: `seconds` of a tone as Opus packets in playback
  // frames of the route, paced as a peer sends them.
  void send_peer_tone(double frequency, double seconds, std::uint32_t first_sequence) {
    auto encoder = audio::OpusEncoder::create();
    ASSERT_TRUE(encoder);
    const auto frames = static_cast<std::size_t>(seconds * 50);
    std::vector<std::int16_t> pcm(audio::kFrameSamples);
    auto next_due = std::chrono::steady_clock::now();
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(f * pcm.size() + i) / 48000.0;
        pcm[i] = static_cast<std::int16_t>(
            std::lround(16000 * std::sin(2 * std::numbers::pi * frequency * t)));
      }
      auto opus = (*encoder)->encode(pcm);
      ASSERT_TRUE(opus);
      const auto sequence = static_cast<std::uint32_t>(first_sequence + f);
      auto packet = audio::encode_audio_packet(sequence, *opus);
      ASSERT_TRUE(packet);
      ASSERT_TRUE(session_.service().write_media_frame(
          MediaFrame{MediaFrame::Playback{.route_id = kRoute, .sequence = 0, .data = *packet}},
          kWait));
      next_due += 20ms;
      std::this_thread::sleep_until(next_due);
    }
  }

  bool with_server_ = true;
  kivo::testing::XvfbServer xvfb_;
  pulse::testing::PulseDaemon pulse_;
  AgentSession session_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<MediaFrame::Audio> audio_;
  std::size_t video_frames_ = 0;
};

TEST_F(AudioE2eTest, AToneInTheDefaultSinkArrivesAsAudioFramesOnlyWhileAudioIsOn) {
  ScreenPainter painter(xvfb_.display_name());
  const std::uint64_t epoch = start_capture();
  auto tone = pulse_.play_tone("speakers", 1000, 0.5, 30);

  // Off: a second of capture and not one audio frame.
  ASSERT_TRUE(await_video_frames(30));
  EXPECT_EQ(audio_count(), 0u);

  EXPECT_THAT(command(protocol::SetAudioEnabled{true}), HasSubstr(R"("type":"status")"));
  const auto samples = decoded_audio(0, [](const std::vector<float>& decoded) {
    return pulse::testing::tone_amplitude(decoded, 1000) > 0.3;
  });
  EXPECT_GT(pulse::testing::tone_amplitude(samples, 1000), 0.3);
  EXPECT_LT(pulse::testing::tone_amplitude(samples, 1500), 0.05);
  {
    std::lock_guard guard(mutex_);
    ASSERT_FALSE(audio_.empty());
    EXPECT_EQ(audio_.front().capture_epoch, epoch);
    EXPECT_EQ(audio_.front().sequence, 0u);
    EXPECT_EQ(audio_.front().packet_sequence, 0u);
    EXPECT_EQ(audio_.front().agent_generation, session_.service().generation());
  }

  // Off again: what was already on its way may still come, then nothing.
  EXPECT_THAT(command(protocol::SetAudioEnabled{false}), HasSubstr(R"("type":"status")"));
  ASSERT_TRUE(await_video_frames(15));
  const std::size_t settled = audio_count();
  ASSERT_TRUE(await_video_frames(30));
  EXPECT_EQ(audio_count(), settled);
}

TEST_F(AudioE2eTest, ThePeersAudioIsHeardOnThePlaybackSinkAndNotCapturedBack) {
  start_capture();
  EXPECT_THAT(command(protocol::SetAudioEnabled{true}), HasSubstr(R"("type":"status")"));
  EXPECT_THAT(command(protocol::AudioConfigure{.route_id = kRoute, .revision = 2, .enabled = true}),
              HasSubstr(R"("payload":{"enabled":true,"revision":2,"peer":"peer",)"
                        R"("connectionGeneration":3})"));

  // parec records the monitor of the agent's own sink. The sink is there
  // once playback has started: a recorder that ends at once (no such device
  // yet) is started again until one records.
  const std::string recording = (pulse_.dir() / "heard.raw").string();
  const std::vector<std::string> environment{"PATH=/usr/local/bin:/usr/bin:/bin",
                                             "HOME=" + pulse_.dir().path().string()};
  pulse::testing::Child parec;
  const auto recorded = [&] {
    std::ifstream in(recording, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) {
      std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    }
    return samples;
  };
  ASSERT_TRUE(kivo::testing::eventually([&] {
    if (!parec.running()) {
      parec = pulse::testing::Child(
          {kivo::testing::find_executable("parec"), "--server=" + pulse_.server(),
           "--device=kivo_peer_audio.monitor", "--format=float32le", "--rate=48000", "--channels=1",
           "--raw", "--latency-msec=20", recording},
          environment);
    }
    return parec.running() && !recorded().empty();
  }));

  const std::size_t captured_from = audio_count();
  send_peer_tone(440, 2.0, 1000);
  EXPECT_TRUE(kivo::testing::eventually(
      [&] { return pulse::testing::tone_amplitude(recorded(), 440) > 0.2; }));
  parec.terminate();

  // The capture went on all the while, and heard none of it.
  const auto captured = decoded_audio(
      captured_from, [](const std::vector<float>& decoded) { return decoded.size() >= 48000 * 2; });
  ASSERT_GE(captured.size(), 48000u * 2);
  EXPECT_LT(pulse::testing::tone_amplitude(captured, 440), 0.01);
}

class NoSoundServerE2eTest : public AudioE2eTest {
 protected:
  NoSoundServerE2eTest() { with_server_ = false; }
};

TEST_F(NoSoundServerE2eTest, AudioFailsClearlyAndTheAgentRunsOn) {
  start_capture();
  EXPECT_THAT(command(protocol::SetAudioEnabled{true}), HasSubstr("audio device unavailable"));
  EXPECT_THAT(command(protocol::AudioConfigure{.route_id = kRoute, .revision = 1, .enabled = true}),
              HasSubstr(R"("type":"audio_result")"));
  EXPECT_TRUE(kivo::testing::eventually(
      [&] {
        auto status = session_.query_status();
        if (!status || !status->diagnostics || !status->diagnostics->last_media_error) return false;
        const auto& failure = *status->diagnostics->last_media_error;
        return failure.domain == "audio_playback" && failure.detail &&
               failure.detail->find("audio device unavailable") != std::string::npos;
      },
      10s));
  auto status = session_.query_status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->status.running);
}

}  // namespace
}  // namespace kivo::agent::e2e
