/*
 * The video counterpart of the audio writers. The epoch thread stamps each encoded frame with the
 * published capture epoch and pushes it into a key-frame-aware channel. The media thread passes
 * frames through a CaptureEpochGate, which assigns sequence numbers and refuses frames it will not
 * let through, and writes the admitted ones to the media socket. Closing the stamped channel from
 * either side ends the other thread. The epoch thread also closes the pipeline's source, so the
 * run ends.
 */
#include "capture/video_writers.hpp"

#include <chrono>
#include <utility>

#include "kivo/core/log.hpp"

namespace kivo::agent {
namespace {

using namespace std::chrono_literals;

// Bounds every wait so the stop flag is rechecked at least every 50 ms.
constexpr auto kWaitPeriod = 50ms;

struct StampedVideoFrame {
  video::EncodedVideoFrame frame;
  std::uint64_t capture_epoch = 0;
};

}  // namespace

struct VideoWriters::Shared {
  VideoWriterInputs inputs;
  std::atomic<bool> stop{false};
  // Held by pointer because the channel is built in start, from the key-frame callback, before the
  // inputs are moved in.
  std::unique_ptr<pipeline::KeyFrameChannel<StampedVideoFrame>> stamped;

  void run_epoch_thread() {
    pipeline::EncodedVideoChannel& source = *inputs.outputs.video;
    while (!stop.load()) {
      std::optional<video::EncodedVideoFrame> frame = source.pop_for(kWaitPeriod);
      if (!frame) {
        // A timeout only loops back to recheck stop; the thread ends once the source reports
        // finished.
        if (source.finished()) break;
        continue;
      }
      // The key-frame flag is read before the frame is moved into the stamped struct, because push
      // needs it.
      const bool key_frame = frame->key_frame;
      StampedVideoFrame stamped_frame{std::move(*frame), inputs.capture_epoch->load()};
      // Only a closed channel ends the thread; any other push outcome keeps it reading.
      if (stamped->push(std::move(stamped_frame), key_frame) ==
          pipeline::KeyFrameChannel<StampedVideoFrame>::Push::kClosed) {
        break;
      }
    }
    stamped->close();
    // Nobody takes the run's frames any more: its worker sees the closed
    // channel and ends the run rather than encode for no one.
    source.close();
  }

  void run_media_thread() {
    video::CaptureEpochGate gate;
    std::optional<std::uint64_t> asked_for_epoch;
    while (!stop.load()) {
      std::optional<StampedVideoFrame> item = stamped->pop_for(kWaitPeriod);
      if (!item) {
        if (stamped->finished()) break;
        continue;
      }
      const std::optional<std::uint64_t> sequence =
          gate.admit(item->capture_epoch, item->frame.key_frame);
      if (!sequence) {
        // A new epoch must open with a key frame: ask once rather than wait
        // for the encoder's interval.
        if (asked_for_epoch != item->capture_epoch) {
          asked_for_epoch = item->capture_epoch;
          inputs.outputs.request_key_frame();
        }
        continue;
      }
      const protocol::MediaFrame media{
          protocol::MediaFrame::Video{.agent_generation = inputs.agent_generation,
                                      .capture_epoch = item->capture_epoch,
                                      .stream_epoch = item->frame.stream_epoch,
                                      .sequence = *sequence,
                                      .keyframe = item->frame.key_frame,
                                      .data = std::move(item->frame.data)}};
      Result<bool> written =
          write_media_frame(*inputs.writer, media, inputs.diagnostics->write_counters(), stop);
      if (!written) {
        record_media_error(*inputs.diagnostics, written.error());
        KIVO_WARN("kivo_agent", "video media write failed", log::field("error", written.error()));
        break;
      }
      // A false result ends the thread quietly, with no media error recorded.
      if (!*written) break;
    }
    // The epoch thread pushes into a closed channel and ends.
    stamped->close();
  }
};

Result<std::unique_ptr<VideoWriters>> VideoWriters::start(VideoWriterInputs inputs) {
  // The key-frame callback is required because both the stamped channel and the media thread's
  // gate path call it.
  if (!inputs.capture_epoch || !inputs.outputs.video || !inputs.outputs.request_key_frame ||
      !inputs.writer || !inputs.diagnostics) {
    return fail(KivoError::invalid_message("video writers need every input"));
  }
  auto shared = std::make_shared<Shared>();
  // The channel is built from the inputs before they are moved into Shared.
  shared->stamped = std::make_unique<pipeline::KeyFrameChannel<StampedVideoFrame>>(
      pipeline::kVideoChannelLimit, inputs.outputs.request_key_frame);
  shared->inputs = std::move(inputs);
  std::unique_ptr<VideoWriters> writers(new VideoWriters(shared));

  KIVO_TRY(writers->threads_.start(
      WriterThreads::Bodies{.failure_message = "video writer failed",
                            .epoch_thread = kVideoEpochThread,
                            .epoch = [shared] { shared->run_epoch_thread(); },
                            .media_thread = kVideoMediaThread,
                            .media = [shared] { shared->run_media_thread(); },
                            .on_failure = [shared] { shared->stamped->close(); }}));
  return writers;
}

// Setting stop before joining makes both loops leave within one wait period. The join result is
// ignored here.
VideoWriters::~VideoWriters() {
  request_stop();
  (void)join();
}

void VideoWriters::request_stop() {
  shared_->stop.store(true);
}

bool VideoWriters::join() {
  return threads_.join();
}

}  // namespace kivo::agent
