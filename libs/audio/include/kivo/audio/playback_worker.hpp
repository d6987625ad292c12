// PlaybackWorker: the worker behind AudioPlaybackEngine. It takes commands
// and the peer's packets, keeps them in the jitter buffer, and on a fixed
// 20 ms schedule decodes one frame (or conceals a lost one) into the sample
// ring, from which the output device pulls.
//
// Threads. step() is one pass of the loop on the injected clock, for tests;
// run() passes until Shutdown, or until the command channel is closed and
// drained. AudioPlaybackEngine runs it on "kivo-audio-playback". The worker
// alone touches the jitter buffer, the decoder and the output; health() may
// be read from any thread.
//
// A pass: when the tick is due, play out one frame. Otherwise wait for a
// command at most until the tick and at most 5 ms, handle it and up to 16
// more already waiting, then admit up to 32 packets, stopping when the tick
// falls due.
//
// Latency. Ticks are 20 ms apart on a fixed schedule, so a worker a little
// late catches up; one more than kPlaybackMaxLateness late (a stall) starts
// the schedule again from now instead of playing the missed ticks in a
// burst, which would only add their length to the latency. What a stall or a
// clock running apart leaves waiting is trimmed where it waits: in the
// jitter buffer (jitter_buffer.hpp) and in the ring (sample_ring.hpp).
//
// Full reset (disable, ResetAll, a matching ResetRoute, an output or decoder
// that fails, shutdown): no route, jitter buffer emptied, decoder state
// reset, ring emptied, output stopped and released.
//
// Loss. A missing packet and an empty one (the sender's mark of a lost
// packet) are concealed by the decoder as one 960-sample frame; so is a
// packet that fails to decode, after TRACE "dropping bad opus audio packet"
// (error). Every tick thus plays exactly one frame once play-out has started.
//
// Log lines (target "kivo_audio"): WARN "failed to start audio playback
// queue" (error); WARN "failed to create opus decoder" (error); TRACE
// "dropping bad opus audio packet" (error). The two WARNs are also kept as
// the last failure in health().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kivo/audio/audio_sink.hpp"
#include "kivo/audio/jitter_buffer.hpp"
#include "kivo/audio/opus_decoder.hpp"
#include "kivo/audio/playback_ingress.hpp"
#include "kivo/audio/sample_ring.hpp"
#include "kivo/core/clock.hpp"

namespace kivo::audio {

inline constexpr std::chrono::milliseconds kPlaybackTick{20};
inline constexpr std::chrono::milliseconds kPlaybackMaxWait{5};
inline constexpr std::chrono::milliseconds kPlaybackMaxLateness{60};
inline constexpr std::size_t kPlaybackExtraCommands = 16;
inline constexpr std::size_t kPlaybackIngressPerPass = 32;

// Counts since the worker started.
struct PlaybackStats {
  std::uint64_t ticks = 0;
  std::uint64_t frames_decoded = 0;
  std::uint64_t frames_concealed = 0;  // missing, empty and undecodable packets
  std::uint64_t bad_packets = 0;       // packets that failed to decode
  std::uint64_t frames_dropped = 0;    // the ring had no room
  std::uint64_t late_packets = 0;
  std::uint64_t evicted_packets = 0;
  std::uint64_t trimmed_packets = 0;   // skipped to bound the jitter buffer's latency
  std::uint64_t restarts = 0;          // jumps and miss limits
  std::uint64_t schedule_resyncs = 0;  // stalls the schedule was restarted after
  std::uint64_t ring_trimmed_samples = 0;
  std::uint64_t ring_silence_samples = 0;  // what the device got as silence
  std::size_t buffered_packets = 0;
  std::size_t ring_unread = 0;
  friend bool operator==(const PlaybackStats&, const PlaybackStats&) = default;
};

struct PlaybackFailure {
  std::string error;
  std::uint64_t observed_unix_ms = 0;
};

struct PlaybackHealth {
  std::optional<PlaybackRoute> route;
  bool output_running = false;
  std::optional<PlaybackFailure> last_failure;
  PlaybackStats stats;
};

class PlaybackWorker {
 public:
  PlaybackWorker(std::shared_ptr<const Clock> clock,
                 std::shared_ptr<PlaybackCommandChannel> commands,
                 std::shared_ptr<PlaybackIngress> ingress, std::shared_ptr<AudioSink> sink,
                 AudioDecoderFactory decoders = opus_decoder_factory());
  // Stops the output.
  ~PlaybackWorker();
  PlaybackWorker(const PlaybackWorker&) = delete;
  PlaybackWorker& operator=(const PlaybackWorker&) = delete;

  // One pass; false when the worker has ended (after a full reset).
  bool step();
  void run();

  PlaybackHealth health() const;
  // The ring, for tests that look at what waits in it.
  const SampleRing& ring() const { return *ring_; }

 private:
  struct Output;
  struct FillCounters;

  bool handle(const PlaybackCommand& command);
  void set_enabled(const command::SetEnabled& command);
  void admit(IngressItem item);
  void play_out();
  void write_frame(std::span<const std::int16_t> samples);
  void flush();
  void full_reset();
  void fail(const char* message, const std::string& error);
  void publish();

  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<PlaybackCommandChannel> commands_;
  const std::shared_ptr<PlaybackIngress> ingress_;
  const std::shared_ptr<AudioSink> sink_;
  const AudioDecoderFactory decoders_;

  std::optional<PlaybackRoute> route_;
  JitterBuffer jitter_;
  std::unique_ptr<AudioFrameDecoder> decoder_;
  std::shared_ptr<SampleRing> ring_ = std::make_shared<SampleRing>();
  std::shared_ptr<Output> output_;
  std::shared_ptr<FillCounters> fill_counters_;
  Clock::time_point due_;
  PlaybackStats stats_;
  bool ended_ = false;

  mutable std::mutex health_mutex_;
  PlaybackHealth health_;
};

}  // namespace kivo::audio
