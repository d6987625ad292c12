/*
 * Reduces a display's raw mode list to one mode per size and computes refresh rates from mode
 * timings. one_per_size keeps the first-seen candidate of each size and lets a later one of the
 * same size displace it only by the order of rules in replaces. offered_modes applies this to
 * modes of at least the minimum size, marks the current size and sorts the result. choose_mode
 * applies it to one exact size and returns the single survivor.
 */
#include "kivo/displays/display_modes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace kivo::displays {
namespace {

// Whether `later` replaces `kept`, a mode of the same size.
bool replaces(const ModeCandidate& kept, const ModeCandidate& later, std::int32_t current_id) {
  // The current mode outranks everything else of its size.
  const bool kept_current = kept.mode_id == current_id;
  const bool later_current = later.mode_id == current_id;
  if (kept_current != later_current) return later_current;
  // Next, a mode usable for the desktop beats one that is not.
  if (kept.usable_for_desktop != later.usable_for_desktop) return later.usable_for_desktop;
  const bool kept_known = kept.refresh_rate != 0;
  const bool later_known = later.refresh_rate != 0;
  // Next, a known rate beats 0 (unknown).
  if (kept_known != later_known) return later_known;
  // Next, the higher rate: kept 60 Hz, later 120 Hz gives true.
  if (kept.refresh_rate != later.refresh_rate) return later.refresh_rate > kept.refresh_rate;
  return false;  // the earlier one in the list stays
}

// One candidate per size among those `keep` accepts, in first-seen order.
template <class Keep>
std::vector<ModeCandidate> one_per_size(const std::vector<ModeCandidate>& candidates,
                                        std::int32_t current_id, Keep keep) {
  // Linear search per candidate; a replaced entry keeps the slot of the first mode of that size.
  std::vector<ModeCandidate> kept;
  for (const ModeCandidate& candidate : candidates) {
    if (!keep(candidate)) continue;
    auto same = std::ranges::find_if(kept, [&](const ModeCandidate& other) {
      return other.width == candidate.width && other.height == candidate.height;
    });
    if (same == kept.end()) {
      kept.push_back(candidate);
    } else if (replaces(*same, candidate, current_id)) {
      *same = candidate;
    }
  }
  return kept;
}

}  // namespace

// Example: 148,500,000 Hz / (2200 x 1125 = 2,475,000) = 60.
std::uint32_t refresh_rate_of(std::uint64_t dot_clock_hz, std::uint32_t total_width,
                              std::uint32_t total_height) {
  // The product is taken in 64 bits so two large 32-bit totals cannot overflow.
  const std::uint64_t pixels = std::uint64_t{total_width} * total_height;
  if (pixels == 0) return 0;
  const double rate = std::round(static_cast<double>(dot_clock_hz) / static_cast<double>(pixels));
  // A quotient that rounds to 0, is not a number or exceeds 32 bits reads as unknown (0).
  if (!(rate > 0) || rate > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(rate);
}

std::vector<protocol::DisplayMode> offered_modes(const std::vector<ModeCandidate>& candidates,
                                                 std::int32_t current_mode_id) {
  // The current mode is looked up among all candidates, so a current mode below the minimum size
  // marks no offered entry.
  const auto current = std::ranges::find_if(candidates, [&](const ModeCandidate& candidate) {
    return candidate.mode_id == current_mode_id;
  });
  const std::vector<ModeCandidate> kept =
      one_per_size(candidates, current_mode_id, [](const ModeCandidate& candidate) {
        return candidate.width >= kMinModeWidth && candidate.height >= kMinModeHeight;
      });
  std::vector<protocol::DisplayMode> modes;
  modes.reserve(kept.size());
  for (const ModeCandidate& mode : kept) {
    // Marked by size; since replaces lets the current id win its size, the kept entry of that size
    // is the current mode itself.
    const bool is_current = current != candidates.end() && mode.width == current->width &&
                            mode.height == current->height;
    modes.push_back({mode.width, mode.height, mode.refresh_rate, is_current});
  }
  // Sizes are unique after one_per_size, so the rate never decides the order.
  std::ranges::sort(modes, [](const protocol::DisplayMode& a, const protocol::DisplayMode& b) {
    return std::tie(a.width, a.height, a.refresh_rate) <
           std::tie(b.width, b.height, b.refresh_rate);
  });
  return modes;
}

std::optional<ModeCandidate> choose_mode(const std::vector<ModeCandidate>& candidates,
                                         std::uint32_t width, std::uint32_t height,
                                         std::int32_t current_mode_id) {
  const std::vector<ModeCandidate> kept =
      one_per_size(candidates, current_mode_id, [&](const ModeCandidate& candidate) {
        // Only modes of exactly the requested size compete.
        return candidate.width == width && candidate.height == height;
      });
  if (kept.empty()) return std::nullopt;
  // Every kept candidate has the requested size, so at most one remains.
  return kept.front();
}

}  // namespace kivo::displays
