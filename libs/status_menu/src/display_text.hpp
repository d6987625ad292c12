// Code-point work on display texts (names and labels shown in the menu).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::status_menu::detail {

// The text with at most `limit` characters (code points): when longer, its
// first limit − 3 followed by "...". Invalid UTF-8 is replaced first.
std::string shorten(std::string_view text, std::size_t limit);

// Control characters (U+0000–U+001F, U+007F–U+009F) and bidirectional
// format characters dropped, each run of white space made one space,
// trimmed, then shortened to `limit`.
std::string clean_display_text(std::string_view text, std::size_t limit);

}  // namespace kivo::status_menu::detail
