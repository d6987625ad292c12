/*
 * Converts between UTF-8 text and code points with ICU's macros, and picks out control and
 * bidirectional formatting characters.
 */
#include "kivo/core/display_text.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kivo {

std::u32string code_points(std::string_view text) {
  std::u32string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU indexes with int32_t, so only the first INT32_MAX bytes of a longer text are decoded.
  const auto length = static_cast<std::int32_t>(
      std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT advances past an ill-formed sequence and gives a negative value for it; each such
    // sequence becomes one U+FFFD.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(std::u32string_view points) {
  std::string out;
  // One byte per code point is the least the result can need; longer characters grow it further.
  out.reserve(points.size());
  for (char32_t c : points) {
    std::uint8_t units[U8_MAX_LENGTH];
    std::int32_t length = 0;
    // ICU's macro mixes signed and unsigned types internally.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
    U8_APPEND_UNSAFE(units, length, static_cast<UChar32>(c));
#pragma GCC diagnostic pop
    out.append(reinterpret_cast<const char*>(units), static_cast<std::size_t>(length));
  }
  return out;
}

bool is_control_or_direction_mark(char32_t c) {
  // C0 controls, DEL and the C1 controls, the Arabic letter mark, the left-to-right and
  // right-to-left marks, the embedding and override controls, and the isolate controls.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace kivo
