/*
 * Builds, adjusts and releases one platform capture stream. setup fetches the shareable content
 * with a timeout and picks the display. For a window id it also finds the window and its stream
 * plan, then builds the output delegate over shared cells, creates the stream, adds the screen and
 * audio outputs and waits for the start. Later changes go through update_stream, which waits for
 * each completion with a timeout. teardown stops the stream, removes its outputs, waits for
 * callbacks and then releases the stream, delegate and content; the destructor runs it and drops
 * its result.
 */
#include "kivo/capture/capture_stream.hpp"

#include <condition_variable>
#include <mutex>

#include "completion_cell.hpp"
#include "kivo/capture/rect_text.hpp"
#include "kivo/capture/stream_configuration.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/one_shot.hpp"

namespace kivo::capture {
namespace {

constexpr std::string_view kTarget = "kivo_capture";

// Every stream failure here becomes an invalid-message error carrying the given text.
KivoError stream_error(std::string_view text) {
  return KivoError::invalid_message(std::string(text));
}

// Asks for the shareable content and waits for it.
Result<std::shared_ptr<const ShareableContent>> fetch_content(ScreenSource& source,
                                                              const Clock& clock) {
  // Only whether an error arrived is kept; the error's detail is dropped.
  struct Reply {
    std::shared_ptr<const ShareableContent> content;
    bool failed = false;
  };
  // The callback holds its own reference to the one-shot, so a reply that arrives after the
  // timeout still has somewhere to go.
  auto shot = std::make_shared<OneShot<Reply>>();
  source.get_shareable_content(
      ShareableContentOptions{.exclude_desktop_windows = false, .on_screen_windows_only = false},
      [shot](std::shared_ptr<const ShareableContent> content, std::optional<StreamError> error) {
        shot->send(Reply{.content = std::move(content), .failed = error.has_value()});
      });
  std::optional<Reply> reply;
  // Any wait outcome other than a received value, such as passing the deadline now +
  // kContentTimeout, is reported as a timeout.
  if (shot->wait_until(clock, clock.now() + kContentTimeout, reply) !=
      OneShot<Reply>::Wait::kValue) {
    return fail(stream_error("screencapturekit shareable content timed out"));
  }
  if (reply->failed) return fail(stream_error("screencapturekit shareable content failed"));
  // A reply without an error but also without content is still a failure.
  if (!reply->content)
    return fail(stream_error("screencapturekit returned empty shareable content"));
  return reply->content;
}

void log_window_plan(const WindowDescriptor& window, const WindowStreamPlan& plan) {
  // The pixel source rect starts at the inset on both axes and has the plan's aligned width and
  // height.
  const double inset = plan.inset_px;
  KIVO_INFO(kTarget, "configured SCK window capture surface", log::field("window_id", window.id),
            log::field("window_frame_points", rect_text(window.frame)),
            log::field("filter_content_rect_points", rect_text(plan.content_rect)),
            log::field("stream_source_rect_points", rect_text(plan.source_rect)),
            log::field("capture_bounds_points_global", rect_text(plan.capture_bounds)),
            log::field("stream_source_rect_px",
                       rect_text(protocol::Rect{
                           {inset, inset},
                           {static_cast<double>(plan.width), static_cast<double>(plan.height)}})),
            log::field("point_pixel_scale", plan.point_pixel_scale),
            log::field("width", plan.width), log::field("height", plan.height));
}

}  // namespace

// The failure flag and both instant cells are created here and later shared with the delegate that
// setup builds.
CaptureStream::CaptureStream(CaptureStreamCells cells, std::shared_ptr<const Clock> clock)
    : cells_(std::move(cells)),
      clock_(std::move(clock)),
      stream_failed_(std::make_shared<std::atomic<bool>>(false)),
      capture_start_(std::make_shared<InstantCell>()),
      last_sample_(std::make_shared<InstantCell>()) {}

// When any step fails, its error is returned and the partly built object is destroyed; its
// destructor then tears down whatever stream was already created.
Result<std::unique_ptr<CaptureStream>> CaptureStream::setup(ScreenSource& source,
                                                            const protocol::CaptureConfig& config,
                                                            CaptureStreamCells cells,
                                                            CaptureStreamOptions options) {
  const Clock& clock = *options.clock;
  std::unique_ptr<CaptureStream> self(new CaptureStream(std::move(cells), options.clock));

  auto content = fetch_content(source, clock);
  if (!content) return fail(std::move(content).error());
  self->content_ = *content;

  // This fails when there are no displays or a requested id is absent. Without a requested id, it
  // takes the main display and then the first one.
  auto display = choose_display(*self->content_, config.display_id, source.main_display_id());
  if (!display) return fail(std::move(display).error());

  ContentFilter filter = ContentFilter::display(display->id);
  if (config.window_id) {
    auto window = find_window(*self->content_, *config.window_id);
    if (!window) return fail(std::move(window).error());
    // The window's own display replaces the choice only when no display was requested. If the
    // window lies on no display, the default choice stays.
    if (!config.display_id) {
      if (auto lies_on = display_of_window(*self->content_, *window)) *display = *lies_on;
    }
    auto plan = options.plan_window(*window, *display);
    if (!plan) return fail(std::move(plan).error());
    self->target_.window = *window;
    self->target_.window_plan = *plan;
    log_window_plan(*window, *plan);
    filter = ContentFilter::window(window->id);
  }
  self->target_.display = *display;

  // Audio is read once here. Later configurations use captures_audio_, not the live shared flag.
  self->captures_audio_ = self->cells_.audio_enabled->load();
  const StreamConfiguration configuration =
      make_stream_configuration(config, self->captures_audio_, self->target_.window_plan);

  // The delegate gets a fresh screen-callback counter of its own, and is_window is true only for
  // window captures.
  self->delegate_ = std::make_shared<StreamOutputDelegate>(
      StreamDelegateCells{
          .raw_frames = self->cells_.raw_frames,
          .raw_audio = self->cells_.raw_audio,
          .running = self->cells_.running,
          .stream_failed = self->stream_failed_,
          .audio_enabled = self->cells_.audio_enabled,
          .capture_start = self->capture_start_,
          .last_sample = self->last_sample_,
          .screen_callbacks = std::make_shared<std::atomic<std::uint32_t>>(0),
          .counters = self->cells_.counters,
          .is_window = self->target_.window.has_value(),
      },
      options.clock);

  auto stream = source.create_stream(filter, configuration, self->delegate_);
  if (!stream) return fail(std::move(stream).error());
  self->stream_ = std::move(*stream);

  // Both outputs are added even when audio is off; the configuration built above decides whether
  // audio is captured.
  if (!self->stream_->add_output(OutputType::kScreen)) {
    return fail(stream_error("screencapturekit add stream output failed"));
  }
  if (!self->stream_->add_output(OutputType::kAudio)) {
    return fail(stream_error("screencapturekit add audio output failed"));
  }

  CompletionCell started;
  self->stream_->start_capture(started.handler());
  KIVO_TRY(started.wait(clock, kStartTimeout, "screencapturekit start capture"));
  // capture_start is stamped only after the start completes, so it stays empty after a failed or
  // timed-out start.
  self->capture_start_->set(clock.now());
  return self;
}

// teardown errors are dropped here. After an explicit teardown stream_ is empty, so this call only
// returns ok.
CaptureStream::~CaptureStream() {
  (void)teardown();
}

std::optional<RawFrame> CaptureStream::take_frame() {
  // Waits up to kFrameWait and returns empty if no frame was queued in that time.
  return cells_.raw_frames->pop_for(kFrameWait);
}

Result<void> CaptureStream::update_stream(const StreamConfiguration& configuration) {
  // Once teardown has released the stream, every update fails at once.
  if (!stream_) return fail(stream_error("screencapturekit update configuration failed"));
  CompletionCell updated;
  stream_->update_configuration(configuration, updated.handler());
  return updated.wait(*clock_, kUpdateTimeout, "screencapturekit update configuration");
}

Result<void> CaptureStream::apply_audio_request(std::optional<bool> request,
                                                const protocol::CaptureConfig& config) {
  // An empty request changes nothing. Turning audio off clears the queued audio before the update,
  // and captures_audio_ changes only after the update succeeds.
  if (!request) return ok();
  if (!*request) cells_.raw_audio->clear();
  KIVO_TRY(update_stream(make_stream_configuration(config, *request, target_.window_plan)));
  captures_audio_ = *request;
  return ok();
}

Result<void> CaptureStream::resize_window_surface(const protocol::CaptureConfig& config,
                                                  std::uint32_t width, std::uint32_t height) {
  // Only the plan's pixel size changes; its rects and inset stay. The stored plan is replaced only
  // after the stream accepts the update.
  if (!target_.window_plan) return fail(stream_error("capture target is not a window"));
  WindowStreamPlan resized = *target_.window_plan;
  resized.width = width;
  resized.height = height;
  KIVO_TRY(update_stream(make_stream_configuration(config, captures_audio_, resized)));
  target_.window_plan = resized;
  return ok();
}

Result<ReconfigureOutcome> CaptureStream::apply_reconfiguration(
    const protocol::CaptureConfig& current, protocol::CaptureConfig& next) {
  // On the same window, the requested width and height are overwritten with the current ones, so a
  // window capture never counts a size change here.
  if (current.window_id && next.window_id == current.window_id) {
    next.width = current.width;
    next.height = current.height;
  }
  // Queued frames are dropped on every call, even when the outcome is kUnchanged.
  cells_.raw_frames->clear();

  const bool size_or_rate =
      next.width != current.width || next.height != current.height || next.fps != current.fps;
  const bool other = next.bitrate_kbps != current.bitrate_kbps ||
                     next.display_id != current.display_id || next.window_id != current.window_id;
  // Only size or frame-rate changes reach the stream. Bitrate, display or window changes are
  // reported as kOtherChanged without touching it.
  if (!size_or_rate && !other) return ReconfigureOutcome::kUnchanged;
  if (!size_or_rate) return ReconfigureOutcome::kOtherChanged;
  KIVO_TRY(update_stream(make_stream_configuration(next, captures_audio_, target_.window_plan)));
  return ReconfigureOutcome::kStreamUpdated;
}

// after_stop runs exactly once, with or without a stream. The first error from stopping or
// removing outputs is returned, and later errors are dropped.
Result<void> CaptureStream::teardown(const std::function<void()>& after_stop) {
  if (!stream_) {
    if (after_stop) after_stop();
    return ok();
  }
  // Every step runs whatever the earlier ones returned: a stream that was
  // not stopped cleanly must still lose its outputs and callbacks before it
  // is released.
  std::optional<KivoError> first_error;
  // The first error is kept and any later one is discarded.
  const auto keep = [&first_error](Result<void> result) {
    if (!result && !first_error) first_error = std::move(result).error();
  };

  CompletionCell stopped;
  stream_->stop_capture(stopped.handler());
  Result<void> stop_result = stopped.wait(*clock_, kStopTimeout, "screencapturekit stop capture");
  // Read after the stop: a stream that stops by itself while being stopped
  // refuses the stop, and that refusal is no teardown error.
  if (stream_failed_->load()) {
    KIVO_ERROR(kTarget, "capture stream failed");
  } else {
    keep(std::move(stop_result));
  }

  if (after_stop) after_stop();

  // Both removals are attempted before either result is checked, so a failed audio removal does
  // not leave the screen output attached.
  const bool audio_removed = stream_->remove_output(OutputType::kAudio).has_value();
  const bool screen_removed = stream_->remove_output(OutputType::kScreen).has_value();
  if (!audio_removed || !screen_removed) {
    keep(fail(stream_error("screencapturekit remove stream output failed")));
  }

  // No callback is still running when the stream, and then the delegate it calls, are released
  // below.
  stream_->wait_for_callbacks();

  stream_.reset();
  delegate_.reset();
  content_.reset();
  if (first_error) return fail(std::move(*first_error));
  return ok();
}

}  // namespace kivo::capture
