/*
 * Implements the windows feature by asking the shared window system on every call: activate_owner
 * lists the windows, finds the one with the id and un-minimises its process, and list_alt_tab
 * builds the list from the same system.
 */
#include "windows/desktop_windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "kivo/windows/alt_tab.hpp"

namespace kivo::agent {

DesktopWindows::DesktopWindows(std::shared_ptr<windows::WindowSystem> system)
    : system_(std::move(system)) {}

Result<void> DesktopWindows::activate_owner(std::uint32_t window_id) {
  auto listed = system_->windows();
  if (!listed) return fail(listed.error());
  auto window = std::find_if(listed->begin(), listed->end(),
                             [&](const windows::DesktopWindow& w) { return w.id == window_id; });
  if (window == listed->end() || window->process_id <= 0) {
    return fail(KivoError::invalid_message(fmt::format("window {} is not listed", window_id)));
  }
  (void)system_->unminimize_windows(window->process_id);
  return ok();
}

Result<std::vector<protocol::AltTabApp>> DesktopWindows::list_alt_tab() {
  return windows::build_alt_tab_list(*system_);
}

}  // namespace kivo::agent
