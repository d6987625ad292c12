/*
 * Tracks the encoder's output path. Atomic counters and the last error feed a diagnostics
 * snapshot. A bounded queue carries encoded samples from the encoder's output calls to a consumer
 * that drains them in batches. An activity count lets teardown wait until no output call is still
 * running. handle_encoder_output ties these together: it sorts each output call into error, drop
 * or sample, and requests a key frame when the queue had to discard samples.
 */
#include "kivo/video/encoder_state.hpp"

#include <utility>

#include "kivo/core/clock.hpp"

namespace kivo::video {

void EncoderCounters::record_encoder_error(EncoderStatus status, std::string detail) {
  // The record pairs the fixed encoder error domain with the current Unix time in milliseconds.
  last_error.record(
      {std::string(protocol::kEncoderErrorDomain), status, std::move(detail), unix_ms_now()});
}

// Each counter is loaded on its own, so the snapshot is not consistent as a whole: counters may
// advance between loads.
void EncoderCounters::fill(protocol::CaptureDiagnostics& diagnostics) const {
  diagnostics.vt_submit_ok = submit_ok.load();
  diagnostics.vt_submit_error = submit_errors.load();
  diagnostics.vt_output_ok = output_ok.load();
  diagnostics.vt_output_error = output_errors.load();
  diagnostics.vt_output_dropped = output_dropped.load();
  diagnostics.annexb_emitted_frames = annexb_emitted_frames.load();
  diagnostics.annexb_emitted_bytes = annexb_emitted_bytes.load();
  diagnostics.annexb_emitted_keyframes = annexb_emitted_keyframes.load();
  diagnostics.encoded_queue_overflows = encoded_queue_overflows.load();
  diagnostics.last_vt_error = last_error.get();
}

bool EncodedQueue::push(EncodedSample sample) {
  // Declared before the lock, so evicted samples are destroyed only after the mutex is released.
  std::deque<EncodedSample> dropped;
  std::lock_guard lock(mutex_);
  // After close() the sample is discarded, and push reports true, so no key frame request follows.
  if (closed_) return true;
  bool kept_all = true;
  // Evicts the oldest samples until there is room. For example, with limit 3 and three queued, one
  // is dropped, three remain after the push, and the call returns false. The empty check ends the
  // loop when the limit is 0, leaving the new sample alone in the queue.
  while (samples_.size() >= limit_ && !samples_.empty()) {
    dropped.push_back(std::move(samples_.front()));
    samples_.pop_front();
    kept_all = false;
    lost_ = true;
  }
  samples_.push_back(std::move(sample));
  return kept_all;
}

EncodedBatch EncodedQueue::take_all() {
  std::lock_guard lock(mutex_);
  EncodedBatch batch;
  batch.samples.assign(std::make_move_iterator(samples_.begin()),
                       std::make_move_iterator(samples_.end()));
  // The loss mark reaches the consumer once and is cleared together with the batch.
  batch.lost_before = std::exchange(lost_, false);
  samples_.clear();
  return batch;
}

void EncodedQueue::close() {
  std::deque<EncodedSample> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Swapping the samples out leaves them to be destroyed outside the lock, as in push.
  dropped.swap(samples_);
}

std::size_t EncodedQueue::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

void CallbackActivity::enter() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void CallbackActivity::leave() {
  std::lock_guard lock(mutex_);
  // An unmatched leave cannot wrap the count below zero.
  if (running_ > 0) --running_;
  if (running_ == 0) idle_.notify_all();
}

void CallbackActivity::wait_idle() {
  std::unique_lock lock(mutex_);
  // Returns at once when nothing is running; otherwise it blocks until the last leave notifies.
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::uint64_t CallbackActivity::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void handle_encoder_output(EncoderOutputContext& context, EncoderStatus status,
                           std::uint32_t info_flags, std::optional<EncodedSample> sample) {
  // The guard on context.activity spans the whole call, and VideoEncoder::tear_down waits on this
  // activity before releasing the session.
  CallbackActivity::Guard active(context.activity);
  EncoderCounters& counters = context.counters;
  // A failed status wins over the dropped flag, and the dropped flag wins over a sample. A
  // successful call that carries nothing is counted as an error.
  if (status != encoder_status::kOk) {
    counters.output_errors.fetch_add(1);
    counters.record_encoder_error(status, "VT output callback failed");
  } else if ((info_flags & encode_info::kFrameDropped) != 0) {
    counters.output_dropped.fetch_add(1);
  } else if (sample) {
    counters.output_ok.fetch_add(1);
    if (!context.queue.push(std::move(*sample))) {
      // Samples were lost, so later frames may refer to pictures the remote
      // decoder never gets: ask for a key frame. The queue marks the loss,
      // and the emission stage holds frames back from there on.
      counters.encoded_queue_overflows.fetch_add(1);
      context.flags.request.store(true);
    }
  } else {
    counters.output_errors.fetch_add(1);
    counters.record_encoder_error(status, "VT output callback returned no sample buffer");
  }
}

}  // namespace kivo::video
