// The cursor theme through libXcursor, kept apart from the rest of the
// backend: Xlib's headers define macros (None, Status, Bool) that clash
// with ordinary C++ names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/cursor/cursor_source.hpp"

namespace kivo::x11 {

struct CursorThemeChoice {
  std::string theme;  // empty: libXcursor's default theme
  int size = 0;       // nominal size in pixels
};

// The theme and size the desktop asks for (XCURSOR_THEME, XCURSOR_SIZE, the
// Xcursor resources, else a size from the screen), read over a short-lived
// Xlib connection; empty when the display cannot be opened.
std::optional<CursorThemeChoice> desktop_cursor_theme(const std::string& display_name);

// Every frame of the theme's cursor `name` at the size nearest `choice`'s;
// empty when the theme has none.
std::vector<cursor::CursorImage> load_theme_cursor(std::string_view name,
                                                   const CursorThemeChoice& choice);

}  // namespace kivo::x11
