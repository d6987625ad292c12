// A window system whose windows, icons and minimised processes a test sets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "kivo/windows/window_system.hpp"

namespace kivo::testing {

// Each override reads or records the public fields: windows() returns list unless unavailable is
// set, icon() looks up icons by window id, and unminimize_windows records every pid in unminimized
// and reports whether it was in minimized, removing it so a second call for it returns false.
class FakeWindowSystem final : public windows::WindowSystem {
 public:
  Result<std::vector<windows::DesktopWindow>> windows() override {
    if (unavailable) return fail(KivoError::unsupported("window list"));
    return list;
  }
  std::optional<windows::WindowIcon> icon(std::uint32_t window_id) override {
    auto found = icons.find(window_id);
    if (found == icons.end()) return std::nullopt;
    return found->second;
  }
  bool unminimize_windows(std::int32_t process_id) override {
    unminimized.push_back(process_id);
    return minimized.erase(process_id) > 0;
  }

  bool unavailable = false;
  std::vector<windows::DesktopWindow> list;
  std::map<std::uint32_t, windows::WindowIcon> icons;
  std::set<std::int32_t> minimized;
  std::vector<std::int32_t> unminimized;
};

}  // namespace kivo::testing
