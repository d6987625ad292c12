// AudioPlaybackEngine: plays the peer's audio, one route at a time. Owned by
// the agent's state; every method may be called from any thread.
//
// Packets go through the ingress queue (push_packet never waits and never
// fails: at most 128 wait, the oldest is dropped first), commands through a
// channel of 64 (a sender waits while it is full). The worker thread
// "kivo-audio-playback" runs a PlaybackWorker (playback_worker.hpp), which
// does the work and logs its failures; a caller only learns whether the
// worker took the command. Packets of any route but the one enabled are
// dropped by the worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo/audio/audio_sink.hpp"
#include "kivo/audio/playback_ingress.hpp"
#include "kivo/audio/playback_worker.hpp"
#include "kivo/core/threads.hpp"

namespace kivo::audio {

class AudioPlaybackEngine {
 public:
  // Starts the worker thread; Io when it cannot be started.
  static Result<std::unique_ptr<AudioPlaybackEngine>> start(
      std::shared_ptr<AudioSink> sink, std::shared_ptr<const Clock> clock = Clock::system(),
      AudioDecoderFactory decoders = opus_decoder_factory());
  // Sends Shutdown and joins the worker, which stops the output.
  ~AudioPlaybackEngine();
  AudioPlaybackEngine(const AudioPlaybackEngine&) = delete;
  AudioPlaybackEngine& operator=(const AudioPlaybackEngine&) = delete;

  // `packet` is the Opus packet (possibly empty: a lost one).
  void push_packet(PlaybackRoute route, std::uint32_t sequence, std::vector<std::uint8_t> packet);

  // "audio worker stopped" (kWorkerStopped) once the worker has ended.
  AudioResult<void> set_enabled(std::optional<PlaybackRoute> route, bool enabled);
  AudioResult<void> reset_route(std::string peer_id,
                                std::optional<std::uint64_t> connection_generation);
  AudioResult<void> reset_all();

  // The route playing, whether the output runs, the last output or decoder
  // failure (for the status report) and the counters.
  PlaybackHealth health() const;

 private:
  AudioPlaybackEngine(std::shared_ptr<PlaybackCommandChannel> commands,
                      std::shared_ptr<PlaybackIngress> ingress,
                      std::shared_ptr<PlaybackWorker> worker);
  AudioResult<void> send(PlaybackCommand command);

  std::shared_ptr<PlaybackCommandChannel> commands_;
  std::shared_ptr<PlaybackIngress> ingress_;
  std::shared_ptr<PlaybackWorker> worker_;
  OwnedThread thread_;
};

}  // namespace kivo::audio
