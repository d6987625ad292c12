/*
 * Lists, main display and mode queries go straight to the shared DisplaySystem; the rest combines
 * it with the AgentState's capture configuration and geometry. A mode change flows
 * set_physical_mode → change_and_follow → switch_mode, then reconfigures the capture and rereads
 * the settings. If the capture cannot follow, set_back undoes the switch inside change_and_follow,
 * and set_physical_mode then reconfigures the capture to its previous configuration. saved_ is
 * written only after a change fully succeeds. It is emptied by restore_physical_mode and read by
 * the destructor.
 */
#include "displays/desktop_displays.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "capture/capture_session.hpp"
#include "kivo/core/log.hpp"
#include "kivo/displays/display_settings.hpp"
#include "runtime/agent_state.hpp"
#include "runtime/refusals.hpp"

namespace kivo::agent {

DesktopDisplays::DesktopDisplays(std::shared_ptr<displays::DisplaySystem> system)
    : system_(std::move(system)) {}

// saved_ is filled only after a change the capture followed, so this returns the display to the
// mode it had before the first such change. A failure here is dropped.
DesktopDisplays::~DesktopDisplays() {
  if (saved_) (void)set_back(*saved_);
}

Result<std::vector<protocol::DisplayInfo>> DesktopDisplays::list_displays() {
  return system_->list_displays();
}

Result<std::uint32_t> DesktopDisplays::main_display_id() {
  return system_->main_display_id();
}

// A configuration whose display_id is empty falls through to the main display, just like having no
// configuration.
Result<std::uint32_t> DesktopDisplays::target_display(const AgentState& state) {
  if (state.geometry) return state.geometry->display_id;
  if (state.capture_config && state.capture_config->display_id) {
    return *state.capture_config->display_id;
  }
  return system_->main_display_id();
}

Result<protocol::DisplaySettings> DesktopDisplays::query_settings(const AgentState& state) {
  // An error from the preflight, such as NotConnected, is passed on unchanged; only a plain false
  // becomes PermissionDenied. The check comes before any display system call, so a refused capture
  // reads nothing.
  auto granted = state.features.permissions->preflight_screen_capture();
  if (!granted) return fail(std::move(granted).error());
  if (!*granted) return fail(KivoError::permission_denied(std::string(kScreenDeniedRefusal)));

  auto target = target_display(state);
  if (!target) return fail(target.error());
  auto main_display = system_->main_display_id();
  if (!main_display) return fail(main_display.error());
  auto listed = system_->list_displays();
  if (!listed) return fail(listed.error());
  auto current = system_->current_mode(*target);
  if (!current) return fail(current.error());
  auto candidates = system_->modes(*target);
  if (!candidates) return fail(candidates.error());

  // A missing capture configuration gives bitrate_bps_of an empty value instead of a zero rate.
  const std::optional<std::uint64_t> bitrate_kbps =
      state.capture_config ? std::optional<std::uint64_t>(state.capture_config->bitrate_kbps)
                           : std::nullopt;
  const displays::SettingsInputs inputs{.target = *target,
                                        .main_display_id = *main_display,
                                        .displays = std::move(*listed),
                                        .current = *current,
                                        .candidates = std::move(*candidates),
                                        .bitrate_bps = displays::bitrate_bps_of(bitrate_kbps)};
  return displays::display_settings(inputs);
}

Result<DesktopDisplays::SavedMode> DesktopDisplays::switch_mode(std::uint32_t display,
                                                                std::uint32_t width,
                                                                std::uint32_t height) {
  auto prior = system_->current_mode(display);
  if (!prior) return fail(prior.error());
  auto candidates = system_->modes(display);
  if (!candidates) return fail(candidates.error());
  // The prior mode id goes to choose_mode with the candidates. An empty answer means no mode of
  // exactly width × height.
  auto chosen = displays::choose_mode(*candidates, width, height, prior->mode_id);
  if (!chosen) return fail(KivoError::invalid_message("requested display mode is unavailable"));
  // The SavedMode is returned only once set_mode succeeds, so a failed set leaves the caller
  // nothing to put back.
  KIVO_TRY(system_->set_mode(display, chosen->mode_id));
  return SavedMode{.display_id = display, .mode_id = prior->mode_id};
}

Result<protocol::agent_msg::ResolutionApplied> DesktopDisplays::change_and_follow(
    AgentState& state, const protocol::SetPhysicalDisplayMode& command, std::uint32_t display,
    const protocol::CaptureConfig& next, std::uint64_t capture_epoch) {
  auto pending = switch_mode(display, command.width, command.height);
  if (!pending) return fail(pending.error());
  // Reconfiguration and the settings query are folded into one Result, so a failure of either
  // takes the same set_back path below.
  auto settings = [&]() -> Result<protocol::DisplaySettings> {
    KIVO_TRY(reconfigure_capture_session(state, next, capture_epoch));
    return query_settings(state);
  }();
  if (!settings) {
    // The display must not stay in a mode the capture could not follow.
    (void)set_back(*pending);
    return fail(settings.error());
  }
  // Only the first change of a run is remembered: the mode from before it is
  // the one to return to, and this change's prior mode is forgotten, never
  // set back.
  if (!saved_) saved_ = *pending;
  return protocol::agent_msg::ResolutionApplied{
      .route_id = command.route_id,
      .settings = std::move(*settings),
      .geometry = state.geometry.value_or(protocol::CaptureGeometry{}),
      .input_epoch = state.input_epoch};
}

Result<protocol::AgentMessage> DesktopDisplays::set_physical_mode(
    AgentState& state, const protocol::SetPhysicalDisplayMode& command,
    std::uint64_t capture_epoch) {
  // This dereference relies on the dispatcher having checked for a capture configuration. The copy
  // also outlives the reconfiguration that replaces the state's configuration.
  const protocol::CaptureConfig rollback = *state.capture_config;
  auto target = target_display(state);
  if (!target) return fail(target.error());
  protocol::CaptureConfig next = rollback;
  // A capture without a display of its own already records the target (its
  // geometry's display, else the main one): naming it would read as a new
  // target and restart the capture instead of reconfiguring it.
  if (rollback.display_id) next.display_id = *target;
  // Only the size changes; every other field of the running configuration, such as the bitrate, is
  // carried into next.
  next.width = command.width;
  next.height = command.height;

  auto applied = change_and_follow(state, command, *target, next, capture_epoch);
  if (applied) return protocol::AgentMessage{std::move(*applied)};

  // The display is already back in its prior mode here, so only the capture is returned to
  // rollback, under the same capture_epoch.
  auto back = reconfigure_capture_session(state, rollback, capture_epoch);
  // With both steps failed, the reply is an error and not ResolutionFailed, since the capture is
  // in no known state.
  if (!back) {
    return fail(
        KivoError::invalid_message(fmt::format("display mode failed: {}; rollback failed: {}",
                                               applied.error().display(), back.error().display())));
  }
  KIVO_INFO("kivo_agent", "display mode change failed", log::field("error", applied.error()));
  return protocol::AgentMessage{protocol::agent_msg::ResolutionFailed{
      .route_id = command.route_id,
      .geometry = state.geometry.value_or(protocol::CaptureGeometry{}),
      .input_epoch = state.input_epoch}};
}

// The display system's error is rewrapped as InvalidMessage with a "display mode restore failed"
// prefix.
Result<void> DesktopDisplays::set_back(const SavedMode& mode) {
  auto set = system_->set_mode(mode.display_id, mode.mode_id);
  if (set) return {};
  return fail(KivoError::invalid_message(
      fmt::format("display mode restore failed: {}", set.error().display())));
}

void DesktopDisplays::restore_physical_mode(std::string_view reason) {
  if (!saved_) return;
  // saved_ is cleared before the attempt, so a failed restore is not tried again by a later
  // restore or by the destructor.
  const SavedMode mode = *saved_;
  saved_.reset();
  auto restored = set_back(mode);
  if (restored) return;
  // One more try: a display server busy with the capture's own
  // reconfiguration may refuse the first.
  (void)set_back(mode);
  KIVO_WARN("kivo_agent", "failed to restore physical display mode",
            log::field("error", restored.error()), log::field("reason", reason));
}

}  // namespace kivo::agent
