// An application icon as the alt-tab list carries it: scaled to 64x64 and
// encoded as PNG (8-bit RGBA).
#pragma once

#include <cstdint>
#include <vector>

#include "kivo/windows/window_system.hpp"

namespace kivo::windows {

inline constexpr std::uint32_t kAltTabIconSize = 64;

// Empty for an icon without pixels, or whose pixel count does not match its
// size, or above 4096 pixels a side.
std::vector<std::uint8_t> icon_png(const WindowIcon& icon);

}  // namespace kivo::windows
