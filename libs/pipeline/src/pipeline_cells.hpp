// What a capture pipeline shares with the workers of its runs, and what one
// run owns. A worker holds the cells by shared reference, so it may outlive
// the pipeline but never the cells.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kivo/capture/capture_counters.hpp"
#include "kivo/capture/geometry_tracker.hpp"
#include "kivo/capture/raw_frame.hpp"
#include "kivo/core/one_shot.hpp"
#include "kivo/core/result.hpp"
#include "kivo/pipeline/capture_pipeline.hpp"
#include "kivo/pipeline/request_mailbox.hpp"
#include "kivo/protocol/capture_config.hpp"
#include "kivo/protocol/last_failure.hpp"
#include "kivo/video/encoder_state.hpp"

namespace kivo::pipeline {

// Every member is safe for concurrent use on its own.
struct PipelineCells {
  explicit PipelineCells(const protocol::CaptureConfig& config) : requests(config) {}

  // The callers' requests to the worker, and their view of the configuration.
  RequestMailbox requests;

  // Set by a start, cleared by a stop, by the worker when the run ends, and
  // by the stream when it stops by itself.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> audio_enabled = std::make_shared<std::atomic<bool>>(false);

  // Moves on when the worker replaces the encoder session.
  std::atomic<std::uint64_t> stream_epoch{0};
  // Written by the worker's geometry tracker, read by the callers.
  capture::GeometryCell geometry;

  std::shared_ptr<capture::CaptureCounters> counters = std::make_shared<capture::CaptureCounters>();
  // The encoder's output queue, key-frame flags and counters. One for the
  // life of the pipeline: the counters outlive runs, and each run starts
  // with the queue emptied and a key frame requested.
  std::shared_ptr<video::EncoderOutputContext> encoder =
      std::make_shared<video::EncoderOutputContext>();

  // The audio sequence cell: the counter the encoder thread numbers packets
  // from, set by set_audio_enabled; empty drops the audio.
  class AudioSequenceCell {
   public:
    void set(AudioPacketSequence sequence) {
      std::lock_guard guard(mutex_);
      sequence_ = std::move(sequence);
    }
    AudioPacketSequence get() const {
      std::lock_guard guard(mutex_);
      return sequence_;
    }

   private:
    mutable std::mutex mutex_;
    AudioPacketSequence sequence_;
  };
  std::shared_ptr<AudioSequenceCell> audio_sequence = std::make_shared<AudioSequenceCell>();
  // The audio device's or the audio encoder's last failure.
  std::shared_ptr<protocol::LastFailure> last_audio_error =
      std::make_shared<protocol::LastFailure>();
};

// What one run owns besides the shared cells.
struct RunState {
  std::shared_ptr<capture::RawFrameQueue> raw_frames;
  std::shared_ptr<capture::RawAudioQueue> raw_audio;
  // The system audio device's blocks, for the audio encoder thread.
  std::shared_ptr<audio::RawAudioChannel> raw_system_audio = nullptr;
  std::shared_ptr<EncodedVideoChannel> video;
  // Null when the pipeline has no audio source.
  std::shared_ptr<EncodedAudioChannel> audio = nullptr;
  // Answered once the stream and the encoder are set up, or with why not.
  std::shared_ptr<OneShot<Result<void>>> start_reply;
  std::shared_ptr<std::atomic<bool>> panicked;
};

}  // namespace kivo::pipeline
