/*
 * Runs the capture lifecycle on AgentState. A start builds, starts and proves a new pipeline
 * before touching the running one; only then does it stop the old one, advance the epochs, start
 * the media writers and an optional window watch, and install the pipeline. A reconfigure reshapes
 * the running pipeline in place, or falls back to a full start when the display or window changed.
 * A stop tears everything down in a fixed order. The writers see the epoch through the shared
 * capture epoch atomic that these functions publish.
 */
#include "capture/capture_session.hpp"

#include <memory>
#include <utility>

#include "kivo/core/log.hpp"
#include "kivo/protocol/epoch.hpp"
#include "runtime/refusals.hpp"

namespace kivo::agent {
namespace {

// The capture target is the same when display and window ids both match
// (absent on both sides counts as a match); without a configuration, only a
// configuration naming neither matches.
bool same_capture_target(const std::optional<protocol::CaptureConfig>& current,
                         const protocol::CaptureConfig& next) {
  // Example: the current config has display 1 and no window. A next config with display 1 and no
  // window matches. Display 2, or any window id, forces a full start.
  const std::optional<std::uint32_t> display = current ? current->display_id : std::nullopt;
  const std::optional<std::uint32_t> window = current ? current->window_id : std::nullopt;
  return display == next.display_id && window == next.window_id;
}

constexpr std::string_view kTarget = "kivo_agent";

// Retires a pipeline that never became the running capture.
void discard(std::unique_ptr<pipeline::CapturePipeline> pipeline) {
  // A null pipeline is accepted, so callers can pass whatever they hold.
  if (!pipeline) return;
  // A failed stop is only logged, since the pipeline is being thrown away and the caller returns
  // its own error.
  if (auto stopped = pipeline->stop(); !stopped) {
    KIVO_WARN(kTarget, "failed to stop abandoned capture", log::field("error", stopped.error()));
  }
}

}  // namespace

Result<void> start_capture_session(AgentState& state, const protocol::CaptureConfig& config,
                                   std::uint64_t capture_epoch,
                                   const PipelineFactory& create_pipeline) {
  auto granted = state.features.permissions->preflight_screen_capture();
  if (!granted) return fail(std::move(granted).error());
  // There are two refusals: an error from the check itself, and a plain "no", which becomes the
  // screen-denied refusal.
  if (!*granted) return fail(KivoError::permission_denied(std::string(kScreenDeniedRefusal)));
  // Window capture needs a sender because the window watch started below reports through it. This
  // is checked before any pipeline is built.
  if (config.window_id && !state.sender) {
    return fail(KivoError::invalid_message("agent.window-capture-reporter"));
  }

  auto created = create_pipeline(config);
  if (!created) return fail(std::move(created).error());
  std::unique_ptr<pipeline::CapturePipeline> pipeline = std::move(*created);
  auto outputs = pipeline->start();
  if (!outputs) return fail(std::move(outputs).error());
  auto geometry = pipeline->wait_for_geometry(std::nullopt);
  // A started pipeline that never produces geometry is stopped rather than left capturing for
  // nobody.
  if (!geometry) {
    discard(std::move(pipeline));
    return fail(std::move(geometry).error());
  }
  // The window watch below needs the running flag, so its absence is caught while the old capture
  // still runs.
  if (config.window_id && !pipeline->running_flag()) {
    discard(std::move(pipeline));
    return fail(KivoError::invalid_message("capture backend does not expose running status"));
  }

  // From here on the previous capture is gone.
  if (auto stopped = stop_capture_session(state, /*advance_input_epoch=*/false); !stopped) {
    discard(std::move(pipeline));
    return fail(std::move(stopped).error());
  }
  state.capture_epoch = capture_epoch;
  state.input_epoch = protocol::next_epoch(state.input_epoch);
  state.features.input->flush_queue(state);
  // The epoch is published before the writers start, so their first frames already carry it. The
  // audio packet sequence restarts at 0 for the new capture.
  state.shared_capture_epoch->store(capture_epoch);
  state.audio_packet_sequence->store(0);

  // Without a media writer no writer threads start, but the capture is still installed.
  if (state.media_writer) {
    auto writers =
        VideoWriters::start(VideoWriterInputs{.agent_generation = state.agent_generation,
                                              .capture_epoch = state.shared_capture_epoch,
                                              .outputs = *outputs,
                                              .writer = state.media_writer,
                                              .diagnostics = state.media_diagnostics});
    // The old capture was already stopped, so a failure here leaves the state with no pipeline.
    if (!writers) {
      // The stopped status describes the state truly: no capture runs.
      discard(std::move(pipeline));
      return fail(std::move(writers).error());
    }
    state.video_writers = std::move(*writers);
    // Audio writers start only when the pipeline exposes an audio channel.
    if (outputs->audio) {
      auto audio =
          AudioWriters::start(AudioWriterInputs{.agent_generation = state.agent_generation,
                                                .capture_epoch = state.shared_capture_epoch,
                                                .audio = outputs->audio,
                                                .writer = state.media_writer,
                                                .diagnostics = state.media_diagnostics});
      if (!audio) {
        // The video writers stay until the next stop, as the state says.
        discard(std::move(pipeline));
        return fail(std::move(audio).error());
      }
      state.audio_writers = std::move(*audio);
    }
  }

  if (config.window_id) {
    auto watch = WindowCaptureWatch::start({.running = pipeline->running_flag(),
                                            .stamp = state.stamp(),
                                            .sender = state.sender,
                                            .clock = Clock::system()});
    if (!watch) {
      discard(std::move(pipeline));
      return fail(std::move(watch).error());
    }
    state.window_watch = std::move(*watch);
  }

  // Geometry, status and pipeline are installed only after every step that can fail has passed,
  // except audio enabling.
  state.geometry = *geometry;
  state.capture_status = pipeline->status();
  state.capture_pipeline = std::move(pipeline);
  // The configuration describes the installed pipeline even when audio
  // below fails.
  state.capture_config = config;

  if (state.desired_audio) {
    // The capture stays installed when audio cannot follow; the failure is
    // the start's answer, so the service learns that audio is missing.
    KIVO_TRY(state.capture_pipeline->set_audio_enabled(true, state.audio_packet_sequence));
    state.capture_status = state.capture_pipeline->status();
  }
  // Input can follow at once rather than at the next maintenance tick.
  state.features.input->capture_started(state);
  return ok();
}

void publish_capture_epoch(AgentState& state) {
  state.shared_capture_epoch->store(state.capture_epoch);
}

Result<void> reconfigure_capture_session(AgentState& state, const protocol::CaptureConfig& config,
                                         std::uint64_t capture_epoch) {
  if (!state.capture_pipeline) {
    return fail(KivoError::permission_denied(std::string(kInactiveSessionRefusal)));
  }
  if (!same_capture_target(state.capture_config, config)) {
    return state.features.capture->start_session(state, config, capture_epoch);
  }

  // The pipeline returns the generation of the new configuration. Waiting for that generation's
  // geometry keeps a geometry left over from the old configuration from being taken. The key frame
  // request lets the reshaped stream open decodable.
  auto generation = state.capture_pipeline->reconfigure(config);
  if (!generation) return fail(generation.error());
  state.capture_pipeline->request_keyframe();
  auto geometry = state.capture_pipeline->wait_for_geometry(*generation);
  if (!geometry) return fail(geometry.error());

  // Epochs and state move only after the geometry arrived, so every earlier return leaves them
  // untouched.
  state.capture_epoch = capture_epoch;
  state.input_epoch = protocol::next_epoch(state.input_epoch);
  state.features.input->flush_queue(state);
  publish_capture_epoch(state);
  state.geometry = *geometry;
  state.capture_config = config;
  state.capture_status = state.capture_pipeline->status();
  return {};
}

Result<void> stop_capture_session(AgentState& state, bool advance_input_epoch) {
  // First: an end made here is not the window's doing.
  std::unique_ptr<WindowCaptureWatch> window_watch = std::move(state.window_watch);
  if (window_watch) window_watch->disarm();
  state.features.input->stop_worker(state);
  std::unique_ptr<VideoWriters> video_writers = std::move(state.video_writers);
  // Both writer sets are only asked to stop here and joined later, so they wind down while the
  // pipeline stops instead of one after the other.
  if (video_writers) video_writers->request_stop();
  std::unique_ptr<AudioWriters> audio_writers = std::move(state.audio_writers);
  if (audio_writers) audio_writers->request_stop();
  state.geometry.reset();
  state.capture_config.reset();
  if (advance_input_epoch) {
    state.input_epoch = protocol::next_epoch(state.input_epoch);
    state.features.input->flush_queue(state);
  }
  Result<void> result;
  // The pipeline is moved out first so the state never holds a pipeline that is being stopped. Its
  // status is read after stop so it reflects the stopped pipeline.
  if (std::unique_ptr<pipeline::CapturePipeline> pipeline = std::move(state.capture_pipeline)) {
    result = pipeline->stop();
    state.capture_status = pipeline->status();
  } else {
    state.capture_status = stopped_capture_status();
  }
  // A false join means a writer thread ended by an exception; it is only logged and does not
  // change the result.
  if (video_writers && !video_writers->join()) {
    KIVO_WARN(kTarget, "bridge thread panicked", log::field("bridge", "video"));
  }
  if (audio_writers && !audio_writers->join()) {
    KIVO_WARN(kTarget, "bridge thread panicked", log::field("bridge", "audio"));
  }
  // The physical display mode is restored on every stop, even when the pipeline stop failed,
  // because the result is returned only at the end.
  state.features.displays->restore_physical_mode("stop_capture");
  return result;
}

}  // namespace kivo::agent
