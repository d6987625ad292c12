// The commands that act for a peer under a route: the route table itself,
// clipboard, files, audio, the window list, display settings and thumbnails.
#include <string>
#include <vector>

#include "commands/command_handlers.hpp"
#include "kivo/core/json_codec.hpp"
#include "kivo/core/log.hpp"
#include "kivo/displays/display_modes.hpp"
#include "routes/outbound_receipt.hpp"
#include "routes/routes.hpp"

namespace kivo::agent {
namespace {

// At most 20 alt-tab entries are sent.
constexpr std::size_t kAltTabMaxEntries = 20;
// The serialised entries stay below this many bytes (120 KiB and one).
constexpr std::size_t kAltTabMaxBytes = 122881;

// Resolves the route and requires it to be a host route. It returns the route or the first error
// met.
Result<RouteWire> host_route(const AgentState& state, std::uint64_t route_id) {
  auto route = state.routes.resolve_route(route_id);
  if (!route) return route;
  KIVO_TRY(require_host_route(*route));
  return route;
}

// Keeps the first 20 entries, then drops entries from the end until the
// list serialises below the byte bound.
std::vector<protocol::AltTabApp> cap_alt_tab_list(std::vector<protocol::AltTabApp> apps,
                                                  std::size_t& serialised_bytes) {
  // For example, 25 apps become 20. If those encode to 130000 bytes, entries are popped from the
  // end, re-encoding the whole list each time, until it falls below 122881 bytes or is empty. The
  // last size is left in serialised_bytes for logging.
  if (apps.size() > kAltTabMaxEntries) apps.resize(kAltTabMaxEntries);
  serialised_bytes = json::encode_document(apps).size();
  while (serialised_bytes >= kAltTabMaxBytes && !apps.empty()) {
    apps.pop_back();
    serialised_bytes = json::encode_document(apps).size();
  }
  return apps;
}

}  // namespace

Handled handle(CommandContext& context, const protocol::ReplaceRoutes& command) {
  AgentState& state = context.state;
  // The reply is whatever the route table answers for the new revision. The features are handed to
  // it along with the routes.
  return reply_with(state.routes.replace_routes(command.revision, command.routes, state.features));
}

Handled handle(CommandContext& context, const protocol::RevokeRoute& command) {
  AgentState& state = context.state;
  return reply_with(state.routes.revoke_route(command.route_id, state.features));
}

Handled handle(CommandContext& context, const protocol::ClipboardCommand& command) {
  AgentState& state = context.state;
  auto route = state.routes.resolve_route(command.route_id);
  if (!route) return fail(route.error());
  // The clipboard needs a lease from the route table as well as a resolved route. Either failure
  // fails the command before the feature runs.
  auto lease = state.routes.clipboard_lease(*route);
  if (!lease) return fail(lease.error());
  auto reply = state.features.clipboard->command(state, command.route_id, *lease, command.command);
  if (!reply) return fail(reply.error());
  return reply_with(std::move(*reply));
}

Handled handle(CommandContext& context, const protocol::FileCommand& command) {
  AgentState& state = context.state;
  auto route = state.routes.resolve_route(command.route_id);
  if (!route) return fail(route.error());
  // A failure to resolve the route or obtain the lease fails plainly. Only a failure inside the
  // feature keeps the follow-ups it has already collected.
  auto lease = file_lease(*route);
  if (!lease) return fail(lease.error());

  DispatchOutcome outcome;
  // The feature appends its follow-ups straight into the outcome, so the ones it collected before
  // failing are kept.
  auto reply = state.features.files->command(state, command.route_id, *lease, command.command,
                                             outcome.follow_ups);
  // The follow-ups collected before a failure still go out, after the error.
  outcome.reply = reply ? std::move(*reply)
                        : protocol::AgentMessage(protocol::agent_msg::Error{
                              .error = protocol::agent_error_from(reply.error())});
  return outcome;
}

Handled handle(CommandContext& context, const protocol::AudioConfigure& command) {
  AgentState& state = context.state;
  auto route = state.routes.resolve_route(command.route_id);
  if (!route) return fail(route.error());
  std::optional<PlaybackRoute> playback;
  // Only enabling needs audio authorisation. Disabling passes no playback route.
  if (command.enabled) {
    auto authorisation = audio_authorisation(*route);
    if (!authorisation) return fail(authorisation.error());
    playback = std::move(*authorisation);
  }
  auto reply = state.features.audio->configure(state, command, playback);
  if (!reply) return fail(reply.error());
  return reply_with(std::move(*reply));
}

Handled handle(CommandContext& context, const protocol::ListAltTabWindows& command) {
  AgentState& state = context.state;
  // The host route is checked first and screen capture access second, so a non-host route is
  // refused even when access is denied.
  KIVO_TRY(host_route(state, command.route_id));
  KIVO_TRY(require_screen_capture_access(state));
  auto windows = state.features.windows->list_alt_tab();
  if (!windows) return fail(windows.error());
  std::size_t bytes = 0;
  std::vector<protocol::AltTabApp> apps = cap_alt_tab_list(std::move(*windows), bytes);
  KIVO_INFO("kivo_agent", "alt-tab apps after cap", log::field("after_cap", apps.size()),
            log::field("bytes", bytes));
  return reply_with(
      protocol::agent_msg::AltTabList{.route_id = command.route_id, .apps = std::move(apps)});
}

Handled handle(CommandContext& context, const protocol::QueryDisplaySettings& command) {
  AgentState& state = context.state;
  KIVO_TRY(host_route(state, command.route_id));
  auto settings = state.features.displays->query_settings(state);
  if (!settings) return fail(settings.error());
  return reply_with(protocol::agent_msg::DisplaySettingsResult{.route_id = command.route_id,
                                                               .settings = std::move(*settings)});
}

Handled handle(CommandContext& context, const protocol::SetPhysicalDisplayMode& command) {
  AgentState& state = context.state;
  KIVO_TRY(host_route(state, command.route_id));
  // The size check comes before the input epoch and active-session checks. A stale expected epoch
  // or a missing capture configuration refuses the request before the displays feature is called.
  if (command.width < displays::kMinModeWidth || command.height < displays::kMinModeHeight) {
    return fail(KivoError::invalid_message(fmt::format(
        "display mode must be at least {}x{}", displays::kMinModeWidth, displays::kMinModeHeight)));
  }
  if (command.expected_epoch != state.input_epoch) {
    return fail(KivoError::invalid_message("stale display mode request input epoch"));
  }
  if (!state.capture_config) {
    return fail(KivoError::permission_denied(std::string(kInactiveSessionRefusal)));
  }
  auto reply =
      state.features.displays->set_physical_mode(state, command, context.stamp.capture_epoch);
  if (!reply) return fail(reply.error());
  return reply_with(std::move(*reply));
}

Handled handle(CommandContext& context, const protocol::CaptureDisplayThumbnail& command) {
  AgentState& state = context.state;
  // Zero ids and a missing bulk writer are refused as ordinary "error" replies.
  if (command.request_id == 0) {
    return fail(KivoError::invalid_message("thumbnail request_id must be non-zero"));
  }
  if (command.display_id == 0) {
    return fail(KivoError::invalid_message("thumbnail display_id must be non-zero"));
  }
  if (!state.bulk_writer) return fail(KivoError::invalid_message("agent bulk fd is not installed"));

  // Every outcome from here goes out on the thumbnail path, not as a reply.
  if (!state.routes.host_routes()) {
    // Without a host route, the refusal is queued as a thumbnail failure and the command itself
    // gets no reply.
    KIVO_TRY(state.features.thumbnails->queue_failure(state, command, kHostRouteRefusal));
    return no_reply();
  }
  auto may_capture = state.features.permissions->preflight_screen_capture();
  if (!may_capture) return fail(may_capture.error());
  // When screen capture is denied, the denial is queued on the thumbnail path instead of being
  // answered.
  if (!*may_capture) {
    KIVO_TRY(state.features.thumbnails->queue_failure(state, command, kScreenDeniedRefusal));
    return no_reply();
  }
  KIVO_TRY(state.features.thumbnails->queue(state, command));
  return no_reply();
}

namespace {

// The receipt tables of the features that write outbound bulk frames.
class FeatureReceiptTables final : public OutboundReceiptTables {
 public:
  // Connects receipt settlement to the features. The file feature is given the state, while the
  // clipboard feature settles from the receipt alone.
  explicit FeatureReceiptTables(AgentState& state) : state_(state) {}
  bool settle_file_receipt(const protocol::OutboundReceipt& receipt) override {
    return state_.features.files->settle_receipt(state_, receipt);
  }
  bool settle_clipboard_receipt(const protocol::OutboundReceipt& receipt) override {
    return state_.features.clipboard->settle_receipt(receipt);
  }

 private:
  AgentState& state_;
};

}  // namespace

Handled handle(CommandContext& context, const protocol::OutboundReceipt& command) {
  FeatureReceiptTables tables(context.state);
  // settle_outbound_receipt decides which table the receipt goes to. The command never answers,
  // whether or not a table claims it.
  settle_outbound_receipt(command, tables);
  return no_reply();
}

}  // namespace kivo::agent
