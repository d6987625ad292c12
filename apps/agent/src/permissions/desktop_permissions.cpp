/*
 * Adapts the desktop's screen and event-posting checks to the permissions feature: the preflights
 * call the ports directly, while the status and both requests go through a PermissionRequests
 * built from the same ports.
 */
#include "permissions/desktop_permissions.hpp"

#include <utility>

#include "runtime/agent_state.hpp"

namespace kivo::agent {

// ports_ is declared before requests_, so it is already filled when screen_granted() reads it
// here; no prompt is passed, so the requests keep their default one, which does nothing.
DesktopPermissions::DesktopPermissions(DesktopPermissionPorts ports)
    : ports_(std::move(ports)),
      requests_(PermissionPorts{.screen_access = screen_granted(),
                                .post_event_access = ports_.post_event_access,
                                .post_to_main = ports_.post_to_main}) {}

std::function<bool()> DesktopPermissions::screen_granted() const {
  if (!ports_.screen_access) return {};
  // The lambda keeps its own copy of the check, and both kRefused and kNoDisplay count as not
  // granted.
  return [access = ports_.screen_access] { return access() == ScreenAccess::kGranted; };
}

Result<bool> DesktopPermissions::preflight_screen_capture() {
  if (!ports_.screen_access) return true;
  switch (ports_.screen_access()) {
    case ScreenAccess::kGranted:
      return true;
    case ScreenAccess::kRefused:
      return false;
    case ScreenAccess::kNoDisplay:
      return fail(KivoError::not_connected());
  }
  // Reached only by a value outside the three enumerators.
  return false;
}

Result<bool> DesktopPermissions::preflight_post_event() {
  return ports_.post_event_access && ports_.post_event_access();
}

Result<protocol::PermissionStatus> DesktopPermissions::status() {
  return requests_.status();
}

Result<protocol::PermissionStatus> DesktopPermissions::request_screen_recording(
    AgentState& state, const protocol::AgentStamp& stamp) {
  return requests_.request(PermissionKind::kScreenRecording, stamp, state.sender);
}

Result<protocol::PermissionStatus> DesktopPermissions::request_accessibility(
    AgentState& state, const protocol::AgentStamp& stamp) {
  return requests_.request(PermissionKind::kAccessibility, stamp, state.sender);
}

}  // namespace kivo::agent
