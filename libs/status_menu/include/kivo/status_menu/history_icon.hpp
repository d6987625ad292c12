// The picture a recent-history entry shows, for status item backends that
// take encoded pictures (a dbusmenu's "icon-data"): the entry's screenshot
// once checked_history_picture accepts it and it decodes, else the stand-in
// picture of its system (placeholder_for_os), scaled to the size
// fit_history_picture gives (rounded, at least one pixel a side) and
// encoded as PNG.
//
// The stand-ins are drawn here, at the shape of the pictures they stand for:
// Windows 1920×1080, macOS 956×492, generic 750×366.
//
// Threads: pure functions. Decoding a screenshot costs up to
// kMaxScreenshotPixels × 4 bytes for the moment it takes; callers that
// rebuild menus often keep the result.
#pragma once

#include <cstdint>
#include <vector>

#include "kivo/image/rgba_picture.hpp"
#include "kivo/status_menu/recent_history.hpp"

namespace kivo::status_menu {

std::vector<std::uint8_t> history_icon_png(const HistoryMenuItem& item);

// The stand-in picture of `placeholder` drawn at width × height.
image::RgbaPicture placeholder_picture(HistoryPlaceholder placeholder, std::uint32_t width,
                                       std::uint32_t height);

}  // namespace kivo::status_menu
