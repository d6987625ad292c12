// PNG and JPEG to and from RgbaPicture.
//
// Decoders read the size from the header first and refuse a picture larger
// than `max_pixels` (width × height) before allocating anything for it, so a
// few kilobytes from a peer never become gigabytes of pixels. A damaged or
// truncated picture is refused as a whole; nothing is half-decoded.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kivo/image/rgba_picture.hpp"

namespace kivo::image {

// 8-bit RGBA PNG; empty for an invalid picture or an encoder failure.
std::vector<std::uint8_t> encode_png(const RgbaPicture& picture);

// Any PNG libpng reads (palette, grey, 16-bit, with or without alpha).
std::optional<RgbaPicture> decode_png(std::span<const std::uint8_t> bytes,
                                      std::uint64_t max_pixels);

// A baseline or progressive JPEG; opaque.
std::optional<RgbaPicture> decode_jpeg(std::span<const std::uint8_t> bytes,
                                       std::uint64_t max_pixels);

}  // namespace kivo::image
