// X11WindowSystem: the window manager's view of the desktop through EWMH:
// the client list (_NET_CLIENT_LIST), titles (_NET_WM_NAME, else WM_NAME),
// owners (_NET_WM_PID, WM_CLASS), types and states, icons (_NET_WM_ICON),
// and un-minimising through _NET_ACTIVE_WINDOW requests to the window
// manager.
//
// Without a window manager that keeps _NET_CLIENT_LIST the list is
// Unavailable ("window list"). Each call opens a connection of its own, so
// the port may be called from any thread.
#pragma once

#include <string>

#include "kivo/windows/window_system.hpp"

namespace kivo::x11 {

class X11WindowSystem final : public windows::WindowSystem {
 public:
  // `display_name` as in $DISPLAY; empty: $DISPLAY.
  explicit X11WindowSystem(std::string display_name);

  Result<std::vector<windows::DesktopWindow>> windows() override;
  std::optional<windows::WindowIcon> icon(std::uint32_t window_id) override;
  bool unminimize_windows(std::int32_t process_id) override;

 private:
  std::string display_name_;
};

}  // namespace kivo::x11
