// The alt-tab list: one representative window per application, as a task
// switcher shows them, with the application's icon as a 64x64 PNG.
//
// Threads: free functions; the WindowSystem is called on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kivo/core/result.hpp"
#include "kivo/protocol/alt_tab_app.hpp"
#include "kivo/windows/window_system.hpp"

namespace kivo::windows {

inline constexpr std::size_t kMaxAltTabApps = 20;

struct AltTabSelection {
  // At most 20, one per process, in the order each process first appears.
  std::vector<DesktopWindow> chosen;
  std::size_t system_layer_filtered = 0;
  std::size_t activation_policy_filtered = 0;
};

// Skips windows outside the normal layer, without a process or without any
// title (its own, else its application's name); keeps per process the best
// window: active and on screen first, then one with a title of its own,
// then the larger (an equal area keeps the earlier); then drops processes a
// task switcher would not show.
AltTabSelection select_alt_tab_windows(const std::vector<DesktopWindow>& windows);

// The title shown for a window: its own when not blank, else its
// application's name.
std::string display_title(const DesktopWindow& window);

// The window id in lower-case hexadecimal without prefix (6703 → "1a2f").
std::string hwnd_text(std::uint32_t window_id);

// The list for the service: selection, titles, ids and icons (an icon that
// cannot be made leaves its text empty). Errors are the window system's.
Result<std::vector<protocol::AltTabApp>> build_alt_tab_list(WindowSystem& system);

}  // namespace kivo::windows
