// PermissionsFeature: whether the desktop lets the agent read the screen and
// post input, the status "query_permission" reports, and the two requests.
// The checks of other commands ask the two preflights.
//
// Every method runs on the command loop with the AgentState lock held. The
// base class is the unbuilt feature: NotImplemented "permissions".
#pragma once

#include "kivo/core/result.hpp"
#include "kivo/protocol/agent_message.hpp"
#include "kivo/protocol/stamp.hpp"

namespace kivo::agent {

struct AgentState;

class PermissionsFeature {
 public:
  virtual ~PermissionsFeature() = default;

  virtual Result<bool> preflight_screen_capture() { return unbuilt(); }
  virtual Result<bool> preflight_post_event() { return unbuilt(); }
  virtual Result<protocol::PermissionStatus> status() { return unbuilt(); }
  // Start the request (its outcome follows as a "permission" event) and
  // answer with the status as it stands.
  virtual Result<protocol::PermissionStatus> request_screen_recording(AgentState&,
                                                                      const protocol::AgentStamp&) {
    return unbuilt();
  }
  virtual Result<protocol::PermissionStatus> request_accessibility(AgentState&,
                                                                   const protocol::AgentStamp&) {
    return unbuilt();
  }

 private:
  static Unexpected<KivoError> unbuilt() { return fail(KivoError::not_implemented("permissions")); }
};

}  // namespace kivo::agent
