/*
 * Checks the ASCII-only text helpers: lowering changes only A to Z, normalized_word also trims
 * surrounding white space, and case-blind comparison leaves every other byte as it is.
 */
#include "kivo/core/ascii_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

TEST(AsciiText, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string input;
    std::string lowered;
    std::string word;
  };
  const Case cases[] = {
      {"Cancel", "cancel", "cancel"},
      {"  PAUSE\t", "  pause\t", "pause"},
      {"\u00C9T\u00C9", "\u00C9t\u00C9", "\u00C9t\u00C9"},  // É stays: not ASCII
      {"\u00A0Resume\u2003", "\u00A0resume\u2003", "resume"},
      {std::string("\xff Ab ", 5), std::string("\xff ab ", 5), std::string("\xff ab ", 5)},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_lowercase(c.input), c.lowered) << c.input;
    EXPECT_EQ(normalized_word(c.input), c.word) << c.input;
  }
}

TEST(AsciiText, ComparesIgnoringAsciiCase) {
  EXPECT_TRUE(ascii_equal_ignoring_case("Desktop", "dESKTOP"));
  EXPECT_FALSE(ascii_equal_ignoring_case("Desktop", "Desktops"));
  // These two letters differ only outside ASCII, so they stay unequal.
  EXPECT_FALSE(ascii_equal_ignoring_case("\u00C9", "\u00E9"));
}

}  // namespace
}  // namespace kivo
