// The dispatch of the service's commands: the checks each command runs
// first, the feature work it hands on, and the reply it names.
#pragma once

#include <optional>
#include <vector>

#include "kivo/protocol/agent_message.hpp"
#include "kivo/protocol/service_message.hpp"
#include "kivo/protocol/stamp.hpp"
#include "runtime/agent_state.hpp"

namespace kivo::agent {

// What a handler answers: its reply (none for some commands) and the events
// that follow it. A handler that fails may still have follow-ups to send.
struct DispatchOutcome {
  std::optional<protocol::AgentMessage> reply;
  std::vector<protocol::AgentMessage> follow_ups;
};

// Runs one command with the AgentState lock held. A failure is already
// shaped as the "error" reply. "quit" is the command loop's and must not
// come here.
DispatchOutcome dispatch_service_message(AgentState& state, const protocol::AgentStamp& stamp,
                                         const protocol::ServiceToAgent& command);

}  // namespace kivo::agent
