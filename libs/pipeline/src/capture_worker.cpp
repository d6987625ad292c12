#include "capture_worker.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "audio_failure.hpp"
#include "kivo/audio/audio_encoder_worker.hpp"
#include "kivo/capture/capture_stream.hpp"
#include "kivo/capture/frame_geometry.hpp"
#include "kivo/capture/geometry_tracker.hpp"
#include "kivo/capture/rect_text.hpp"
#include "kivo/capture/window_bootstrap.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/threads.hpp"
#include "kivo/video/encoder_config.hpp"
#include "kivo/video/video_emitter.hpp"
#include "kivo/video/video_encoder.hpp"

namespace kivo::pipeline {
namespace {

constexpr std::string_view kTarget = "kivo_capture";
constexpr std::string_view kAudioEncoderThread = "kivo-capture-audio-encoder";
// A window capture without a sample for this long has lost its window.
constexpr std::chrono::seconds kWindowFrameTimeout{3};

using capture::CaptureStream;
using capture::PixelSize;
using capture::RawFrame;
using capture::rect_text;
using capture::WindowBootstrap;
using protocol::CaptureConfig;

// The display capture's size is the display's own pixel size, whatever was
// asked: the encoder then never scales.
void resolve_physical_size(CaptureConfig& config, const capture::DisplayDescriptor& display) {
  if (config.window_id || display.width == 0 || display.height == 0) return;
  if (config.width == display.width && config.height == display.height) return;
  KIVO_INFO(kTarget, "Display capture resolved physical size", log::field("display_id", display.id),
            log::field("previous_width", config.width),
            log::field("previous_height", config.height), log::field("width", display.width),
            log::field("height", display.height));
  config.width = display.width;
  config.height = display.height;
}

std::string optional_text(const std::optional<double>& value) {
  return value ? fmt::format("{}", *value) : std::string("none");
}

std::int64_t microseconds_of(std::chrono::steady_clock::time_point at) {
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
}

class Worker {
 public:
  Worker(std::shared_ptr<PipelineCells> cells, RunState run, PipelinePorts ports)
      : cells_(std::move(cells)),
        run_(std::move(run)),
        ports_(std::move(ports)),
        emitter_(cells_->encoder) {}

  void run() {
    Result<void> set_up = set_up_run();
    if (set_up) set_up = start_audio_encoder();
    if (!set_up) {
      run_.start_reply->send(fail(std::move(set_up).error()));
    } else {
      run_.start_reply->send(ok());
      if (auto looped = loop(); !looped) {
        KIVO_WARN(kTarget, "capture worker ended", log::field("error", looped.error()));
      }
    }
    finish();
  }

  // Ends the run after an escaping exception, as far as it can.
  void abandon() {
    run_.start_reply->close();
    cells_->running->store(false);
    cells_->requests.drop_requests();
    run_.video->close();
    stop_audio_encoder();
  }

 private:
  Result<void> set_up_run() {
    config_ = cells_->requests.config();
    auto stream =
        CaptureStream::setup(*ports_.source, config_,
                             capture::CaptureStreamCells{.running = cells_->running,
                                                         .audio_enabled = cells_->audio_enabled,
                                                         .counters = cells_->counters,
                                                         .raw_frames = run_.raw_frames,
                                                         .raw_audio = run_.raw_audio},
                             capture::CaptureStreamOptions{.clock = ports_.worker_clock});
    if (!stream) return fail(std::move(stream).error());
    stream_ = std::move(*stream);
    geometry_target_ = capture::geometry_target_of(stream_->target());
    resolve_physical_size(config_, stream_->target().display);
    if (const auto& plan = stream_->target().window_plan) {
      config_.width = plan->width;
      config_.height = plan->height;
    }
    cells_->requests.resolve_config(config_);
    if (stream_->target().window_plan) {
      surface_ = PixelSize{config_.width, config_.height};
      base_surface_ = surface_;
      bootstrap_ = WindowBootstrap::pending();
    }
    return create_encoder(config_);
  }

  // The audio side of the run, when the pipeline captures audio: the
  // encoder thread waits for the audio flag and takes the device's blocks.
  Result<void> start_audio_encoder() {
    if (!run_.audio) return ok();
    audio::AudioEncoderLinks links{
        .running = cells_->running,
        .audio_enabled = cells_->audio_enabled,
        .raw = run_.raw_system_audio,
        .sequence = [cell = cells_->audio_sequence] { return cell->get(); },
        .send =
            [channel = run_.audio](audio::EncodedAudio packet) {
              return channel->push(std::move(packet)).accepted;
            },
        .record_failure =
            [failures = cells_->last_audio_error](const audio::AudioError& error) {
              failures->record(audio_failure_record(error.display(), error.opus_status()));
            }};
    audio::AudioEncoderFactory factory =
        ports_.audio_encoders ? ports_.audio_encoders : audio::opus_encoder_factory();
    auto thread = OwnedThread::spawn(
        kAudioEncoderThread, [links = std::move(links), factory = std::move(factory)]() mutable {
          audio::AudioEncoderWorker(std::move(links), std::move(factory)).run();
        });
    if (!thread) return fail(std::move(thread).error());
    audio_encoder_ = std::move(*thread);
    return ok();
  }

  // The running flag is already clear: the encoder ends within one wait.
  void stop_audio_encoder() {
    if (run_.raw_system_audio) run_.raw_system_audio->close_and_clear();
    if (audio_encoder_.running() && audio_encoder_.join() == OwnedThread::Ended::kPanicked) {
      KIVO_ERROR(kTarget, "audio encoder thread panicked");
    }
    if (run_.audio) run_.audio->close();
  }

  Result<void> create_encoder(const CaptureConfig& config) {
    auto encoder = video::VideoEncoder::create(*ports_.encoders, config, cells_->encoder);
    if (!encoder) return fail(std::move(encoder).error());
    encoder_ = std::move(*encoder);
    return ok();
  }

  bool active() const { return cells_->running->load() && !stream_->failed(); }

  Result<void> loop() {
    while (active()) {
      // A bit-rate change still held when a step fails is dropped with the
      // turn, which tells its caller that nobody will answer.
      RequestMailbox::Requests requests = cells_->requests.take();
      if (requests.reconfiguration) KIVO_TRY(reconfigure(*requests.reconfiguration));
      if (requests.bitrate) apply_bitrate(*requests.bitrate);
      if (std::optional<RawFrame> frame = stream_->take_frame()) {
        KIVO_TRY(handle_frame(*frame));
      } else {
        watch_for_frames();
      }
      KIVO_TRY(drain());
    }
    if (stream_->failed()) KIVO_WARN(kTarget, "capture stream stopped");
    return ok();
  }

  // Window capture: frames left over from before a surface rebuild are
  // dropped, and the frames before the first encoded one may rebuild it.
  Result<void> handle_frame(const RawFrame& frame) {
    switch (bootstrap_.step_for(frame.pixel_width, frame.pixel_height)) {
      case WindowBootstrap::Step::kSkipStale:
        KIVO_DEBUG(kTarget, "skipping stale window frame after bootstrap reconfiguration",
                   log::field("width", frame.pixel_width), log::field("height", frame.pixel_height),
                   log::field("expected_width", bootstrap_.expected()->width),
                   log::field("expected_height", bootstrap_.expected()->height));
        return ok();
      case WindowBootstrap::Step::kEvaluate: {
        auto rebuilt = bootstrap_surface(frame);
        if (!rebuilt) return fail(std::move(rebuilt).error());
        // The frame was taken at the old size: the rebuilt stream's come next.
        if (*rebuilt) return ok();
        break;
      }
      case WindowBootstrap::Step::kProcess:
        break;
    }
    KIVO_TRY(encode(frame));
    bootstrap_.processed();
    return ok();
  }

  // Whether the surface was rebuilt. A failed evaluation or rebuild leaves
  // the capture at its surface; an error ends the run.
  Result<bool> bootstrap_surface(const RawFrame& frame) {
    auto evaluated = capture::evaluate_window_bootstrap(
        geometry_target_.window.has_value(),
        capture::BootstrapSample{frame.content_scale, frame.scale_factor, frame.bounding_rect},
        base_surface_, surface_);
    if (evaluated && !*evaluated) return false;
    Result<void> rebuilt = evaluated ? rebuild_window_surface(frame, **evaluated)
                                     : Result<void>(fail(std::move(evaluated).error()));
    if (!rebuilt) {
      bootstrap_.failed();
      KIVO_WARN(kTarget,
                "window capture bootstrap calibration failed; continuing with current surface",
                log::field("error", rebuilt.error()));
      return false;
    }
    bootstrap_.rebuilt((*evaluated)->next);
    // What the old session still held goes out under the old stream epoch.
    KIVO_TRY(drain());
    cells_->stream_epoch.fetch_add(1);
    return true;
  }

  // A new session and stream surface at the resized size. Nothing changes
  // unless both are in place; the old session is then finished (its output
  // waits in the encoded queue).
  Result<void> rebuild_window_surface(const RawFrame& frame,
                                      const capture::BootstrapResize& resize) {
    CaptureConfig next = config_;
    next.width = resize.next.width;
    next.height = resize.next.height;
    auto encoder = video::VideoEncoder::create(*ports_.encoders, next, cells_->encoder);
    if (!encoder) return fail(std::move(encoder).error());
    // Written out now: the target changes below. (As text, also because an
    // optional rectangle trips GCC's maybe-uninitialized check at -O3.)
    const std::string source_rect =
        geometry_target_.window ? rect_text(geometry_target_.window->source_rect_points) : "none";
    KIVO_TRY(stream_->resize_window_surface(config_, next.width, next.height));
    run_.raw_frames->clear();
    encoder_->tear_down();
    encoder_ = std::move(*encoder);

    const PixelSize current = surface_;
    config_ = next;
    cells_->requests.resolve_config(config_);
    surface_ = resize.next;
    geometry_target_ = capture::geometry_target_of(stream_->target());
    tracker_.forget_target();
    cells_->encoder->flags.awaiting.store(true);
    cells_->encoder->flags.request.store(true);

    const std::optional<capture::WindowCalibration>& calibration = geometry_target_.window;
    KIVO_INFO(
        kTarget, "window capture bootstrap reconfigured SCK surface",
        log::field("current_width", current.width), log::field("current_height", current.height),
        log::field("next_width", resize.next.width), log::field("next_height", resize.next.height),
        log::field("native_width", resize.native_width),
        log::field("native_height", resize.native_height),
        log::field("width_clamped", resize.width_clamped),
        log::field("height_clamped", resize.height_clamped),
        log::field("content_scale", optional_text(frame.content_scale)),
        log::field("scale_factor", optional_text(frame.scale_factor)),
        log::field("content_rect_points", rect_text(frame.bounding_rect)),
        log::field("calibration", calibration
                                      ? fmt::format("source {} bounds {}",
                                                    rect_text(calibration->source_rect_points),
                                                    rect_text(calibration->capture_bounds_points))
                                      : std::string("none")),
        log::field("current_source_rect_points", source_rect),
        log::field("next_source_rect_points",
                   calibration ? rect_text(calibration->source_rect_points) : std::string("none")),
        log::field("display_bounds_points", rect_text(geometry_target_.display_bounds_points)));
    return ok();
  }

  // A window that is gone or hidden may just stop producing frames; the run
  // ends then rather than stream nothing for ever.
  void watch_for_frames() {
    if (!stream_->target().window) return;
    const std::optional<Clock::time_point> last = stream_->last_sample_time();
    if (!last || ports_.worker_clock->now() - *last < kWindowFrameTimeout) return;
    KIVO_WARN(kTarget, "window capture produced no frames; marking stream failed",
              log::field("window_id", stream_->target().window->id));
    stream_->mark_failed();
  }

  Result<void> reconfigure(const RequestMailbox::Reconfiguration& request) {
    CaptureConfig next = request.config;
    resolve_physical_size(next, stream_->target().display);
    auto outcome = stream_->apply_reconfiguration(config_, next);
    if (!outcome) return fail(std::move(outcome).error());

    if (video::even_size(next.width, next.height) == encoder_->encoded_size()) {
      KIVO_TRY(encoder_->reconfigure_in_place(next));
    } else {
      KIVO_TRY(replace_encoder(next));
    }
    config_ = next;
    cells_->requests.resolve_config(config_);
    cells_->geometry.clear();
    tracker_.forget_target();
    generation_ = request.generation;
    return ok();
  }

  void apply_bitrate(const BitrateRequest& request) {
    Result<void> applied = encoder_->apply_bitrate_update(request.config());
    if (applied) config_.bitrate_kbps = request.config().bitrate_kbps;
    request.answer(std::move(applied));
  }

  // A new session at `config`'s size; what the old one still held is sent
  // first, and the new stream of pictures opens with a key frame.
  Result<void> replace_encoder(const CaptureConfig& config) {
    encoder_->tear_down();
    KIVO_TRY(drain());
    encoder_.reset();
    KIVO_TRY(create_encoder(config));
    cells_->stream_epoch.fetch_add(1);
    cells_->encoder->flags.awaiting.store(true);
    cells_->encoder->flags.request.store(true);
    return ok();
  }

  Result<void> encode(const RawFrame& frame) {
    const video::EncodedSize size =
        video::even_size(frame.pixel_buffer.width(), frame.pixel_buffer.height());
    if (size.width == 0 || size.height == 0) return ok();

    tracker_.process_frame(
        capture::FrameMetadata{.pixel_width = size.width,
                               .pixel_height = size.height,
                               .content_rect_px = frame.content_rect_valid
                                                      ? std::optional(frame.content_rect)
                                                      : std::nullopt,
                               .screen_rect_points = frame.screen_rect},
        geometry_target_, config_, generation_, cells_->geometry);

    // Sources may deliver another size than configured (a window that was
    // resized, a screen whose mode changed): the session follows the frames.
    if (size != encoder_->encoded_size()) {
      CaptureConfig resized = config_;
      resized.width = size.width;
      resized.height = size.height;
      KIVO_INFO(kTarget, "capture frame size changed", log::field("width", size.width),
                log::field("height", size.height));
      KIVO_TRY(replace_encoder(resized));
    }
    const bool force_key_frame = cells_->encoder->flags.request.exchange(false);
    const capture::PixelBuffer& image = frame.pixel_buffer;
    return encoder_->encode_frame(
        video::RawFrame{
            .pixel_format = video::kPixelFormatBgra,
            .image = video::BgraView{image.data(), image.width(), image.height(), image.stride()},
            .pts_us = microseconds_of(frame.presentation_time),
            .changes = &frame.changes},
        force_key_frame);
  }

  Result<void> drain() {
    auto drained = emitter_.drain(cells_->stream_epoch.load(), [this](video::EncodedVideoFrame f) {
      const bool key_frame = f.key_frame;
      return run_.video->push(std::move(f), key_frame) != EncodedVideoChannel::Push::kClosed;
    });
    if (!drained) return fail(std::move(drained).error());
    if (*drained == video::DrainOutcome::kReceiverGone) cells_->running->store(false);
    return ok();
  }

  void finish() {
    cells_->running->store(false);
    if (stream_) {
      if (auto torn = stream_->teardown(); !torn) {
        KIVO_WARN(kTarget, "capture stream teardown failed", log::field("error", torn.error()));
      }
    }
    run_.raw_frames->close_and_clear();
    run_.raw_audio->close_and_clear();
    stop_audio_encoder();
    if (encoder_) {
      encoder_->tear_down();
      (void)drain();
      encoder_.reset();
    }
    (void)cells_->encoder->queue.take_all();
    cells_->requests.drop_requests();
    stream_.reset();
    run_.video->close();
  }

  std::shared_ptr<PipelineCells> cells_;
  RunState run_;
  PipelinePorts ports_;
  video::VideoEmitter emitter_;
  std::unique_ptr<CaptureStream> stream_;
  std::unique_ptr<video::VideoEncoder> encoder_;
  // The configuration the stream and the encoder run.
  CaptureConfig config_;
  // The generation of the last reconfiguration applied; 0 before any.
  std::uint64_t generation_ = 0;
  capture::GeometryTarget geometry_target_;
  // This run's memory of earlier frames; a new run starts afresh.
  capture::FrameGeometryTracker tracker_;
  OwnedThread audio_encoder_;
  // Window capture's surface, the one it had at setup, and its one-time
  // rebuild; a display capture never rebuilds.
  PixelSize surface_;
  PixelSize base_surface_;
  WindowBootstrap bootstrap_ = WindowBootstrap::finished();
};

}  // namespace

void run_capture_worker(std::shared_ptr<PipelineCells> cells, RunState run, PipelinePorts ports) {
  const std::shared_ptr<std::atomic<bool>> panicked = run.panicked;
  Worker worker(std::move(cells), std::move(run), std::move(ports));
  try {
    worker.run();
  } catch (const std::exception& error) {
    KIVO_ERROR(kTarget, "capture worker panicked", log::field("error", error.what()));
    panicked->store(true);
    worker.abandon();
  } catch (...) {
    KIVO_ERROR(kTarget, "capture worker panicked");
    panicked->store(true);
    worker.abandon();
  }
}

}  // namespace kivo::pipeline
