// Scaling an RgbaPicture with a box filter (libyuv), which averages every
// source pixel under a destination pixel, so a large picture shrunk to an
// icon keeps thin lines instead of skipping them.
//
// Threads: pure function, safe from any thread.
#pragma once

#include <cstdint>

#include "kivo/image/rgba_picture.hpp"

namespace kivo::image {

// `picture` at width × height; an empty picture when either is invalid, or
// above 16384 a side.
RgbaPicture scale_picture(const RgbaPicture& picture, std::uint32_t width, std::uint32_t height);

}  // namespace kivo::image
