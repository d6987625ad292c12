// The agent's side of playback: a playback frame is checked (route, audio
// authorisation, packet) before its packet reaches the audio feature, and
// DesktopAudio turns "audio_configure" and the route clean-up into engine
// commands whose failures reach the status report.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "audio/desktop_audio.hpp"
#include "audio/playback_frames.hpp"
#include "commands/status_report.hpp"
#include "kivo/audio/audio_packet.hpp"
#include "kivo/audio/testing/fake_audio_sink.hpp"
#include "kivo/core/json_write.hpp"
#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/testing/eventually.hpp"
#include "runtime/agent_state.hpp"

namespace kivo::agent {
namespace {

using namespace std::chrono_literals;
using kivo::testing::eventually;

// A controller route for peer-{id} in session "session"; generation 0 stands for a route with no
// connection.
RouteWire route(std::uint64_t id, std::uint64_t generation) {
  RouteWire r;
  r.route_id = id;
  r.peer_id = fmt::format("peer-{}", id);
  r.session_id = "session";
  r.connection_generation = generation;
  r.role = "controller";
  return r;
}

// Stands in for the audio feature and keeps every packet it is handed, with its route and chosen
// sequence.
class RecordingAudio final : public AudioFeature {
 public:
  struct Played {
    PlaybackRoute route;
    std::uint32_t sequence;
    std::vector<std::uint8_t> opus;
  };
  void play_packet(const PlaybackRoute& route, std::uint32_t sequence,
                   std::vector<std::uint8_t> opus) override {
    played->push_back({route, sequence, std::move(opus)});
  }
  // Shared so the test keeps reading it after the feature has moved into the AgentState.
  std::shared_ptr<std::vector<Played>> played = std::make_shared<std::vector<Played>>();
};

// Encodes a well-formed packet, marking the test failed if encoding does.
std::vector<std::uint8_t> packet(std::uint32_t sequence, std::vector<std::uint8_t> opus) {
  auto bytes = audio::encode_audio_packet(sequence, opus);
  EXPECT_TRUE(bytes);
  return *bytes;
}

TEST(PlaybackFrames, AFrameReachesTheFeatureOnlyWithARouteItsAuthorisationAndAWholePacket) {
  Features features;
  auto recording = std::make_unique<RecordingAudio>();
  auto played = recording->played;
  features.audio = std::move(recording);
  AgentState state(std::move(features));
  (void)state.routes.replace_routes(1, {route(1, 5), route(2, 0)}, state.features);

  struct Case {
    const char* name;
    protocol::MediaFrame::Playback frame;
    const char* error;  // nullptr: handed on
    // The expected sequence handed on; left at 0 when the frame is refused.
    std::uint32_t sequence = 0;
  };
  // Each refusal comes with its error text and must hand nothing on; the handed cases show the
  // rule for the sequence: a frame number of 40 beats the packet's 7, and a frame number of 0
  // takes the packet's 7.
  const Case cases[] = {
      {"unknown route", {9, 1, packet(1, {1})}, "permission denied: agent.route"},
      {"route without a connection",
       {2, 1, packet(1, {1})},
       "permission denied: audio.authorized_route"},
      {"short packet", {1, 1, {4, 3, 0}}, "invalid message: packet too short"},
      {"wrong type", {1, 1, {5, 3, 0, 0, 0, 0, 0, 0}}, "invalid message: invalid message type: 5"},
      {"declared length off",
       {1, 1, {4, 3, 0, 0, 0, 0, 2, 0, 1}},
       "invalid message: invalid fragment layout"},
      {"frame number wins", {1, 40, packet(7, {1, 2})}, nullptr, 40},
      {"frame number 0 takes the packet's", {1, 0, packet(7, {1, 2})}, nullptr, 7},
      {"an empty packet is a lost one, passed on", {1, 8, packet(8, {})}, nullptr, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so each count covers that case alone.
    played->clear();
    auto handed = play_playback_frame(state, c.frame);
    if (c.error) {
      ASSERT_FALSE(handed);
      EXPECT_EQ(handed.error().display(), c.error);
      EXPECT_TRUE(played->empty());
      continue;
    }
    ASSERT_TRUE(handed) << handed.error().display();
    ASSERT_EQ(played->size(), 1u);
    EXPECT_EQ(played->front().sequence, c.sequence);
    // Every handed case uses route 1, so the feature sees peer-1's identity with generation 5 and
    // no attempt id.
    EXPECT_EQ(played->front().route, (PlaybackRoute{.peer_id = "peer-1",
                                                    .session_id = "session",
                                                    .attempt_id = "",
                                                    .connection_generation = 5}));
    // The opus bytes handed on are the frame's data after its first 8 bytes.
    EXPECT_EQ(played->front().opus,
              std::vector<std::uint8_t>(c.frame.data.begin() + 8, c.frame.data.end()));
  }
}

// DesktopAudio on a fake loudspeaker and a manual clock that the engine's
// worker waits on.
class DesktopAudioTest : public ::testing::Test {
 protected:
  // Routes 1 and 2 both have connections, generations 5 and 6, so either can be enabled.
  DesktopAudioTest() {
    Features features;
    auto audio = std::make_unique<DesktopAudio>(sink_, clock_);
    audio_ = audio.get();
    features.audio = std::move(audio);
    state_ = std::make_unique<AgentState>(std::move(features));
    (void)state_->routes.replace_routes(1, {route(1, 5), route(2, 6)}, state_->features);
  }

  // Enabling resolves the route and its audio authorisation first and passes that identity on;
  // disabling passes none. The revision is fixed at 3, which the answers echo.
  Result<protocol::AgentMessage> configure(std::uint64_t route_id, bool enabled) {
    std::optional<PlaybackRoute> playback;
    if (enabled) {
      auto wire = state_->routes.resolve_route(route_id);
      EXPECT_TRUE(wire);
      auto authorised = audio_authorisation(*wire);
      EXPECT_TRUE(authorised);
      playback = *authorised;
    }
    return audio_->configure(
        *state_, protocol::AudioConfigure{.route_id = route_id, .revision = 3, .enabled = enabled},
        playback);
  }

  // Moves the clock until the worker has done what `condition` waits for.
  template <class Condition>
  bool run_until(Condition condition) {
    // Each poll moves the manual clock 5 ms before checking, so the worker, which waits on that
    // clock, can take its next step.
    return eventually([&] {
      clock_->advance(5ms);
      return condition();
    });
  }

  std::shared_ptr<kivo::testing::ManualClock> clock_ =
      kivo::testing::ManualClock::make(kivo::testing::ManualClock::Waits::kUntilAdvanced);
  // The fake loudspeaker shares the manual clock with the engine.
  std::shared_ptr<audio::testing::FakeAudioSink> sink_ =
      std::make_shared<audio::testing::FakeAudioSink>(clock_);
  std::unique_ptr<AgentState> state_;
  DesktopAudio* audio_ = nullptr;
};

TEST_F(DesktopAudioTest, ConfigureAnswersWithTheRoutesIdentityAndDrivesTheEngine) {
  auto on = configure(1, true);
  ASSERT_TRUE(on) << on.error().display();
  const auto* result = std::get_if<protocol::agent_msg::AudioResult>(&*on);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->route_id, 1u);
  // The answer carries the route's peer and connection generation along with the revision.
  EXPECT_EQ(json::to_string(result->payload),
            R"({"enabled":true,"revision":3,"peer":"peer-1","connectionGeneration":5})");
  // Opening the output happens on the worker, so the test polls for it.
  ASSERT_TRUE(run_until([&] { return sink_->is_open() && audio_->health()->route; }));
  EXPECT_EQ(audio_->health()->route->peer_id, "peer-1");

  // Clean-up of another peer leaves the playback alone; of this one stops it.
  state_->features.reset_audio_route("peer-2", 6);
  state_->features.reset_audio_route("peer-1", 5);
  ASSERT_TRUE(run_until([&] { return !sink_->is_open() && !audio_->health()->route; }));

  // Disabling after the clean-up still answers with route 1's identity.
  auto off = configure(1, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(json::to_string(std::get<protocol::agent_msg::AudioResult>(*off).payload),
            R"({"enabled":false,"revision":3,"peer":"peer-1","connectionGeneration":5})");
}

TEST_F(DesktopAudioTest, AnOutputThatCannotStartIsTheStatusReportsLastMediaError) {
  // Only the next open fails; the re-enable below opens normally.
  sink_->fail_next_open(KivoError::io(IoKind::kOther, "audio device unavailable: no server"));
  ASSERT_TRUE(configure(1, true));
  // The failure is recorded on the worker, so the test polls until it appears.
  ASSERT_TRUE(run_until([&] { return audio_->last_failure().has_value(); }));
  const auto failure = audio_->last_failure();
  EXPECT_EQ(failure->domain, "audio_playback");
  EXPECT_NE(failure->detail->find("audio device unavailable: no server"), std::string::npos);
  // A failed open leaves no playback route in the health view.
  EXPECT_FALSE(audio_->health()->route);

  // The status report takes the feature's last failure as its last media error.
  const auto report = build_status_report(*state_, 1);
  EXPECT_EQ(report.diagnostics->last_media_error, failure);

  // The next enable tries the device again.
  ASSERT_TRUE(configure(1, true));
  EXPECT_TRUE(run_until([&] { return sink_->is_open(); }));
}

TEST_F(DesktopAudioTest, PacketsOfTheEnabledRoutePlayAndAShutDownStopsTheOutput) {
  ASSERT_TRUE(configure(1, true));
  ASSERT_TRUE(run_until([&] { return sink_->is_open(); }));
  // Five frames, sequences 1 to 5, each with an empty opus packet.
  for (std::uint32_t sequence = 0; sequence < 5; ++sequence) {
    ASSERT_TRUE(play_playback_frame(*state_, {1, sequence + 1, packet(sequence + 1, {})}));
  }
  // Empty packets are lost ones: the worker conceals each once play-out starts.
  ASSERT_TRUE(run_until([&] { return audio_->health()->stats.frames_concealed >= 3; }));

  // Shutting down closes the output on the worker, hence the poll.
  audio_->shut_down(*state_);
  EXPECT_TRUE(run_until([&] { return !sink_->is_open(); }));
}

}  // namespace
}  // namespace kivo::agent
