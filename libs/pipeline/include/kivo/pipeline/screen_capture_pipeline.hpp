// The capture pipeline over the ports of the platform: a ScreenSource for
// the frames, a VideoEncoderFactory for the H.264 sessions and, optionally, a
// SystemAudioSource for what the machine plays. One worker thread per run
// ("kivo-capture-worker") owns the stream, the encoder and the geometry
// tracker. Callers reach it only through the request mailbox
// (reconfiguration, bit-rate change; request_mailbox.hpp) and the key-frame
// flag, and read the running flag, the geometry and the counters.
//
// Audio. With an audio source, each run has an encoder thread
// ("kivo-capture-audio-encoder", an audio::AudioEncoderWorker) started once
// the stream is set up and joined when the run ends, and an encoded audio
// channel in its outputs. set_audio_enabled(true) on a running pipeline
// opens the audio device on the caller's thread (its failure, "audio device
// unavailable: ...", is the caller's error and the last audio error), then
// sets the audio flag; the device's blocks go onto the run's raw audio queue
// (kRawAudioQueueLimit, drop-oldest) only while the flag is set.
// set_audio_enabled(false) clears the flag and closes the device. An encoder
// failure clears the flag (audio::AudioEncoderWorker) and is the last audio
// error; the next enable tries again. Enabling on a stopped pipeline is
// refused ("agent.inactive-session"); without an audio source it is
// NotImplemented "audio".
#pragma once

#include <functional>
#include <memory>

#include "kivo/audio/system_audio_source.hpp"
#include "kivo/capture/screen_source.hpp"
#include "kivo/core/clock.hpp"
#include "kivo/core/result.hpp"
#include "kivo/pipeline/capture_pipeline.hpp"
#include "kivo/protocol/capture_config.hpp"
#include "kivo/video/video_encoder_session.hpp"

namespace kivo::pipeline {

struct PipelinePorts {
  std::shared_ptr<capture::ScreenSource> source;
  std::shared_ptr<video::VideoEncoderFactory> encoders;
  // Whether the platform lets this process capture the screen now; asked
  // by every start. Absent: always.
  std::function<bool()> screen_access;
  // The callers' waits on the running worker (bit-rate reply 2 s, geometry
  // 3 s).
  std::shared_ptr<const Clock> clock = Clock::system();
  // The waits of the worker's setup and loop (stream completions, frames),
  // and the start's wait for the setup (10 s).
  std::shared_ptr<const Clock> worker_clock = Clock::system();
  // Capacity of the encoded video channel handed out by start.
  std::size_t video_channel_limit = kVideoChannelLimit;
  // What the machine plays, for audio capture; absent: no audio.
  std::shared_ptr<audio::SystemAudioSource> audio_source = nullptr;
  // Makes the audio encoder of each enable; Opus when empty.
  audio::AudioEncoderFactory audio_encoders = nullptr;
};

inline constexpr std::chrono::seconds kPipelineStartTimeout{10};
inline constexpr std::chrono::seconds kBitrateUpdateTimeout{2};
inline constexpr std::chrono::seconds kGeometryTimeout{3};
inline constexpr std::chrono::milliseconds kGeometryPoll{25};

// Validates `config` ("capture width and height must be non-zero", "capture
// fps must be 1..=120", "capture bitrate must be non-zero", first failure
// wins) and builds a stopped pipeline; starts nothing. Both ports must be
// set.
Result<std::unique_ptr<CapturePipeline>> create_pipeline(const protocol::CaptureConfig& config,
                                                         PipelinePorts ports);

}  // namespace kivo::pipeline
