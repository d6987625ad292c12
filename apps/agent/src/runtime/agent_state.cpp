#include "runtime/agent_state.hpp"

#include "kivo/core/log.hpp"

namespace kivo::agent {

protocol::CaptureStatus stopped_capture_status() {
  return protocol::CaptureStatus{.running = false,
                                 .backend = std::string(protocol::kNoPipelineBackendName),
                                 .message_key = std::string(protocol::kCaptureStoppedKey)};
}

AgentState::AgentState(Features engines) : features(std::move(engines)) {}

AgentState::~AgentState() {
  // The display mode goes back to the user's once more, whatever happened.
  features.displays->restore_physical_mode("runtime_drop");
}

}  // namespace kivo::agent
