// The CSS cursor keywords the service receives, and how cursor names of X
// cursor themes and of the core cursor font become them.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kivo::cursor {

// Reported whenever the cursor is not recognised.
inline constexpr std::string_view kDefaultCss = "default";

// The CSS keyword of a cursor name: the CSS names themselves ("text",
// "pointer", "ew-resize", ...), the names of the core cursor font
// ("xterm", "hand2", "sb_h_double_arrow", ...) and common aliases of cursor
// themes ("ibeam", "openhand", "size_fdiag", ...). ASCII case is ignored;
// nothing for a name not known here (hashed names among them).
std::optional<std::string_view> css_for_cursor_name(std::string_view name);

// One keyword recognised by its picture: the theme names whose pictures
// stand for it.
struct ThemeCandidate {
  std::string_view css;
  std::span<const std::string_view> names;
};

// Every keyword recognised by picture, "default" first. No two rows share a
// theme name, so that one theme's symlinked files cannot make a picture
// ambiguous by themselves.
std::span<const ThemeCandidate> theme_candidates();

}  // namespace kivo::cursor
