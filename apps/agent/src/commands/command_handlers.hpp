// The handlers behind dispatch_service_message, one per command, grouped by
// area in capture_commands.cpp, input_commands.cpp, route_commands.cpp and
// dispatcher.cpp. A handler either answers (a reply, possibly an "error"
// built directly, and follow-ups) or fails with the KivoError that becomes
// the "error" reply.
#pragma once

#include <string_view>

#include "commands/dispatcher.hpp"
#include "kivo/core/result.hpp"
#include "kivo/protocol/service_message.hpp"
#include "runtime/agent_state.hpp"
#include "runtime/refusals.hpp"

namespace kivo::agent {

using Handled = Result<DispatchOutcome>;

// Each handler receives the locked agent state and the stamp of the envelope being handled.
// Capture handlers take their capture epoch from this stamp.
struct CommandContext {
  AgentState& state;
  const protocol::AgentStamp& stamp;
};

// Shapes.
DispatchOutcome reply_with(protocol::AgentMessage message);
// An outcome with no reply and no follow-ups, for which the command loop sends nothing.
DispatchOutcome no_reply();
// Builds the status report from the state at the current Unix time in milliseconds.
protocol::agent_msg::Status status_reply(const AgentState& state);

// Checks shared by several commands.
Result<void> require_pipeline(const AgentState& state);
// Fails with the preflight's own error when the check cannot run, and with the screen-denied
// refusal when the check says no.
Result<void> require_screen_capture_access(AgentState& state);

// Capture.
Handled handle(CommandContext& context, const protocol::StartCapture& command);
// dispatch_service_message reaches these overloads through std::visit, so every alternative of
// ServiceToAgent needs a matching overload here for the visit to compile.
Handled handle(CommandContext& context, const protocol::StopCapture& command);
Handled handle(CommandContext& context, const protocol::Reconfigure& command);
Handled handle(CommandContext& context, const protocol::SwitchToWindowCapture& command);
Handled handle(CommandContext& context, const protocol::SwitchToMonitorCapture& command);
Handled handle(CommandContext& context, const protocol::RequestKeyframe& command);
Handled handle(CommandContext& context, const protocol::SetAudioEnabled& command);
Handled handle(CommandContext& context, const protocol::QueryGeometry& command);
Handled handle(CommandContext& context, const protocol::SetTargetBitrate& command);

// Input.
Handled handle(CommandContext& context, const protocol::LockScreen& command);
Handled handle(CommandContext& context, const protocol::InjectInput& command);
Handled handle(CommandContext& context, const protocol::ResetInput& command);

// Routes and the features acting for a peer.
Handled handle(CommandContext& context, const protocol::ReplaceRoutes& command);
Handled handle(CommandContext& context, const protocol::RevokeRoute& command);
Handled handle(CommandContext& context, const protocol::ClipboardCommand& command);
Handled handle(CommandContext& context, const protocol::FileCommand& command);
Handled handle(CommandContext& context, const protocol::AudioConfigure& command);
Handled handle(CommandContext& context, const protocol::ListAltTabWindows& command);
Handled handle(CommandContext& context, const protocol::QueryDisplaySettings& command);
Handled handle(CommandContext& context, const protocol::SetPhysicalDisplayMode& command);
Handled handle(CommandContext& context, const protocol::CaptureDisplayThumbnail& command);
// Settles the receipt in the feature tables and answers nothing.
Handled handle(CommandContext& context, const protocol::OutboundReceipt& command);

// Queries and the rest (dispatcher.cpp).
Handled handle(CommandContext& context, const protocol::QueryStatus& command);
Handled handle(CommandContext& context, const protocol::ListDisplays& command);
Handled handle(CommandContext& context, const protocol::QueryPermission& command);
Handled handle(CommandContext& context, const protocol::RequestScreenRecording& command);
Handled handle(CommandContext& context, const protocol::RequestAccessibility& command);
Handled handle(CommandContext& context, const protocol::RecentHistorySnapshot& command);
// Exists only so that the visit over every command compiles. The command loop ends on "quit"
// before dispatching it.
Handled handle(CommandContext& context, const protocol::Quit& command);

}  // namespace kivo::agent
