// CapturePipeline: one capture run, from the screen source to encoded frames.
// The agent holds at most one; every operation may be called from any thread,
// and none blocks longer than the wait it names.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kivo/audio/audio_encoder_worker.hpp"
#include "kivo/core/channel.hpp"
#include "kivo/core/result.hpp"
#include "kivo/pipeline/key_frame_channel.hpp"
#include "kivo/protocol/capture_config.hpp"
#include "kivo/protocol/capture_geometry.hpp"
#include "kivo/protocol/capture_status.hpp"
#include "kivo/video/video_emitter.hpp"

namespace kivo::pipeline {

// The audio packet counter the pipeline stamps encoded audio with; shared
// with the agent, which resets it at each capture start.
using AudioPacketSequence = audio::AudioPacketSequence;

using EncodedVideoChannel = KeyFrameChannel<video::EncodedVideoFrame>;

// Encoded audio packets waiting for the agent's audio writers: about five
// seconds of 20 ms packets; a consumer that falls that far behind loses the
// oldest, so audio is lost rather than delayed.
inline constexpr std::size_t kEncodedAudioChannelLimit = 250;
using EncodedAudioChannel = Channel<audio::EncodedAudio>;

// What a started run hands to its consumers.
struct CaptureOutputs {
  // The run's encoded video, closed when the run ends. A consumer that falls
  // a whole channel behind loses the backlog and, once it takes again, gets
  // a fresh key frame (see KeyFrameChannel); closing it ends the run.
  std::shared_ptr<EncodedVideoChannel> video;
  // Asks the run's encoder for a key frame; safe from any thread, and after
  // the pipeline is gone (it then does nothing useful).
  std::function<void()> request_key_frame;
  // The run's encoded audio packets, closed when the run ends; closing it
  // ends the run too. Null when the pipeline captures no audio.
  std::shared_ptr<EncodedAudioChannel> audio = nullptr;
};

class CapturePipeline {
 public:
  // Dropping a pipeline stops it.
  virtual ~CapturePipeline() = default;

  // Starts a run: sets up the stream and the encoder on a worker thread and
  // waits at most 10 s for them. Fails on a running pipeline. A pipeline
  // that cannot run answers NotImplemented "capture".
  virtual Result<CaptureOutputs> start() { return fail(KivoError::not_implemented("capture")); }

  // Stops the worker and joins it. Stopping a pipeline that is not running
  // succeeds.
  virtual Result<void> stop() = 0;

  // The next submitted frame becomes a key frame.
  virtual void request_keyframe() = 0;

  // Queues `config` for the worker, in place of a reconfiguration it has
  // not taken yet, and returns the new reconfigure generation (never 0); the
  // geometry is empty until the worker applies it.
  virtual Result<std::uint64_t> reconfigure(const protocol::CaptureConfig& config) = 0;

  // Applies a new average bit rate; waits at most 2 s for the worker
  // ("capture bitrate update timed out", or "capture bitrate update worker
  // disconnected" when the run ends first). Congested while another change
  // waits for the worker.
  virtual Result<void> set_target_bitrate(std::uint32_t kbps) = 0;

  // Turns audio capture on or off; enabling needs `sequence`.
  virtual Result<void> set_audio_enabled(bool enabled, AudioPacketSequence sequence) = 0;

  // The last failure of the audio capture (its device or its encoder), for
  // the status report; the newest wins.
  virtual std::optional<protocol::CaptureErrorRecord> last_audio_error() const {
    return std::nullopt;
  }

  virtual protocol::CaptureStatus status() const = 0;
  virtual protocol::CaptureDiagnostics diagnostics() const = 0;
  virtual std::optional<protocol::CaptureGeometry> geometry() const = 0;

  // The worker's running flag, for watchers that must see the capture end;
  // null when the pipeline does not expose it.
  virtual std::shared_ptr<const std::atomic<bool>> running_flag() const = 0;

  // Waits at most 3 s for a geometry, stamped with `expected_generation`
  // when one is given.
  virtual Result<protocol::CaptureGeometry> wait_for_geometry(
      std::optional<std::uint64_t> expected_generation) = 0;
};

}  // namespace kivo::pipeline
