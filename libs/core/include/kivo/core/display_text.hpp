// Code points of texts shown to the user (file names, peer names, labels):
// what the status item and the transfer summaries clean, count and cut.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The text's code points; each invalid UTF-8 sequence becomes U+FFFD.
std::u32string code_points(std::string_view text);
// UTF-8 of the code points (which must be scalar values).
std::string to_utf8(std::u32string_view points);

// Control characters (U+0000–U+001F, U+007F–U+009F) and the bidirectional
// format characters (U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069),
// none of which a label may carry.
bool is_control_or_direction_mark(char32_t c);

}  // namespace kivo
