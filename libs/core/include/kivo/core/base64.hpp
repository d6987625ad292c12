// Standard Base64 (RFC 4648 alphabet, "=" padding) for binary data carried
// inside JSON documents.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kivo {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace kivo
