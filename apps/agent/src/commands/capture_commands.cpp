// The capture commands: start, stop, reconfiguration and the pipeline knobs.
#include <optional>
#include <string>

#include "capture/capture_session.hpp"
#include "commands/command_handlers.hpp"
#include "kivo/core/log.hpp"
#include "kivo/protocol/epoch.hpp"
#include "routes/routes.hpp"

namespace kivo::agent {
using protocol::CaptureConfig;

// The session is started under the envelope's capture epoch. Any failure from start_session
// becomes the "error" reply, and success answers with a fresh status report.
Handled handle(CommandContext& context, const protocol::StartCapture& command) {
  KIVO_TRY(context.state.features.capture->start_session(context.state, command.config,
                                                         context.stamp.capture_epoch));
  return reply_with(status_reply(context.state));
}

Handled handle(CommandContext& context, const protocol::StopCapture& command) {
  AgentState& state = context.state;
  // A stop naming an epoch other than the current one answers "stopped" and leaves the running
  // session alone, so a late stop meant for an earlier capture cannot end a newer one.
  if (command.capture_epoch != state.capture_epoch) {
    return reply_with(protocol::agent_msg::Stopped{});
  }
  // The audio wish is cleared before stopping so that a capture started later does not turn audio
  // back on. The stop is asked to advance the input epoch, and input commands check that epoch.
  state.desired_audio = false;
  KIVO_TRY(stop_capture_session(state, /*advance_input_epoch=*/true));
  return reply_with(status_reply(state));
}

Handled handle(CommandContext& context, const protocol::Reconfigure& command) {
  KIVO_TRY(reconfigure_capture_session(context.state, command.config, context.stamp.capture_epoch));
  return reply_with(status_reply(context.state));
}

Handled handle(CommandContext& context, const protocol::SwitchToWindowCapture& command) {
  AgentState& state = context.state;
  KIVO_INFO("kivo_agent", "switch to window capture", log::field("window_id", command.window_id));
  // Raising the owner is a courtesy: the capture goes on without it.
  if (auto raised = state.features.windows->activate_owner(command.window_id); !raised) {
    KIVO_DEBUG("kivo_agent", "failed to activate window owner before capture",
               log::field("window_id", command.window_id), log::field("error", raised.error()));
  }
  // This check comes after the owner was raised, so the owner may already be in front when the
  // switch is refused for lack of an active configuration.
  if (!state.capture_config) {
    return fail(KivoError::permission_denied(std::string(kInactiveSessionRefusal)));
  }
  // Starting from a copy of the current configuration keeps its other settings, such as the
  // bitrate. Only the target changes: the display is cleared and the window is set.
  CaptureConfig config = *state.capture_config;
  config.display_id.reset();
  config.window_id = command.window_id;
  KIVO_TRY(reconfigure_capture_session(context.state, config, context.stamp.capture_epoch));
  KIVO_INFO("kivo_agent", "window capture reconfigured",
            log::field("window_id", command.window_id));
  return reply_with(status_reply(state));
}

Handled handle(CommandContext& context, const protocol::SwitchToMonitorCapture&) {
  AgentState& state = context.state;
  KIVO_INFO("kivo_agent", "switch to monitor capture");
  if (!state.capture_config) {
    return fail(KivoError::permission_denied(std::string(kInactiveSessionRefusal)));
  }
  CaptureConfig config = *state.capture_config;
  config.window_id.reset();
  // With no display kept in the configuration, the main display is used. If its id cannot be read,
  // the command fails before anything is reconfigured.
  if (!config.display_id) {
    auto main_display = state.features.displays->main_display_id();
    if (!main_display) return fail(main_display.error());
    config.display_id = *main_display;
  }
  KIVO_TRY(reconfigure_capture_session(context.state, config, context.stamp.capture_epoch));
  return reply_with(status_reply(state));
}

Handled handle(CommandContext& context, const protocol::RequestKeyframe&) {
  // A keyframe can only be requested from a running pipeline. Without one, the command is refused
  // as an inactive session.
  KIVO_TRY(require_pipeline(context.state));
  context.state.capture_pipeline->request_keyframe();
  return reply_with(status_reply(context.state));
}

Handled handle(CommandContext& context, const protocol::SetAudioEnabled& command) {
  AgentState& state = context.state;
  // Remembered first, so that a capture started later applies it.
  state.desired_audio = command.enabled;
  // When there is no pipeline, the command fails here, but the wish stored above stays in place.
  KIVO_TRY(require_pipeline(state));
  // The audio packet sequence is handed over only when enabling; disabling passes nullptr.
  KIVO_TRY(state.capture_pipeline->set_audio_enabled(
      command.enabled, command.enabled ? state.audio_packet_sequence : nullptr));
  // The cached status is refreshed from the pipeline so that the reply shows the new audio state.
  state.capture_status = state.capture_pipeline->status();
  return reply_with(status_reply(state));
}

Handled handle(CommandContext& context, const protocol::QueryGeometry&) {
  const AgentState& state = context.state;
  protocol::agent_msg::Geometry reply;
  // Without a pipeline, or before the pipeline has a geometry, the reply has no geometry and its
  // epoch is 0.
  if (state.capture_pipeline) reply.geometry = state.capture_pipeline->geometry();
  reply.geometry_epoch = reply.geometry ? reply.geometry->epoch : 0;
  return reply_with(std::move(reply));
}

Handled handle(CommandContext& context, const protocol::SetTargetBitrate& command) {
  AgentState& state = context.state;
  auto route = state.routes.resolve_route(command.route_id);
  if (!route) return fail(route.error());
  KIVO_TRY(require_host_route(*route));
  // Only positive whole multiples of 1000 pass. For example, 2500000 bps becomes 2500 kbps, while
  // 2500500 or 0 is refused before the pipeline is even checked.
  if (command.bitrate_bps == 0 || command.bitrate_bps % 1000 != 0) {
    return fail(KivoError::invalid_message("bitrate_bps must be a positive whole kbps value"));
  }
  KIVO_TRY(require_pipeline(state));

  const std::uint32_t kbps = command.bitrate_bps / 1000;
  KIVO_TRY(state.capture_pipeline->set_target_bitrate(kbps));
  // A keyframe follows the new rate. The rate is also written into the stored configuration so
  // that a later reconfigure or window switch built from that configuration keeps it.
  state.capture_pipeline->request_keyframe();
  if (state.capture_config) state.capture_config->bitrate_kbps = kbps;
  state.capture_status = state.capture_pipeline->status();
  return reply_with(protocol::agent_msg::BitrateApplied{.route_id = command.route_id,
                                                        .bitrate_bps = command.bitrate_bps});
}

}  // namespace kivo::agent
