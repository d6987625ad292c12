/*
 * Picks one window per process for the alt-tab list and turns each pick into a title, hex id and
 * base64 PNG icon. select_alt_tab_windows walks the window manager's list once. It keeps a
 * Candidate per process in per_process, at the slot that process's first window got, and replaces
 * it whenever better() prefers a later window. A second pass drops non-regular applications and
 * caps the result at kMaxAltTabApps. build_alt_tab_list fetches the windows, runs that selection,
 * logs the counters, then asks the window system for each chosen window's icon.
 */
#include "kivo/windows/alt_tab.hpp"

#include <cmath>
#include <map>

#include "fmt/format.h"
#include "kivo/core/base64.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/utf8.hpp"
#include "kivo/windows/icon_png.hpp"

namespace kivo::windows {
namespace {

constexpr std::string_view kLogTarget = "kivo_agent";

// The facts better() compares, computed once per window; `window` points into the caller's vector,
// so a Candidate is valid only while that vector lives.
struct Candidate {
  const DesktopWindow* window = nullptr;
  bool active_on_screen = false;
  bool own_title = false;
  double area = 0;
};

// Gives 0 when either side is non-positive, NaN or infinite, so a broken size never outranks a
// real one: -5x10 gives 0, 1x1 gives 1.
double area_of(const DesktopWindow& window) {
  const bool usable = std::isfinite(window.width) && std::isfinite(window.height) &&
                      window.width > 0 && window.height > 0;
  return usable ? window.width * window.height : 0;
}

// Whether `next` should replace `kept` as its process's window.
bool better(const Candidate& next, const Candidate& kept) {
  // Three keys in strict order; a tie on all three returns false, so the earlier window stays.
  if (next.active_on_screen != kept.active_on_screen) return next.active_on_screen;
  if (next.own_title != kept.own_title) return next.own_title;
  return next.area > kept.area;
}

}  // namespace

std::string display_title(const DesktopWindow& window) {
  return is_blank(window.title) ? window.application_name : window.title;
}

std::string hwnd_text(std::uint32_t window_id) {
  return fmt::format("{:x}", window_id);
}

AltTabSelection select_alt_tab_windows(const std::vector<DesktopWindow>& windows) {
  AltTabSelection selection;
  std::vector<Candidate> per_process;  // in first-appearance order
  std::map<std::int32_t, std::size_t> slot_of_process;
  for (const DesktopWindow& window : windows) {
    if (!window.normal_layer) {
      ++selection.system_layer_filtered;
      continue;
    }
    // Windows skipped here count in neither filter counter; a blank own title still passes when
    // application_name is not blank.
    if (window.process_id <= 0 || is_blank(display_title(window))) continue;
    const Candidate candidate{.window = &window,
                              .active_on_screen = window.active && window.on_screen,
                              .own_title = !is_blank(window.title),
                              .area = area_of(window)};
    // try_emplace stores the next per_process index only for a new process; for a repeat, slot
    // points at the existing entry and the index argument goes unused.
    auto [slot, inserted] = slot_of_process.try_emplace(window.process_id, per_process.size());
    if (inserted) {
      per_process.push_back(candidate);
    } else if (better(candidate, per_process[slot->second])) {
      per_process[slot->second] = candidate;
    }
  }
  for (const Candidate& candidate : per_process) {
    // Checked on the winning window only, after the per-process pass, so a process counts once
    // here however many windows it had.
    if (!candidate.window->regular_application) {
      ++selection.activation_policy_filtered;
      continue;
    }
    // Processes past the twentieth are dropped without counting; filtered processes take no place
    // in the twenty.
    if (selection.chosen.size() < kMaxAltTabApps) selection.chosen.push_back(*candidate.window);
  }
  return selection;
}

Result<std::vector<protocol::AltTabApp>> build_alt_tab_list(WindowSystem& system) {
  auto windows = system.windows();
  // On failure no selection is made and the window system's error passes through unchanged.
  if (!windows) return fail(windows.error());
  KIVO_DEBUG(kLogTarget, "alt-tab window count", log::field("count", windows->size()));
  const AltTabSelection selection = select_alt_tab_windows(*windows);
  KIVO_DEBUG(kLogTarget, "alt-tab filtered system layer windows",
             log::field("system_layer_filtered", selection.system_layer_filtered));
  KIVO_DEBUG(kLogTarget, "alt-tab filtered non-regular applications",
             log::field("activation_policy_filtered", selection.activation_policy_filtered));

  std::vector<protocol::AltTabApp> apps;
  apps.reserve(selection.chosen.size());
  for (const DesktopWindow& window : selection.chosen) {
    std::string icon_text;
    // Without an icon, icon_text stays empty and the window is still listed.
    if (auto icon = system.icon(window.id)) icon_text = base64_encode(icon_png(*icon));
    apps.push_back(protocol::AltTabApp{.title = display_title(window),
                                       .icon_png_base64 = std::move(icon_text),
                                       .hwnd = hwnd_text(window.id)});
  }
  // The final count, after both filters and the cap.
  KIVO_INFO(kLogTarget, "alt-tab filtered count", log::field("filtered", apps.size()));
  return apps;
}

}  // namespace kivo::windows
