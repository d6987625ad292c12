// SystemAudioSource: the port through which the platform hands over what the
// machine is playing, for capture. The PulseAudio backend records the
// monitor of the default sink (32-bit float at 48 kHz); tests use
// FakeSystemAudioSource (kivo_audio_testing).
//
// Threads: start() may be called from any thread, one capture at a time.
// Blocks reach `deliver` on a thread the backend owns, one call at a time and
// in order; `deliver` must not block (the capture callback copies the block
// onto the raw queue and returns). A backend keeps no policy: it neither
// converts nor drops.
#pragma once

#include <functional>
#include <memory>

#include "kivo/audio/raw_audio.hpp"
#include "kivo/core/result.hpp"

namespace kivo::audio {

// A running capture. Destroying it stops the capture: once the destructor
// has returned, `deliver` is never called again.
class SystemAudioCapture {
 public:
  virtual ~SystemAudioCapture() = default;
};

class SystemAudioSource {
 public:
  using Deliver = std::function<void(RawAudio)>;

  virtual ~SystemAudioSource() = default;

  // Starts delivering blocks. With no device to record, or a server that
  // cannot be reached, fails with an error whose text says so (it becomes
  // the capture's audio health), never by crashing.
  virtual Result<std::unique_ptr<SystemAudioCapture>> start(Deliver deliver) = 0;
};

}  // namespace kivo::audio
