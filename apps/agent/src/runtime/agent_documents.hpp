// The documents the agent's loops produce besides replies: what a bulk frame
// or a command answers after its reply, and what a periodic step produced,
// with the stamp it goes out under.
#pragma once

#include <vector>

#include "kivo/protocol/agent_message.hpp"
#include "kivo/protocol/stamp.hpp"

namespace kivo::agent {

using AgentMessages = std::vector<protocol::AgentMessage>;

struct StampedMessage {
  protocol::AgentStamp stamp;
  protocol::AgentMessage message;
};

}  // namespace kivo::agent
