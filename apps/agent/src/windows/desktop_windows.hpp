// DesktopWindows: the windows feature over the desktop's WindowSystem: the
// alt-tab list, and bringing back a window's application before the switch
// to its capture.
//
// Every method runs with the AgentState lock held, on its caller's thread,
// and calls the window system there.
#pragma once

#include <memory>

#include "kivo/windows/window_system.hpp"
#include "windows/windows_feature.hpp"

namespace kivo::agent {

class DesktopWindows final : public WindowsFeature {
 public:
  explicit DesktopWindows(std::shared_ptr<windows::WindowSystem> system);

  // Un-minimises the windows of the process that owns the window;
  // InvalidMessage "window {id} is not listed" when no listed window has
  // that id and an owner.
  Result<void> activate_owner(std::uint32_t window_id) override;
  Result<std::vector<protocol::AltTabApp>> list_alt_tab() override;

 private:
  std::shared_ptr<windows::WindowSystem> system_;
};

}  // namespace kivo::agent
