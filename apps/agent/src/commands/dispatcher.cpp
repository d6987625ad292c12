/*
 * Turns one service command into a DispatchOutcome. dispatch_service_message visits the command
 * variant into the matching handle overload, passing a CommandContext that holds the locked state
 * and the envelope's stamp. A handler's failure becomes an "error" reply built from its KivoError.
 * The shared reply shapes and checks live here as well, along with the handlers for queries,
 * permissions, the recent history snapshot and quit.
 */
#include "commands/dispatcher.hpp"

#include <string>
#include <utility>
#include <variant>

#include "commands/command_handlers.hpp"
#include "commands/status_report.hpp"
#include "kivo/core/clock.hpp"
#include "kivo/core/log.hpp"
#include "kivo/protocol/agent_error.hpp"
#include "kivo/protocol/epoch.hpp"

namespace kivo::agent {
namespace {

// A snapshot replaces the stored one when it is the first, from a later
// service epoch, or a later revision of the same epoch.
bool is_newer_history(const RecentHistory& history,
                      const protocol::RecentHistorySnapshot& snapshot) {
  // For a stored pair (3, 7), the snapshots (4, 0) and (3, 8) replace it, while (3, 7) and (2, 9)
  // are stale. An equal revision is never newer.
  if (!history.epoch_and_revision) return true;
  const auto [epoch, revision] = *history.epoch_and_revision;
  return snapshot.service_epoch > epoch ||
         (snapshot.service_epoch == epoch && snapshot.revision > revision);
}

}  // namespace

DispatchOutcome reply_with(protocol::AgentMessage message) {
  return DispatchOutcome{.reply = std::move(message), .follow_ups = {}};
}

DispatchOutcome no_reply() {
  return DispatchOutcome{};
}

protocol::agent_msg::Status status_reply(const AgentState& state) {
  return build_status_report(state, unix_ms_now());
}

Result<void> require_pipeline(const AgentState& state) {
  if (state.capture_pipeline) return {};
  // A missing pipeline is refused as permission denied, with the inactive-session text.
  return fail(KivoError::permission_denied(std::string(kInactiveSessionRefusal)));
}

Result<void> require_screen_capture_access(AgentState& state) {
  auto granted = state.features.permissions->preflight_screen_capture();
  if (!granted) return fail(granted.error());
  if (*granted) return {};
  return fail(KivoError::permission_denied(std::string(kScreenDeniedRefusal)));
}

Handled handle(CommandContext& context, const protocol::QueryStatus&) {
  return reply_with(status_reply(context.state));
}

Handled handle(CommandContext& context, const protocol::ListDisplays&) {
  AgentState& state = context.state;
  KIVO_TRY(require_screen_capture_access(state));
  auto displays = state.features.displays->list_displays();
  if (!displays) return fail(displays.error());
  // The revision advances only after the list was read, so a failed listing leaves it unchanged
  // and each successful reply carries a new revision.
  state.display_list_revision = protocol::next_epoch(state.display_list_revision);
  return reply_with(protocol::agent_msg::DisplayList{.revision = state.display_list_revision,
                                                     .displays = std::move(*displays)});
}

Handled handle(CommandContext& context, const protocol::QueryPermission&) {
  auto status = context.state.features.permissions->status();
  if (!status) return fail(status.error());
  return reply_with(protocol::agent_msg::Permission{.status = *status});
}

Handled handle(CommandContext& context, const protocol::RequestScreenRecording&) {
  auto status =
      context.state.features.permissions->request_screen_recording(context.state, context.stamp);
  if (!status) return fail(status.error());
  return reply_with(protocol::agent_msg::Permission{.status = *status});
}

Handled handle(CommandContext& context, const protocol::RequestAccessibility&) {
  auto status =
      context.state.features.permissions->request_accessibility(context.state, context.stamp);
  if (!status) return fail(status.error());
  return reply_with(protocol::agent_msg::Permission{.status = *status});
}

Handled handle(CommandContext& context, const protocol::RecentHistorySnapshot& snapshot) {
  RecentHistory& history = context.state.history;
  // A stale snapshot is dropped with only a trace. No reply goes out in either case.
  if (!is_newer_history(history, snapshot)) {
    KIVO_TRACE("kivo_agent", "dropped stale recent history snapshot",
               log::field("service_epoch", snapshot.service_epoch),
               log::field("revision", snapshot.revision));
    return no_reply();
  }
  // The state is stored before the menu is refreshed, so the menu is built from the newly stored
  // entries.
  history.epoch_and_revision = std::pair(snapshot.service_epoch, snapshot.revision);
  history.entries = snapshot.records;
  context.state.features.status_ui->refresh_history_menu(history.entries);
  return no_reply();
}

Handled handle(CommandContext&, const protocol::Quit&) {
  // The command loop ends on "quit" before dispatching; nothing to answer.
  return no_reply();
}

DispatchOutcome dispatch_service_message(AgentState& state, const protocol::AgentStamp& stamp,
                                         const protocol::ServiceToAgent& command) {
  CommandContext context{.state = state, .stamp = stamp};
  // The overload is chosen by the static type of the variant's alternative.
  Handled handled =
      std::visit([&context](const auto& message) { return handle(context, message); }, command);
  if (handled) return std::move(*handled);
  // A failed handler yields only the "error" reply; no follow-ups are sent with it.
  return reply_with(
      protocol::agent_msg::Error{.error = protocol::agent_error_from(handled.error())});
}

}  // namespace kivo::agent
