/*
 * Two threads carry one capture run's encoded audio from the pipeline to the media socket through
 * the bounded stamped channel in Shared. The epoch thread tags each packet with the capture epoch
 * published at the moment it is popped. The media thread turns those tags into per-epoch sequence
 * numbers and writes each packet as a frame. Either thread ending closes the stamped channel so
 * the other ends too. The epoch thread also closes the pipeline's source, so the run stops. Each
 * thread body captures its own shared_ptr to Shared.
 */
#include "capture/audio_writers.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "kivo/core/channel.hpp"
#include "kivo/core/log.hpp"

namespace kivo::agent {
namespace {

using namespace std::chrono_literals;

// Bounds every wait so the stop flag is rechecked at least every 50 ms.
constexpr auto kWaitPeriod = 50ms;

struct StampedAudio {
  audio::EncodedAudio packet;
  std::uint64_t capture_epoch = 0;
};

}  // namespace

struct AudioWriters::Shared {
  AudioWriterInputs inputs;
  std::atomic<bool> stop{false};
  // Between the two threads; as long as the pipeline's own channel, and
  // like it drops the oldest rather than delay what is newest.
  Channel<StampedAudio> stamped{pipeline::kEncodedAudioChannelLimit, Overflow::kDropOldest};

  void run_epoch_thread() {
    pipeline::EncodedAudioChannel& source = *inputs.audio;
    while (!stop.load()) {
      std::optional<audio::EncodedAudio> packet = source.pop_for(kWaitPeriod);
      if (!packet) {
        // A timeout on an open source only loops back to recheck stop; the thread ends only once
        // the source is closed.
        if (source.closed()) break;
        continue;
      }
      // The epoch is read per packet at pop time, so packets still queued when a new epoch is
      // published carry the new one. A refused push means the media thread has closed the channel.
      if (!stamped.push(StampedAudio{std::move(*packet), inputs.capture_epoch->load()}).accepted) {
        break;
      }
    }
    stamped.close();
    // Nobody takes the run's audio any more: the pipeline ends the run
    // rather than encode for no one.
    source.close();
  }

  void run_media_thread() {
    std::optional<std::uint64_t> epoch;
    std::uint64_t next_sequence = 0;
    while (!stop.load()) {
      std::optional<StampedAudio> item = stamped.pop_for(kWaitPeriod);
      if (!item) {
        if (stamped.closed()) break;
        continue;
      }
      // Example: packets stamped 5, 5, 6 get sequences 0, 1 and then 0. Only inequality is tested,
      // so going back to an earlier epoch also restarts at 0.
      if (epoch != item->capture_epoch) {
        epoch = item->capture_epoch;
        next_sequence = 0;
      }
      const protocol::MediaFrame media{
          protocol::MediaFrame::Audio{.agent_generation = inputs.agent_generation,
                                      .capture_epoch = item->capture_epoch,
                                      .stream_epoch = item->capture_epoch,
                                      .sequence = next_sequence++,
                                      .packet_sequence = item->packet.sequence,
                                      .data = std::move(item->packet.packet)}};
      Result<bool> written =
          write_media_frame(*inputs.writer, media, inputs.diagnostics->write_counters(), stop);
      if (!written) {
        record_media_error(*inputs.diagnostics, written.error());
        KIVO_WARN("kivo_agent", "audio media write failed", log::field("error", written.error()));
        break;
      }
      // A false result ends the thread quietly, with no media error recorded.
      if (!*written) break;
    }
    // The epoch thread pushes into a closed channel and ends.
    stamped.close();
  }
};

Result<std::unique_ptr<AudioWriters>> AudioWriters::start(AudioWriterInputs inputs) {
  // Every pointer is checked before any thread starts, so the bodies dereference them without
  // further checks.
  if (!inputs.capture_epoch || !inputs.audio || !inputs.writer || !inputs.diagnostics) {
    return fail(KivoError::invalid_message("audio writers need every input"));
  }
  auto shared = std::make_shared<Shared>();
  shared->inputs = std::move(inputs);
  std::unique_ptr<AudioWriters> writers(new AudioWriters(shared));

  KIVO_TRY(writers->threads_.start(
      WriterThreads::Bodies{.failure_message = "audio writer failed",
                            .epoch_thread = kAudioEpochThread,
                            .epoch = [shared] { shared->run_epoch_thread(); },
                            .media_thread = kAudioMediaThread,
                            .media = [shared] { shared->run_media_thread(); },
                            .on_failure = [shared] { shared->stamped.close(); }}));
  return writers;
}

// Setting stop before joining makes both loops leave within one wait period. The join result is
// ignored here.
AudioWriters::~AudioWriters() {
  request_stop();
  (void)join();
}

void AudioWriters::request_stop() {
  shared_->stop.store(true);
}

bool AudioWriters::join() {
  return threads_.join();
}

}  // namespace kivo::agent
