// What the file transfer and file clipboard end-to-end tests share: file
// contents to send, files read back, members of the agent's file documents.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "kivo/core/json_value.hpp"

namespace kivo::agent::e2e {

// The size of the chunks the agent sends and receives.
inline constexpr std::size_t kFileChunk = 16384;

// `size` bytes of a pattern that differs with `seed`.
inline std::string content_of(std::size_t size, int seed = 7) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 251);
  }
  return bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The string member `key` of an object; empty when it is not one.
inline std::string member_text(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

}  // namespace kivo::agent::e2e
