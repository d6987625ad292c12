// AudioEncoderWorker: the encoding side of system audio capture. It takes
// raw blocks from the capture callback's queue, converts them to 48 kHz
// mono, cuts 20 ms frames, encodes each with Opus and sends each packet,
// numbered from the agent's audio packet counter, to the capture's audio
// consumer.
//
// Threads. step() is one turn of the loop, for tests; run() turns until the
// capture's running flag clears. The capture pipeline runs it on its thread
// "kivo-capture-audio-encoder", the only consumer of the raw queue and the
// only user of the accumulator and the encoder. The flags and the queue are
// shared with the pipeline's callers and its capture callback.
//
// Enabling. The audio flag is read at the start of every turn, and its
// edges do the work: an enable edge (and a first turn with audio on) empties
// the accumulator and resets the encoder, creating it if there is none yet;
// a disable edge does the same and discards every queued raw block. An
// encoder that cannot be created, or that fails to encode, clears the audio
// flag: audio stays off until the next enable, whose edge tries again, so an
// enable is never followed by silence without a WARN line and a recorded
// failure.
//
// Log lines (target "kivo_audio"): WARN "failed to create opus encoder"
// (error); TRACE "dropping unsupported SCK audio sample" (error); WARN "opus
// audio encode failed; disabling capture audio" (error); WARN "failed to
// packetize opus audio" (error).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kivo/audio/audio_error.hpp"
#include "kivo/audio/opus_encoder.hpp"
#include "kivo/audio/pcm_accumulator.hpp"
#include "kivo/audio/raw_audio.hpp"
#include "kivo/core/channel.hpp"

namespace kivo::audio {

// How long a turn waits for a raw block.
inline constexpr std::chrono::milliseconds kRawAudioWait{50};

// The agent's audio packet counter (one per agent, set to 0 at each capture
// start); the worker takes each packet's number from it.
using AudioPacketSequence = std::shared_ptr<std::atomic<std::uint32_t>>;

using RawAudioChannel = Channel<RawAudio>;

// One audio packet (header and Opus bytes) and the number inside it.
struct EncodedAudio {
  std::uint32_t sequence = 0;
  std::vector<std::uint8_t> packet;
  friend bool operator==(const EncodedAudio&, const EncodedAudio&) = default;
};

// What the worker shares with the capture pipeline.
struct AudioEncoderLinks {
  // The capture run's flag: the worker ends when it clears, and clears it
  // when the audio consumer is gone.
  std::shared_ptr<std::atomic<bool>> running;
  // Set and cleared by the pipeline's audio switch; cleared here after an
  // encoder failure.
  std::shared_ptr<std::atomic<bool>> audio_enabled;
  // Filled by the capture callback: kRawAudioQueueLimit, drop-oldest.
  std::shared_ptr<RawAudioChannel> raw;
  // The pipeline's audio sequence cell as it is now; null drops the block.
  std::function<AudioPacketSequence()> sequence;
  // Hands one packet to the audio consumer; false when it is gone.
  std::function<bool(EncodedAudio)> send;
  // Optional: told of every encoder failure, for the status report.
  std::function<void(const AudioError&)> record_failure;
};

class AudioEncoderWorker {
 public:
  explicit AudioEncoderWorker(AudioEncoderLinks links,
                              AudioEncoderFactory factory = opus_encoder_factory());
  AudioEncoderWorker(const AudioEncoderWorker&) = delete;
  AudioEncoderWorker& operator=(const AudioEncoderWorker&) = delete;

  // One turn; waits up to kRawAudioWait (on the raw queue's clock) for a
  // block. false when the worker is to end: the running flag is clear, or
  // the consumer is gone (and the flag has been cleared).
  bool step();
  // Turns until step() says to end.
  void run();

 private:
  enum class Audio : std::uint8_t { kUnknown, kOn, kOff };

  void enter_on();
  void enter_off();
  void disable_after(const char* message, const AudioError& error);
  bool encode_block(const RawAudio& block, std::atomic<std::uint32_t>& sequence);

  AudioEncoderLinks links_;
  AudioEncoderFactory factory_;
  std::unique_ptr<AudioFrameEncoder> encoder_;
  PcmAccumulator accumulator_;
  Audio audio_ = Audio::kUnknown;
};

}  // namespace kivo::audio
