// The audio writers of one capture run: the epoch thread stamps each encoded
// audio packet of the pipeline with the capture epoch the agent publishes,
// and the media thread numbers the packets of each capture epoch from 0 (it
// alone owns that counter) and writes each as an audio media frame to the
// media socket. Unlike video there is no key-frame gate: every Opus packet
// decodes on its own.
//
// Threads: "kivo-agent-audio-epoch" and "kivo-agent-audio-media", started
// with each capture beside the video writers and stopped with them. Both
// wait at most 50 ms at a time. A write failure is kept as the last media
// error and ends the media thread; the epoch thread then closes the
// pipeline's audio channel, which ends the capture run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "capture/media_diagnostics.hpp"
#include "capture/video_writers.hpp"
#include "capture/writer_threads.hpp"
#include "kivo/core/result.hpp"
#include "kivo/pipeline/capture_pipeline.hpp"
#include "sockets/media_writer.hpp"

namespace kivo::agent {

inline constexpr std::string_view kAudioEpochThread = "kivo-agent-audio-epoch";
inline constexpr std::string_view kAudioMediaThread = "kivo-agent-audio-media";

struct AudioWriterInputs {
  std::uint64_t agent_generation = 0;
  SharedCaptureEpoch capture_epoch;
  // The pipeline's encoded audio of the run.
  std::shared_ptr<pipeline::EncodedAudioChannel> audio;
  std::shared_ptr<MediaWriter> writer;
  std::shared_ptr<MediaDiagnostics> diagnostics;
};

class AudioWriters {
 public:
  // Starts both threads; all inputs must be set.
  static Result<std::unique_ptr<AudioWriters>> start(AudioWriterInputs inputs);

  // Stops and joins.
  ~AudioWriters();
  AudioWriters(const AudioWriters&) = delete;
  AudioWriters& operator=(const AudioWriters&) = delete;

  void request_stop();
  // Waits for both threads; false when one of them ended by an exception.
  bool join();

 private:
  struct Shared;
  explicit AudioWriters(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
  WriterThreads threads_;
};

}  // namespace kivo::agent
