// The physical modes a display offers to the service, and the one chosen
// for a requested size. Both pick one mode per size by the same rules: the
// current mode first, then one usable for the desktop, then one with a
// known refresh rate, then the higher rate, then the earlier in the list.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kivo/protocol/display_info.hpp"

namespace kivo::displays {

// Smaller modes are never offered (nor accepted by a mode change).
inline constexpr std::uint32_t kMinModeWidth = 1440;
inline constexpr std::uint32_t kMinModeHeight = 900;

// One mode of the system's list.
struct ModeCandidate {
  std::uint32_t position = 0;  // in the system's list
  std::int32_t mode_id = 0;    // the system's id of the mode
  std::uint32_t width = 0;     // pixels
  std::uint32_t height = 0;
  std::uint32_t refresh_rate = 0;  // whole hertz, 0 when unknown
  bool usable_for_desktop = true;
  friend bool operator==(const ModeCandidate&, const ModeCandidate&) = default;
};

// Refresh in whole hertz from a mode's timings: rounded dot clock / (total
// width × total height); 0 when a total is 0.
std::uint32_t refresh_rate_of(std::uint64_t dot_clock_hz, std::uint32_t total_width,
                              std::uint32_t total_height);

// The modes of at least 1440x900, one per size, sorted by width, height and
// rate; those of the current mode's size are marked current when the
// current mode is among the candidates.
std::vector<protocol::DisplayMode> offered_modes(const std::vector<ModeCandidate>& candidates,
                                                 std::int32_t current_mode_id);

// The candidate of exactly `width` x `height`, chosen as offered_modes
// does; nothing when no mode has that size.
std::optional<ModeCandidate> choose_mode(const std::vector<ModeCandidate>& candidates,
                                         std::uint32_t width, std::uint32_t height,
                                         std::int32_t current_mode_id);

}  // namespace kivo::displays
