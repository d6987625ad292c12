// DesktopAudio: the audio feature of a desktop that has a loudspeaker, an
// audio::AudioPlaybackEngine playing into the desktop's AudioSink.
//
// The engine's worker ("kivo-audio-playback") is started with the feature
// and stopped when it goes (or at shutdown). A worker that cannot be started
// leaves the feature answering "audio worker stopped" and the failure in
// last_failure(). Failures of the worker (an output that cannot start, a
// decoder that cannot be made) are only logged by the engine; they are read
// back from its health for the status report.
#pragma once

#include <memory>
#include <optional>

#include "audio/audio_feature.hpp"
#include "kivo/audio/audio_playback_engine.hpp"
#include "kivo/audio/audio_sink.hpp"
#include "kivo/core/clock.hpp"

namespace kivo::agent {

// The "domain" of playback failures in the status report.
inline constexpr std::string_view kPlaybackFailureDomain = "audio_playback";

class DesktopAudio final : public AudioFeature {
 public:
  DesktopAudio(std::shared_ptr<audio::AudioSink> sink, std::shared_ptr<const Clock> clock);
  ~DesktopAudio() override;

  Result<protocol::AgentMessage> configure(AgentState& state,
                                           const protocol::AudioConfigure& command,
                                           const std::optional<PlaybackRoute>& route) override;
  Result<void> enable_playback(const PlaybackRoute& route) override;
  void reset_route(const std::string& peer_id, std::uint64_t generation) override;
  void shut_down(AgentState& state) override;
  void play_packet(const PlaybackRoute& route, std::uint32_t sequence,
                   std::vector<std::uint8_t> opus) override;
  std::optional<protocol::CaptureErrorRecord> last_failure() const override;

  // The engine's view, for tests.
  std::optional<audio::PlaybackHealth> health() const;

 private:
  Result<void> set_enabled(std::optional<PlaybackRoute> route, bool enabled);

  std::unique_ptr<audio::AudioPlaybackEngine> engine_;
  // Why there is no engine.
  std::optional<protocol::CaptureErrorRecord> start_failure_;
};

}  // namespace kivo::agent
