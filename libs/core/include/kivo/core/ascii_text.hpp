// ASCII case folding for the words of the protocols (actions, statuses,
// policies, level names): only the letters A–Z change, every other byte,
// UTF-8 sequences included, is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

constexpr char ascii_to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view text);

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

// A word as commands and statuses are compared: Unicode white space trimmed
// (a text that is not UTF-8 is taken whole) and ASCII letters lower-cased.
std::string normalized_word(std::string_view text);

}  // namespace kivo
