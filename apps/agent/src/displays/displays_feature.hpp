// DisplaysFeature: the display list, the display settings with their modes,
// and the physical mode change with its restore.
//
// Every method runs with the AgentState lock held. The base class is the
// unbuilt feature: NotImplemented "displays", no mode to restore.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kivo/core/result.hpp"
#include "kivo/protocol/agent_message.hpp"
#include "kivo/protocol/service_message.hpp"

namespace kivo::agent {

struct AgentState;

class DisplaysFeature {
 public:
  virtual ~DisplaysFeature() = default;

  virtual Result<std::vector<protocol::DisplayInfo>> list_displays() { return unbuilt(); }
  virtual Result<std::uint32_t> main_display_id() { return unbuilt(); }
  // The settings of the display being captured (else the main one).
  virtual Result<protocol::DisplaySettings> query_settings(const AgentState&) { return unbuilt(); }
  // After the dispatcher's checks (host route, minimum size, input epoch,
  // a capture configuration). The capture that follows the new mode takes
  // `capture_epoch`.
  virtual Result<protocol::AgentMessage> set_physical_mode(AgentState&,
                                                           const protocol::SetPhysicalDisplayMode&,
                                                           std::uint64_t /*capture_epoch*/) {
    return unbuilt();
  }
  // Puts back a physical mode changed earlier; `reason` names the caller
  // ("stop_capture", "route_cleanup", ...).
  virtual void restore_physical_mode(std::string_view /*reason*/) {}

 private:
  static Unexpected<KivoError> unbuilt() { return fail(KivoError::not_implemented("displays")); }
};

}  // namespace kivo::agent
