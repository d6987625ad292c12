/*
 * Keeps displays, their mode lists and current mode ids in a vector for tests of code that uses
 * DisplaySystem. Every per-display call goes through find, which applies the global failure text
 * first and then looks the id up. set_mode also updates the display's pixel size and point size to
 * the new mode and records each successful switch in order.
 */
#include "kivo/displays/testing/fake_display_system.hpp"

#include <algorithm>

namespace kivo::displays::testing {

void FakeDisplaySystem::add_display(protocol::DisplayInfo info, std::vector<ModeCandidate> modes,
                                    std::int32_t current_mode_id) {
  // Overrides the caller's flag: the first display added is primary, every later one is not.
  info.is_primary = displays_.empty();
  displays_.push_back(Display{std::move(info), std::move(modes), current_mode_id});
}

// An unknown display id reads as mode id 0.
std::int32_t FakeDisplaySystem::current_mode_id(std::uint32_t display_id) const {
  for (const Display& display : displays_) {
    if (display.info.display_id == display_id) return display.current;
  }
  return 0;
}

Result<FakeDisplaySystem::Display*> FakeDisplaySystem::find(std::uint32_t display_id) {
  // A set failure text takes precedence over a not-found display.
  if (failure_) return fail(KivoError::invalid_message(*failure_));
  for (Display& display : displays_) {
    if (display.info.display_id == display_id) return &display;
  }
  return fail(KivoError::invalid_message("display not found"));
}

Result<std::vector<protocol::DisplayInfo>> FakeDisplaySystem::list_displays() {
  if (failure_) return fail(KivoError::invalid_message(*failure_));
  std::vector<protocol::DisplayInfo> list;
  for (const Display& display : displays_) list.push_back(display.info);
  return list;
}

Result<std::uint32_t> FakeDisplaySystem::main_display_id() {
  if (failure_) return fail(KivoError::invalid_message(*failure_));
  // With no displays there is no main one.
  if (displays_.empty()) return fail(KivoError::invalid_message("no display"));
  return displays_.front().info.display_id;
}

Result<ModeCandidate> FakeDisplaySystem::current_mode(std::uint32_t display_id) {
  auto display = find(display_id);
  if (!display) return fail(display.error());
  for (const ModeCandidate& mode : (*display)->modes) {
    if (mode.mode_id == (*display)->current) return mode;
  }
  // The current id must appear in the display's own mode list.
  return fail(KivoError::invalid_message("current mode not listed"));
}

Result<std::vector<ModeCandidate>> FakeDisplaySystem::modes(std::uint32_t display_id) {
  auto display = find(display_id);
  if (!display) return fail(display.error());
  return (*display)->modes;
}

Result<void> FakeDisplaySystem::set_mode(std::uint32_t display_id, std::int32_t mode_id) {
  auto display = find(display_id);
  if (!display) return fail(display.error());
  // Checked after find, so a global failure or an unknown display is reported in its place.
  if (mode_failure_) return fail(KivoError::invalid_message(*mode_failure_));
  auto mode = std::ranges::find_if((*display)->modes, [&](const ModeCandidate& candidate) {
    return candidate.mode_id == mode_id;
  });
  // Only ids from the display's own list are accepted.
  if (mode == (*display)->modes.end()) return fail(KivoError::invalid_message("unknown mode"));
  (*display)->current = mode_id;
  (*display)->info.pixel_width = mode->width;
  (*display)->info.pixel_height = mode->height;
  (*display)->info.frame_points.size = {static_cast<double>(mode->width),
                                        static_cast<double>(mode->height)};
  // Only switches that got this far are recorded.
  switches_.emplace_back(display_id, mode_id);
  return ok();
}

}  // namespace kivo::displays::testing
