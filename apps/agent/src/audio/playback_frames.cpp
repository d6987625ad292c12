/*
 * Checks one playback frame in order (route, then the route's audio authorisation, then the packet
 * inside) and hands its Opus bytes to the audio feature. The first step that fails returns its
 * error unchanged. receive_playback_frame logs that error at trace level and drops the frame, so
 * one bad frame never stops the reader.
 */
#include "audio/playback_frames.hpp"

#include <utility>
#include <vector>

#include "kivo/audio/audio_packet.hpp"
#include "kivo/core/log.hpp"
#include "runtime/agent_state.hpp"

namespace kivo::agent {

Result<void> play_playback_frame(AgentState& state, const protocol::MediaFrame::Playback& frame) {
  auto route = state.routes.resolve_route(frame.route_id);
  if (!route) return fail(std::move(route).error());
  auto playback = audio_authorisation(*route);
  if (!playback) return fail(std::move(playback).error());
  auto packet = audio::parse_playback_payload(frame.sequence, frame.data);
  if (!packet) return fail(std::move(packet).error());
  // The Opus bytes are copied into a new vector because play_packet takes its buffer by value.
  state.features.audio->play_packet(
      *playback, packet->sequence,
      std::vector<std::uint8_t>(packet->opus.begin(), packet->opus.end()));
  return ok();
}

void StatePlaybackFrames::receive_playback_frame(protocol::MediaFrame::Playback frame) {
  std::lock_guard lock(shared_.mutex);
  if (auto played = play_playback_frame(shared_.state, frame); !played) {
    KIVO_TRACE("kivo_audio", "rejected playback media frame", log::field("error", played.error()),
               log::field("route_id", frame.route_id));
  }
}

}  // namespace kivo::agent
