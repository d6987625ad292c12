#include "display_text.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "kivo/core/utf8.hpp"

namespace kivo::status_menu::detail {
namespace {

bool is_control_or_direction_mark(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The text's code points, invalid sequences as U+FFFD.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(
      std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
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

std::string shorten_points(std::u32string points, std::size_t limit) {
  if (points.size() <= limit) return to_utf8(points);
  points.resize(limit >= 3 ? limit - 3 : 0);
  return to_utf8(points) + "...";
}

}  // namespace

std::string shorten(std::string_view text, std::size_t limit) {
  return shorten_points(code_points(text), limit);
}

std::string clean_display_text(std::string_view text, std::size_t limit) {
  std::u32string words;
  bool pending_space = false;
  for (char32_t c : code_points(text)) {
    if (is_control_or_direction_mark(c)) continue;
    if (is_unicode_white_space(c)) {
      pending_space = !words.empty();
      continue;
    }
    if (pending_space) words.push_back(U' ');
    pending_space = false;
    words.push_back(c);
  }
  return shorten_points(std::move(words), limit);
}

}  // namespace kivo::status_menu::detail
