// WindowSystem: the port to the desktop's window manager, as the alt-tab
// list and the switch to window capture need it.
//
// Threads: a backend may be called from any one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo/core/result.hpp"

namespace kivo::windows {

// One top-level window as the window manager lists it.
struct DesktopWindow {
  std::uint32_t id = 0;
  std::string title;  // may be empty
  // The owning process; 0 or less when unknown.
  std::int32_t process_id = 0;
  // The owning application's name (its class or program name).
  std::string application_name;
  // An ordinary application window, not a dock, panel, desktop or menu.
  bool normal_layer = true;
  // Whether its application is one a task switcher shows (not skipped from
  // task bars, its process alive).
  bool regular_application = true;
  bool active = false;
  bool on_screen = false;
  double width = 0;
  double height = 0;
};

// An application icon: `width` × `height` pixels, each 0xAARRGGBB with
// straight (not premultiplied) alpha, rows top to bottom.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The windows in the window manager's order. Unavailable without a
  // window manager's list (no display, or none kept).
  virtual Result<std::vector<DesktopWindow>> windows() = 0;
  // The window's application icon, the largest it offers; nothing when it
  // has none.
  virtual std::optional<WindowIcon> icon(std::uint32_t window_id) = 0;
  // Brings back the minimised windows of the process; whether any was
  // brought back. Failures are logged, never raised.
  virtual bool unminimize_windows(std::int32_t process_id) = 0;
};

}  // namespace kivo::windows
