#include "kivo/core/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace kivo {
namespace {

std::vector<std::uint8_t> counting(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

std::vector<std::uint8_t> text(std::string_view value) {
  return {value.begin(), value.end()};
}

// Values of an independent SipHash-1-3 with the zero key; the lengths cover
// a tail only, a whole word, a word and a tail, and several words.
TEST(SipHash13, MatchesKnownValuesWithTheZeroKey) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t expected;
  };
  std::vector<std::uint8_t> token = text("kivo staging token ");
  token.push_back(0xff);
  const Case cases[] = {
      {text("a"), 0x407448d2b89b1813ULL},    {counting(8), 0xead411e67ebe2eeaULL},
      {counting(15), 0xf30eb725bb91c9eaULL}, {token, 0x9ef46d5b351aea80ULL},
      {counting(64), 0x75e05fd5bbc870c6ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(siphash13(c.bytes), c.expected) << c.bytes.size() << " bytes";
  }
}

TEST(SipHash13, TheKeyChangesTheValue) {
  const std::vector<std::uint8_t> bytes = counting(15);
  EXPECT_NE(siphash13(bytes, SipHashKey{1, 0}), siphash13(bytes));
}

}  // namespace
}  // namespace kivo
