// RgbaPicture: a still picture as 8-bit R, G, B, A bytes, straight (not
// premultiplied) alpha, rows packed at width × 4 bytes. Copying one copies
// its pixels; pass it by reference or move it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::image {

struct RgbaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  // A picture of at least 1 × 1 whose pixels fill exactly its size. The
  // product is 64-bit: two 32-bit sides overflow 32 bits.
  bool valid() const {
    return width > 0 && height > 0 &&
           pixels.size() == std::uint64_t{width} * std::uint64_t{height} * 4;
  }
};

}  // namespace kivo::image
