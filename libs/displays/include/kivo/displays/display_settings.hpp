// The display settings report: one display's current mode, the modes it
// offers, its scale and the capture's bit rate.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kivo/displays/display_modes.hpp"
#include "kivo/protocol/display_info.hpp"

namespace kivo::displays {

struct SettingsInputs {
  std::uint32_t target = 0;  // the display reported on
  std::uint32_t main_display_id = 0;
  std::vector<protocol::DisplayInfo> displays;
  ModeCandidate current;
  std::vector<ModeCandidate> candidates;
  std::uint32_t bitrate_bps = 0;
};

// The report. The target's entry of `displays` (else the first primary one)
// gives index, primary flag and scale: pixel width / point width × 100,
// rounded (100 without an entry or a usable width); the effective DPI is
// scale × 96 / 100.
protocol::DisplaySettings display_settings(const SettingsInputs& inputs);

// kbit/s × 1000, saturated to 32 bits; 0 without a capture configuration.
std::uint32_t bitrate_bps_of(std::optional<std::uint64_t> bitrate_kbps);

}  // namespace kivo::displays
