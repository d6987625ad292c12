// PulseAudioSink: the AudioSink of a PulseAudio server (libpulse, threaded
// main loop), playing 48 kHz signed 16-bit mono.
//
// Where the sound goes. The output plays into a null sink of its own
// (kPeerAudioSinkName, described as "Kivo peer audio"), never into the
// default sink, because the system-audio capture records the default
// sink's monitor and a sink's monitor hears every stream played into it:
// PulseAudio has no stream property that keeps one stream out of a
// monitor, so a separate sink is the only placement that cannot loop the
// peer's audio back to the peer. The peer-audio sink's monitor is a source
// like any other: a person or a session policy can route it to a
// loudspeaker that is not the captured sink, or hand it to an application
// as a microphone. open() loads the null sink (module-null-sink) when no
// sink of that name exists and unloads it when that output is destroyed;
// a sink of that name that was already there (from a previous run) is used
// and left in place. The stream is pinned to that sink (it is never moved,
// not even to the default sink when the peer-audio sink is removed: it
// ends instead). Once the stream is connected, open() suspends and resumes
// the sink: an idle null sink works two seconds ahead, and without the
// restart the first two seconds of the peer's audio would wait and then be
// cut away by the playback's latency bound.
//
// The device pulls: the server asks for about 20 ms at a time with at most
// 80 ms queued (as four 20 ms buffers would), playing from the first
// sample (no prebuffering: `fill` always has samples), and `fill` writes straight into the
// server's buffer on the loop thread ("kivo-pulse-play"), with the loop lock
// held, one call at a time.
//
// Threads: one output at a time; open() and the output's destructor from
// any thread but the loop thread (never inside `fill`). Once the destructor
// has returned, `fill` is never called again.
//
// Errors of open() (Io, text "audio device unavailable: <reason>"): the
// server cannot be reached or does not answer within `timeout`, the null
// sink cannot be loaded, the stream cannot be set up.
#pragma once

#include <chrono>
#include <string>

#include "kivo/audio/audio_sink.hpp"
#include "kivo/pulse/pulse_audio_names.hpp"

namespace kivo::pulse {

class PulseAudioSink final : public audio::AudioSink {
 public:
  struct Options {
    // As for pa_context_connect; empty: $PULSE_SERVER, else the user's server.
    std::string server;
    std::string sink_name = kPeerAudioSinkName;
    std::string sink_description = kPeerAudioSinkDescription;
    // Bounds each of the waits of open() and of the output's destruction.
    std::chrono::milliseconds timeout{2'000};
  };

  PulseAudioSink() : PulseAudioSink(Options{}) {}
  explicit PulseAudioSink(Options options) : options_(std::move(options)) {}

  Result<std::unique_ptr<audio::AudioOutput>> open(Fill fill) override;

 private:
  const Options options_;
};

}  // namespace kivo::pulse
