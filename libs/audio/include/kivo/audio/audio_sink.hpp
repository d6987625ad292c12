// AudioSink: the port through which the peer's audio reaches a loudspeaker:
// 48 kHz, signed 16-bit mono. The PulseAudio backend plays into a sink of
// its own, so that what is played is never captured back as system audio;
// tests use FakeAudioSink (kivo_audio_testing).
//
// Threads: open() is called from the playback worker only. The device pulls:
// `fill` runs on a thread the backend owns, one call at a time, and must
// fill the whole span it is given. `fill` never blocks, locks or allocates
// (it is SampleRing::fill behind a stopped flag), so the backend may call
// it from a real-time context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "kivo/core/result.hpp"

namespace kivo::audio {

// A running output. Destroying it stops the device: once the destructor has
// returned, `fill` is never called again.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
};

class AudioSink {
 public:
  using Fill = std::function<void(std::span<std::int16_t>)>;

  virtual ~AudioSink() = default;

  // Starts an output that pulls its samples through `fill`. With no device,
  // or a server that cannot be reached, fails with an error whose text says
  // so (logged, and kept as the playback's last failure), never by crashing.
  virtual Result<std::unique_ptr<AudioOutput>> open(Fill fill) = 0;
};

}  // namespace kivo::audio
