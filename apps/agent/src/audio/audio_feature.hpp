// AudioFeature: playback of the peers' audio ("audio_configure", the route
// table's audio wishes, the playback frames of the media socket). System
// audio capture belongs to the capture pipeline.
//
// Every method runs with the AgentState lock held. The base class is the
// unbuilt feature: NotImplemented "audio", nothing playing, packets dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo/core/result.hpp"
#include "kivo/protocol/agent_message.hpp"
#include "kivo/protocol/capture_status.hpp"
#include "kivo/protocol/service_message.hpp"
#include "routes/routes.hpp"

namespace kivo::agent {

struct AgentState;

class AudioFeature {
 public:
  virtual ~AudioFeature() = default;

  // After the route check; `route` is the authorisation when enabling.
  virtual Result<protocol::AgentMessage> configure(AgentState&, const protocol::AudioConfigure&,
                                                   const std::optional<PlaybackRoute>& /*route*/) {
    return unbuilt();
  }
  // Turns playback on for a route that wants audio, after a replacement of
  // the route table.
  virtual Result<void> enable_playback(const PlaybackRoute&) { return unbuilt(); }
  // Route clean-up: stops the route's playback.
  virtual void reset_route(const std::string& /*peer_id*/, std::uint64_t /*generation*/) {}
  // Shutdown: resets playback.
  virtual void shut_down(AgentState&) {}
  // One checked packet of a playback frame (`opus` may be empty: a lost
  // one); never waits.
  virtual void play_packet(const PlaybackRoute& /*route*/, std::uint32_t /*sequence*/,
                           std::vector<std::uint8_t> /*opus*/) {}
  // The playback's last failure (its output device, its decoder), for the
  // status report.
  virtual std::optional<protocol::CaptureErrorRecord> last_failure() const { return std::nullopt; }

 private:
  static Unexpected<KivoError> unbuilt() { return fail(KivoError::not_implemented("audio")); }
};

}  // namespace kivo::agent
