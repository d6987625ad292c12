// The still picture of a display made small: scaled to fit a bound without
// ever being enlarged, then encoded as JPEG at quality 0.7.
#pragma once

#include <cstdint>

#include "kivo/protocol/frames.hpp"
#include "kivo/thumbnails/display_image_source.hpp"

namespace kivo::thumbnails {

// The bound every thumbnail is fitted into.
inline constexpr std::uint32_t kThumbnailMaxWidth = 1280;
inline constexpr std::uint32_t kThumbnailMaxHeight = 720;
inline constexpr int kJpegQuality = 70;  // of 100: 0.7

struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ThumbnailSize&, const ThumbnailSize&) = default;
};

// scale = min(max_width / width, 1, max_height / height); each side
// floor(scale x side), at least 1. Width and height are at least 1.
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                             std::uint32_t max_height);

// Captures display `display_id` through `source`, scales it into the bound
// and encodes it. Empty bytes when the source had no picture. Errors are
// InvalidMessage "thumbnail_unavailable: <reason>", the reason one of
// "max dimensions must be non-zero", "image has invalid dimensions WxH",
// "image buffer is shorter than its dimensions", "JPEG encoder failed: ...",
// "JPEG encoder produced empty data", or the source's own text.
Result<protocol::Bytes> capture_display_thumbnail(DisplayImageSource& source,
                                                  std::uint32_t display_id, std::uint32_t max_width,
                                                  std::uint32_t max_height);

// Scales and encodes an image already captured (the second half of the
// above).
Result<protocol::Bytes> encode_thumbnail(const DisplayImage& image, std::uint32_t max_width,
                                         std::uint32_t max_height);

}  // namespace kivo::thumbnails
