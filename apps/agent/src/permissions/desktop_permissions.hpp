// DesktopPermissions: the permissions feature over the desktop's two access
// checks and the permission requests.
#pragma once

#include <cstdint>
#include <functional>

#include "permissions/permission_requests.hpp"
#include "permissions/permissions_feature.hpp"

namespace kivo::agent {

// Whether the screen may be captured now. A display that cannot be reached
// at all is no refused permission: nothing the user grants would help.
enum class ScreenAccess : std::uint8_t { kGranted, kRefused, kNoDisplay };

struct DesktopPermissionPorts {
  // Absent: always granted.
  std::function<ScreenAccess()> screen_access;
  // Whether synthetic input events can be posted; absent: never.
  std::function<bool()> post_event_access;
  // Runs work on the main thread later (the request jobs).
  std::function<void(std::function<void()>)> post_to_main;
};

class DesktopPermissions final : public PermissionsFeature {
 public:
  explicit DesktopPermissions(DesktopPermissionPorts ports);

  // Granted when the screen can be read; NotConnected when there is no
  // display to ask, as for input while the window server is away.
  Result<bool> preflight_screen_capture() override;
  Result<bool> preflight_post_event() override;
  Result<protocol::PermissionStatus> status() override;
  // The desktop prompts no one: the request job only refreshes the status.
  Result<protocol::PermissionStatus> request_screen_recording(
      AgentState& state, const protocol::AgentStamp& stamp) override;
  Result<protocol::PermissionStatus> request_accessibility(
      AgentState& state, const protocol::AgentStamp& stamp) override;

  // The yes-or-no answer of the screen check, for the pipeline's own check
  // at each start; empty when there is no check.
  std::function<bool()> screen_granted() const;

 private:
  DesktopPermissionPorts ports_;
  PermissionRequests requests_;
};

}  // namespace kivo::agent
