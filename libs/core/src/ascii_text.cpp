/*
 * Small ASCII case helpers over byte strings: lowercasing, comparison that ignores case, and a
 * word normaliser that trims Unicode white space only when the text is valid UTF-8.
 */
#include "kivo/core/ascii_text.hpp"

#include <algorithm>

#include "kivo/core/utf8.hpp"

namespace kivo {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_to_lower);
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  // Because both ends of each range are passed, texts of different lengths compare unequal and the
  // shorter one is never read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_to_lower(x) == ascii_to_lower(y); });
}

std::string normalized_word(std::string_view text) {
  return ascii_lowercase(is_utf8(text) ? trim_unicode_white_space(text) : text);
}

}  // namespace kivo
