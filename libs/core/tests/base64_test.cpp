/*
 * Checks base64_encode on the standard foo-to-foobar vectors, which cover no, one and two padding
 * characters.
 */
#include "kivo/core/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

TEST(Base64, EncodesTheRfcVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [input, encoded] : cases) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
    EXPECT_EQ(base64_encode({data, input.size()}), encoded) << input;
  }
}

}  // namespace
}  // namespace kivo
