// PulseSystemAudioSource: the SystemAudioSource of a PulseAudio server
// (libpulse, threaded main loop).
//
// A capture records the monitor of the server's default sink, as that sink
// is when start() runs, as 32-bit float at 48 kHz with the sink's own
// channel count, interleaved (the server converts). Every block is
// described as linear PCM, float, packed, 4 bytes per channel. The stream
// never follows the default sink elsewhere: when its source goes away the
// capture ends (logged WARN "pulseaudio capture stream ended", target
// "kivo_audio") instead of being moved to whatever source is left, which
// could be the monitor of the peer-audio sink.
//
// Threads: each capture has its own connection and loop thread
// ("kivo-pulse-capture"); `deliver` runs there with the loop lock held.
// Destroying a capture waits for a running `deliver` to return, so it must
// not happen inside `deliver`.
//
// Errors of start() (Io, text "audio device unavailable: <reason>"): the
// server cannot be reached or does not answer within `timeout`; the server
// has no default sink; the default sink is the peer-audio sink (recording
// it would send the peer its own audio); the source does not exist; the
// stream cannot be set up.
#pragma once

#include <chrono>
#include <string>

#include "kivo/audio/system_audio_source.hpp"
#include "kivo/pulse/pulse_audio_names.hpp"

namespace kivo::pulse {

class PulseSystemAudioSource final : public audio::SystemAudioSource {
 public:
  struct Options {
    // As for pa_context_connect; empty: $PULSE_SERVER, else the user's server.
    std::string server;
    // A source to record by name instead of the default sink's monitor.
    std::string source;
    // The sink whose monitor is never recorded as the default.
    std::string excluded_sink = kPeerAudioSinkName;
    // Bounds each of the two waits of start(): connecting, then looking up
    // the source and setting the stream up.
    std::chrono::milliseconds timeout{2'000};
    // How much audio the server hands over at a time.
    std::chrono::milliseconds block{10};
  };

  PulseSystemAudioSource() : PulseSystemAudioSource(Options{}) {}
  explicit PulseSystemAudioSource(Options options) : options_(std::move(options)) {}

  Result<std::unique_ptr<audio::SystemAudioCapture>> start(Deliver deliver) override;

 private:
  const Options options_;
};

}  // namespace kivo::pulse
