#include "audio/desktop_audio.hpp"

#include <utility>

#include "kivo/core/json_value.hpp"
#include "kivo/core/log.hpp"
#include "runtime/agent_state.hpp"

namespace kivo::agent {
namespace {

constexpr std::string_view kTarget = "kivo_audio";

json::Value audio_result_payload(const protocol::AudioConfigure& command, const RouteWire& route) {
  return json::Object{{"enabled", command.enabled},
                      {"revision", command.revision},
                      {"peer", route.peer_id},
                      {"connectionGeneration", route.connection_generation}};
}

}  // namespace

DesktopAudio::DesktopAudio(std::shared_ptr<audio::AudioSink> sink,
                           std::shared_ptr<const Clock> clock) {
  auto engine = audio::AudioPlaybackEngine::start(std::move(sink),
                                                  clock ? std::move(clock) : Clock::system());
  if (engine) {
    engine_ = std::move(*engine);
    return;
  }
  KIVO_WARN(kTarget, "failed to start audio playback worker", log::field("error", engine.error()));
  start_failure_ = protocol::CaptureErrorRecord{.domain = std::string(kPlaybackFailureDomain),
                                                .code = 0,
                                                .detail = engine.error().display(),
                                                .observed_unix_ms = unix_ms_now()};
}

DesktopAudio::~DesktopAudio() = default;

Result<void> DesktopAudio::set_enabled(std::optional<PlaybackRoute> route, bool enabled) {
  if (!engine_) return fail(audio::AudioError::worker_stopped().to_kivo_error());
  auto sent = engine_->set_enabled(std::move(route), enabled);
  if (!sent) return fail(sent.error().to_kivo_error());
  return ok();
}

Result<protocol::AgentMessage> DesktopAudio::configure(AgentState& state,
                                                       const protocol::AudioConfigure& command,
                                                       const std::optional<PlaybackRoute>& route) {
  auto wire = state.routes.resolve_route(command.route_id);
  if (!wire) return fail(std::move(wire).error());
  if (command.enabled) {
    if (!route) return fail(KivoError::permission_denied(std::string(kAudioRouteRefusal)));
    KIVO_TRY(set_enabled(*route, true));
  } else {
    KIVO_TRY(set_enabled(std::nullopt, false));
  }
  return protocol::AgentMessage(protocol::agent_msg::AudioResult{
      .route_id = command.route_id, .payload = audio_result_payload(command, *wire)});
}

Result<void> DesktopAudio::enable_playback(const PlaybackRoute& route) {
  return set_enabled(route, true);
}

void DesktopAudio::reset_route(const std::string& peer_id, std::uint64_t generation) {
  if (!engine_) return;
  if (auto reset = engine_->reset_route(peer_id, generation); !reset) {
    KIVO_WARN(kTarget, "failed to reset audio playback route", log::field("error", reset.error()));
  }
}

void DesktopAudio::shut_down(AgentState&) {
  if (!engine_) return;
  if (auto reset = engine_->reset_all(); !reset) {
    KIVO_WARN(kTarget, "failed to reset audio playback", log::field("error", reset.error()));
  }
}

void DesktopAudio::play_packet(const PlaybackRoute& route, std::uint32_t sequence,
                               std::vector<std::uint8_t> opus) {
  if (engine_) engine_->push_packet(route, sequence, std::move(opus));
}

std::optional<protocol::CaptureErrorRecord> DesktopAudio::last_failure() const {
  if (!engine_) return start_failure_;
  const audio::PlaybackHealth health = engine_->health();
  if (!health.last_failure) return std::nullopt;
  return protocol::CaptureErrorRecord{.domain = std::string(kPlaybackFailureDomain),
                                      .code = 0,
                                      .detail = health.last_failure->error,
                                      .observed_unix_ms = health.last_failure->observed_unix_ms};
}

std::optional<audio::PlaybackHealth> DesktopAudio::health() const {
  if (!engine_) return std::nullopt;
  return engine_->health();
}

}  // namespace kivo::agent
