// The capture pipeline's side of its callers: it starts and stops the worker
// of each run (capture_worker.hpp), leaves requests in the mailbox, reads
// the cells the worker writes, and opens and closes the audio device.
#include "kivo/pipeline/screen_capture_pipeline.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "audio_failure.hpp"
#include "capture_worker.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/one_shot.hpp"
#include "kivo/core/threads.hpp"
#include "kivo/video/encoder_config.hpp"
#include "pipeline_cells.hpp"

namespace kivo::pipeline {
namespace {

constexpr std::string_view kTarget = "kivo_capture";
constexpr std::string_view kCaptureWorkerThread = "kivo-capture-worker";
constexpr std::string_view kAudioTarget = "kivo_audio";

using protocol::CaptureConfig;

// One pipeline serves many runs. Each start builds fresh per-run queues and channels and a new
// worker thread. The cells stay for the pipeline's whole life and are reset at each start:
// mailbox, counters, encoder output context and flags.
class ScreenCapturePipeline final : public CapturePipeline {
 public:
  ScreenCapturePipeline(const CaptureConfig& config, PipelinePorts ports)
      : cells_(std::make_shared<PipelineCells>(config)), ports_(std::move(ports)) {}

  // Joins any worker and closes the audio device. A panic report from the last run is dropped
  // here.
  ~ScreenCapturePipeline() override { (void)stop(); }

  ScreenCapturePipeline(const ScreenCapturePipeline&) = delete;
  ScreenCapturePipeline& operator=(const ScreenCapturePipeline&) = delete;

  Result<CaptureOutputs> start() override {
    if (cells_->running->load()) {
      return fail(KivoError::invalid_message("capture pipeline already running"));
    }
    // The port is optional: without it no access check is made.
    if (ports_.screen_access && !ports_.screen_access()) {
      return fail(KivoError::permission_denied("screen_recording"));
    }
    // A worker of an earlier run that ended by itself may still be tearing
    // down, and it shares the encoder's queue and the running flag with the
    // new run: it must be gone before the new one starts.
    if (worker_.joinable()) worker_.join();
    reset_run_state();

    const std::shared_ptr<video::EncoderOutputContext> encoder = cells_->encoder;
    // Holds the encoder context weakly, so the channel and the caller's copy of this callback do
    // not keep it alive; once it is gone, a request does nothing.
    auto request_key_frame = [weak = std::weak_ptr<video::EncoderOutputContext>(encoder)] {
      if (auto context = weak.lock()) context->flags.request.store(true);
    };
    // Every run queue is bounded by its limit and timed by the worker clock. The video channel
    // raises a key-frame request through the callback above.
    RunState run{.raw_frames = std::make_shared<capture::RawFrameQueue>(
                     capture::kRawFrameQueueLimit, ports_.worker_clock),
                 .raw_audio = std::make_shared<capture::RawAudioQueue>(capture::kRawAudioQueueLimit,
                                                                       ports_.worker_clock),
                 .video = std::make_shared<EncodedVideoChannel>(ports_.video_channel_limit,
                                                                request_key_frame),
                 .start_reply = std::make_shared<OneShot<Result<void>>>(),
                 .panicked = std::make_shared<std::atomic<bool>>(false)};
    // Without an audio source, run.audio and outputs.audio stay null and set_audio_enabled refuses
    // to turn audio on.
    if (ports_.audio_source) {
      run.raw_system_audio = std::make_shared<audio::RawAudioChannel>(
          audio::kRawAudioQueueLimit, Overflow::kDropOldest, ports_.worker_clock);
      run.audio =
          std::make_shared<EncodedAudioChannel>(kEncodedAudioChannelLimit, Overflow::kDropOldest);
    }
    {
      // Under the audio lock, drops any device from an earlier run and points at this run's raw
      // audio queue, so a later enable delivers into the new run.
      std::lock_guard guard(audio_mutex_);
      audio_capture_.reset();
      raw_system_audio_ = run.raw_system_audio;
    }
    CaptureOutputs outputs{
        .video = run.video, .request_key_frame = request_key_frame, .audio = run.audio};
    const std::shared_ptr<OneShot<Result<void>>> reply = run.start_reply;

    // Raised before the thread exists, so the worker finds the run on. It is lowered again if the
    // spawn fails.
    cells_->running->store(true);
    // Kept so that stop can report whether this run's worker panicked.
    panicked_ = run.panicked;
    auto worker = spawn_named_thread(
        kCaptureWorkerThread, [cells = cells_, run = std::move(run), ports = ports_]() mutable {
          run_capture_worker(std::move(cells), std::move(run), std::move(ports));
        });
    if (!worker) {
      cells_->running->store(false);
      return fail(std::move(worker).error());
    }
    worker_ = std::move(*worker);

    const Clock& clock = *ports_.worker_clock;
    std::optional<Result<void>> started;
    const auto wait = reply->wait_until(clock, clock.now() + kPipelineStartTimeout, started);
    // Success needs both an answer and an ok answer. Any other outcome tears the run down below.
    if (wait == OneShot<Result<void>>::Wait::kValue && *started) return outputs;

    // Lowers the flag, closes both channels and joins the worker, so a failed start leaves nothing
    // running and the next start can proceed.
    cells_->running->store(false);
    outputs.video->close();
    if (outputs.audio) outputs.audio->close();
    if (worker_.joinable()) worker_.join();
    if (wait == OneShot<Result<void>>::Wait::kTimedOut) {
      return fail(KivoError::invalid_message("screencapturekit start timed out"));
    }
    // The reply was closed without an answer, which happens when it is destroyed unanswered, so
    // this is reported as a worker panic.
    if (wait == OneShot<Result<void>>::Wait::kClosed) {
      return fail(KivoError::invalid_message("capture worker panicked"));
    }
    return fail(std::move(*started).error());
  }

  // Lowering both flags lets the worker's loop end before the join. Calling this with no run, or
  // twice, still returns ok.
  Result<void> stop() override {
    cells_->audio_enabled->store(false);
    cells_->running->store(false);
    bool panicked = false;
    if (worker_.joinable()) {
      worker_.join();
      // panicked_ is read only after a join, when the worker can no longer change it.
      panicked = panicked_ && panicked_->load();
    }
    // Cleared after the join, so geometry() is empty once stop returns, even if the worker
    // published a geometry during teardown.
    cells_->geometry.clear();
    cells_->audio_sequence->set(nullptr);
    close_audio_device();
    if (panicked) return fail(KivoError::invalid_message("capture worker panicked"));
    return ok();
  }

  void request_keyframe() override { cells_->encoder->flags.request.store(true); }

  // An invalid configuration is refused before posting and takes no generation. Clearing the
  // geometry makes callers wait for one carrying the new generation.
  Result<std::uint64_t> reconfigure(const CaptureConfig& config) override {
    KIVO_TRY(video::validate_capture_config(config));
    const std::uint64_t generation = cells_->requests.post_reconfiguration(config);
    cells_->geometry.clear();
    return generation;
  }

  Result<void> set_target_bitrate(std::uint32_t kbps) override {
    if (kbps == 0) return fail(KivoError::invalid_message("capture bitrate must be non-zero"));
    // A zero rate is refused even when no run is on. Otherwise, a stopped pipeline reports an
    // inactive session.
    if (!cells_->running->load()) {
      return fail(KivoError::permission_denied("agent.inactive-session"));
    }
    // Validates the current configuration with only the bitrate replaced.
    CaptureConfig config = cells_->requests.config();
    config.bitrate_kbps = kbps;
    KIVO_TRY(video::validate_capture_config(config));

    auto posted = cells_->requests.post_bitrate(config);
    if (!posted) return fail(std::move(posted).error());
    const std::shared_ptr<BitrateRequest::Reply> reply = *posted;
    const Clock& clock = *ports_.clock;
    std::optional<Result<void>> applied;
    // Waits on the caller clock, not the worker clock.
    const auto wait = reply->wait_until(clock, clock.now() + kBitrateUpdateTimeout, applied);
    if (wait != BitrateRequest::Reply::Wait::kValue) {
      // Frees the slot on timeout or disconnect, so the next call waits again instead of being
      // refused as congested.
      cells_->requests.withdraw_bitrate(reply);
      return fail(KivoError::invalid_message(wait == BitrateRequest::Reply::Wait::kTimedOut
                                                 ? "capture bitrate update timed out"
                                                 : "capture bitrate update worker disconnected"));
    }
    if (!*applied) return fail(std::move(*applied).error());
    // The configuration records the rate only after the worker applied it. The key frame starts
    // the stream fresh at the new rate.
    cells_->requests.record_bitrate(kbps);
    request_keyframe();
    return ok();
  }

  Result<void> set_audio_enabled(bool enabled, AudioPacketSequence sequence) override {
    if (enabled && !sequence) {
      return fail(KivoError::invalid_message("audio capture enable requires a route sequence"));
    }
    if (!ports_.audio_source) {
      // Nothing to capture audio from: turning it on is refused, turning it
      // off is already true.
      if (enabled) return fail(KivoError::not_implemented("audio"));
      cells_->audio_enabled->store(false);
      return ok();
    }
    // Turning audio off also works without a run, and closes the device this run had opened.
    if (!enabled) {
      cells_->audio_enabled->store(false);
      cells_->audio_sequence->set(nullptr);
      close_audio_device();
      return ok();
    }
    // Held through the checks and the device start, so the device and the raw queue it feeds stay
    // consistent with start's swap under the same lock.
    std::lock_guard guard(audio_mutex_);
    if (!cells_->running->load() || !raw_system_audio_) {
      return fail(KivoError::permission_denied("agent.inactive-session"));
    }
    // The device is opened once per run. Later enables while it is open only replace the sequence.
    if (!audio_capture_) {
      // Blocks are taken only while audio is on: the device may still
      // deliver a little after the flag clears, and the encoder must not
      // see it.
      auto started = ports_.audio_source->start(
          [raw = raw_system_audio_, running = cells_->running,
           audio_enabled = cells_->audio_enabled](audio::RawAudio block) {
            if (running->load() && audio_enabled->load()) (void)raw->push(std::move(block));
          });
      if (!started) {
        KIVO_WARN(kAudioTarget, "failed to start system audio capture",
                  log::field("error", started.error()));
        // The failure is kept for last_audio_error as well as returned.
        cells_->last_audio_error->record(audio_failure_record(started.error().display(), 0));
        return fail(std::move(started).error());
      }
      audio_capture_ = std::move(*started);
    }
    // The new sequence is in place before the flag turns audio on.
    cells_->audio_sequence->set(std::move(sequence));
    cells_->audio_enabled->store(true);
    return ok();
  }

  std::optional<protocol::CaptureErrorRecord> last_audio_error() const override {
    return cells_->last_audio_error->get();
  }

  protocol::CaptureStatus status() const override {
    const bool running = cells_->running->load();
    // The backend name is fixed. Only the message key follows the running flag.
    return protocol::CaptureStatus{
        .running = running,
        .backend = std::string(protocol::kPipelineBackendName),
        .message_key =
            std::string(running ? protocol::kCaptureRunningKey : protocol::kCaptureStoppedKey)};
  }

  protocol::CaptureDiagnostics diagnostics() const override {
    protocol::CaptureDiagnostics diagnostics;
    diagnostics.stream_epoch = cells_->stream_epoch.load();
    cells_->counters->fill(diagnostics);
    // The encoder's share of the counters is kept in its output context.
    cells_->encoder->counters.fill(diagnostics);
    return diagnostics;
  }

  std::optional<protocol::CaptureGeometry> geometry() const override {
    return cells_->geometry.get();
  }

  std::shared_ptr<const std::atomic<bool>> running_flag() const override { return cells_->running; }

  // Polls the geometry cell every kGeometryPoll on the caller clock until it holds a geometry of
  // the expected generation, or of any generation when none is given. It fails early if the run
  // stops, and at kGeometryTimeout otherwise. Example: after reconfigure returned 3, a geometry
  // still tagged 2 is skipped and polling goes on.
  Result<protocol::CaptureGeometry> wait_for_geometry(
      std::optional<std::uint64_t> expected_generation) override {
    const Clock& clock = *ports_.clock;
    const Clock::time_point begun = clock.now();
    const Clock::time_point deadline = begun + kGeometryTimeout;
    std::mutex pause_mutex;
    std::condition_variable pause;
    // Logs how long the wait took and which generation was awaited, then builds the error.
    const auto fail_with = [&](std::string_view text) -> Result<protocol::CaptureGeometry> {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - begun);
      KIVO_WARN(kTarget, text, log::field("elapsed_ms", elapsed.count()),
                log::field("expected_reconfigure_generation",
                           expected_generation ? std::to_string(*expected_generation)
                                               : std::string("none")));
      return fail(KivoError::invalid_message(std::string(text)));
    };
    for (;;) {
      if (auto geometry = cells_->geometry.get();
          geometry &&
          (!expected_generation || geometry->reconfigure_generation == *expected_generation)) {
        return *geometry;
      }
      if (!cells_->running->load()) {
        return fail_with("capture stream stopped before geometry became available");
      }
      if (clock.now() >= deadline) return fail_with("capture geometry timed out");
      std::unique_lock lock(pause_mutex);
      // Nothing notifies this condition variable and the predicate is always false, so this is a
      // timed pause through the clock; a manual clock can end it.
      clock.wait_until(lock, pause, clock.now() + kGeometryPoll, [] { return false; });
    }
  }

 private:
  // Dropping leftover requests also resets the generation, so a run's first geometry carries 0.
  // Stale encoded frames are discarded, any pending key-frame wait is cleared, and a key frame is
  // requested, so every run opens on a key frame.
  void reset_run_state() {
    cells_->requests.restart();
    cells_->audio_enabled->store(false);
    cells_->audio_sequence->set(nullptr);
    cells_->geometry.clear();
    (void)cells_->encoder->queue.take_all();
    cells_->encoder->flags.awaiting.store(false);
    cells_->encoder->flags.request.store(true);
  }

  // Once this returns the device delivers nothing more.
  void close_audio_device() {
    // The device is moved out under the lock and destroyed when this function returns, after the
    // lock is released.
    std::unique_ptr<audio::SystemAudioCapture> capture;
    {
      std::lock_guard guard(audio_mutex_);
      capture = std::move(audio_capture_);
    }
  }

  // Shared with the worker thread of each run. A worker keeps it alive even past the pipeline.
  std::shared_ptr<PipelineCells> cells_;
  const PipelinePorts ports_;
  // Joinable from a successful spawn until the next start or stop joins it.
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> panicked_;
  // Guards the audio device and the run's raw audio queue it delivers to.
  std::mutex audio_mutex_;
  std::unique_ptr<audio::SystemAudioCapture> audio_capture_;
  std::shared_ptr<audio::RawAudioChannel> raw_system_audio_;
};

}  // namespace

// Checks the configuration before the ports, so a bad configuration is what gets reported. Missing
// clocks default to the system clock.
Result<std::unique_ptr<CapturePipeline>> create_pipeline(const protocol::CaptureConfig& config,
                                                         PipelinePorts ports) {
  KIVO_TRY(video::validate_capture_config(config));
  if (!ports.source || !ports.encoders) {
    return fail(KivoError::invalid_message("capture pipeline needs a screen source and encoders"));
  }
  if (!ports.clock) ports.clock = Clock::system();
  if (!ports.worker_clock) ports.worker_clock = Clock::system();
  return std::unique_ptr<CapturePipeline>(
      std::make_unique<ScreenCapturePipeline>(config, std::move(ports)));
}

}  // namespace kivo::pipeline
