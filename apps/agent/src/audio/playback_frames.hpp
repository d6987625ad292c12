// The playback side of the media socket's reader: each playback frame of the
// peer is checked under the AgentState lock — its route (PermissionDenied
// "agent.route"), the route's audio authorisation ("audio.authorized_route"),
// the audio packet inside ("packet too short", "invalid message type: {}",
// "invalid fragment layout") — and its Opus packet handed to the audio
// feature, numbered by the frame's sequence or, when that is 0, by the
// packet's own. A frame that fails a check is dropped with TRACE "rejected
// playback media frame" (error, target "kivo_audio"); reading goes on.
#pragma once

#include <mutex>

#include "kivo/core/result.hpp"
#include "kivo/protocol/frames.hpp"
#include "sockets/media_reader.hpp"

namespace kivo::agent {

struct AgentState;
struct SharedAgentState;

// The checks and the hand-off of one frame; the caller holds the lock.
Result<void> play_playback_frame(AgentState& state, const protocol::MediaFrame::Playback& frame);

class StatePlaybackFrames final : public PlaybackFrameConsumer {
 public:
  explicit StatePlaybackFrames(SharedAgentState& shared) : shared_(shared) {}
  // On the reader's thread; takes the AgentState lock.
  void receive_playback_frame(protocol::MediaFrame::Playback frame) override;

 private:
  SharedAgentState& shared_;
};

}  // namespace kivo::agent
