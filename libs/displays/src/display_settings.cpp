/*
 * Builds the settings report for one display. The current mode, the minimum size, the bit rate and
 * the offered modes come straight from the inputs. The scale, index and primary flag come from the
 * target's display entry, else from the first primary entry, else from defaults. The effective DPI
 * is derived from the scale.
 */
#include "kivo/displays/display_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::displays {
namespace {

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Example: 3024 pixels over 1512 points gives 200.
std::uint32_t scale_of(const protocol::DisplayInfo& display) {
  const double points = display.frame_points.size.width;
  // A zero, negative or not-a-number point width gives 100.
  if (!(points > 0)) return 100;
  const double scale = std::round(display.pixel_width / points * 100);
  // A scale that rounds below 1 or exceeds 32 bits falls back to 100.
  if (!(scale >= 1) || scale > kMax32) return 100;
  return static_cast<std::uint32_t>(scale);
}

}  // namespace

protocol::DisplaySettings display_settings(const SettingsInputs& inputs) {
  protocol::DisplaySettings settings;
  settings.display_id = inputs.target;
  settings.current_width = inputs.current.width;
  settings.current_height = inputs.current.height;
  settings.current_refresh_rate = inputs.current.refresh_rate;
  settings.min_width = kMinModeWidth;
  settings.min_height = kMinModeHeight;
  settings.bitrate_bps = inputs.bitrate_bps;
  settings.modes = offered_modes(inputs.candidates, inputs.current.mode_id);

  auto entry = std::ranges::find_if(inputs.displays, [&](const protocol::DisplayInfo& display) {
    return display.display_id == inputs.target;
  });
  // Without an entry for the target, the first primary display supplies scale and index.
  if (entry == inputs.displays.end()) {
    entry = std::ranges::find_if(
        inputs.displays, [](const protocol::DisplayInfo& display) { return display.is_primary; });
  }
  if (entry != inputs.displays.end()) {
    settings.dpi_scale = scale_of(*entry);
    settings.index = entry->index;
    settings.is_primary = entry->is_primary;
  } else {
    settings.dpi_scale = 100;
    settings.index = 0;
    // With no entry at all, primary is decided by comparing with the main display id.
    settings.is_primary = inputs.target == inputs.main_display_id;
  }
  // Example: 200 x 96 = 19,200, divided by 100 gives 192.
  const std::uint64_t dpi = std::uint64_t{settings.dpi_scale} * 96;
  // The product is taken in 64 bits; one too large for 32 bits saturates to kMax32 / 100.
  settings.effective_dpi_x = dpi > kMax32 ? kMax32 / 100 : static_cast<std::uint32_t>(dpi / 100);
  settings.effective_dpi_y = settings.effective_dpi_x;
  return settings;
}

std::uint32_t bitrate_bps_of(std::optional<std::uint64_t> bitrate_kbps) {
  if (!bitrate_kbps) return 0;
  // Above 4,294,967 kbit/s the product would exceed 32 bits, so it saturates: 5,000,000 gives
  // 4,294,967,295.
  if (*bitrate_kbps > kMax32 / 1000) return kMax32;
  return static_cast<std::uint32_t>(*bitrate_kbps * 1000);
}

}  // namespace kivo::displays
