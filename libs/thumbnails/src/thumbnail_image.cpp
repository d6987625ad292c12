/*
 * Turns one display's captured picture into thumbnail JPEG bytes. capture_display_thumbnail asks
 * the source for the picture, returns empty bytes when there is none, and otherwise hands it to
 * encode_thumbnail. encode_thumbnail checks the dimensions and the buffer length, picks the target
 * size with thumbnail_size, box-scales with libyuv only when that size differs, and compresses
 * through jpeg_of with TurboJPEG. Every error is built by unavailable, so each one carries the
 * "thumbnail_unavailable: " prefix.
 */
#include "kivo/thumbnails/thumbnail_image.hpp"

#include <fmt/format.h>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace kivo::thumbnails {
namespace {

Unexpected<KivoError> unavailable(std::string_view reason) {
  return fail(KivoError::invalid_message(fmt::format("thumbnail_unavailable: {}", reason)));
}

// These deleters free the compressor handle and the TurboJPEG-allocated output on every return
// path of jpeg_of.
struct TurboJpegDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct TurboJpegFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// libyuv takes ints: every side and stride must fit one.
bool fits_int(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(std::numeric_limits<int>::max());
}

Result<protocol::Bytes> jpeg_of(const std::uint8_t* pixels, std::uint32_t width,
                                std::uint32_t height, std::uint32_t stride) {
  std::unique_ptr<void, TurboJpegDestroy> compressor(tjInitCompress());
  if (!compressor) return unavailable("JPEG encoder failed: no compressor");
  unsigned char* output = nullptr;
  unsigned long output_size = 0;
  // The stride is passed as the pitch, so padded source rows are read correctly; pixels are BGRX
  // with 4:2:0 chroma subsampling at quality 70.
  const int status =
      tjCompress2(compressor.get(), pixels, static_cast<int>(width), static_cast<int>(stride),
                  static_cast<int>(height), TJPF_BGRX, &output, &output_size, TJSAMP_420,
                  kJpegQuality, TJFLAG_ACCURATEDCT);
  // output starts null so tjCompress2 allocates it; ownership is taken before the status check so
  // a buffer is freed on failure too.
  std::unique_ptr<unsigned char, TurboJpegFree> owned(output);
  if (status != 0) {
    return unavailable(fmt::format("JPEG encoder failed: {}", tjGetErrorStr2(compressor.get())));
  }
  if (output_size == 0) return unavailable("JPEG encoder produced empty data");
  return protocol::Bytes(output, output + output_size);
}

}  // namespace

ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                             std::uint32_t max_height) {
  // For example, 1920x1080 into 1280x720 gives min(0.667, 1, 0.667), so 1280x720. An 800x600 image
  // gets min(1.6, 1, 1.2) = 1 and keeps its size.
  const double scale = std::min(
      {static_cast<double>(max_width) / width, 1.0, static_cast<double>(max_height) / height});
  const auto side = [scale](std::uint32_t length) {
    // A 1x10000 image into 1280x720 has scale 0.072; its width floors to 0 and is raised to 1,
    // giving 1x720.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(scale * length)));
  };
  return ThumbnailSize{side(width), side(height)};
}

Result<protocol::Bytes> encode_thumbnail(const DisplayImage& image, std::uint32_t max_width,
                                         std::uint32_t max_height) {
  // This check repeats the one in capture_display_thumbnail because encode_thumbnail is also
  // called on its own.
  if (max_width == 0 || max_height == 0) return unavailable("max dimensions must be non-zero");
  if (image.width == 0 || image.height == 0 || !fits_int(image.width) || !fits_int(image.height) ||
      !fits_int(image.stride)) {
    return unavailable(
        fmt::format("image has invalid dimensions {}x{}", image.width, image.height));
  }
  // 64-bit: a tall image's rows times its stride passes 4 GiB.
  const std::uint64_t needed =
      std::uint64_t{image.stride} * (image.height - 1) + std::uint64_t{image.width} * 4;
  // The last row needs only width*4 bytes, not a full stride. For 1280x720 with stride 5120:
  // 5120*719 + 5120 = 3,686,400 bytes.
  if (image.stride < std::uint64_t{image.width} * 4 || image.pixels.size() < needed) {
    return unavailable("image buffer is shorter than its dimensions");
  }

  const ThumbnailSize size = thumbnail_size(image.width, image.height, max_width, max_height);
  // When no scaling is needed, the source pixels are encoded in place with their own stride and
  // nothing is copied.
  if (size.width == image.width && size.height == image.height) {
    return jpeg_of(image.pixels.data(), image.width, image.height, image.stride);
  }
  // Box filtering averages every source pixel into the smaller picture: the
  // sharpest downscale, with no aliasing of fine text.
  const std::uint32_t scaled_stride = size.width * 4;
  // The scaled image is tightly packed: its stride is exactly width*4.
  std::vector<std::uint8_t> scaled(std::size_t{scaled_stride} * size.height);
  const int scaled_ok = libyuv::ARGBScale(
      image.pixels.data(), static_cast<int>(image.stride), static_cast<int>(image.width),
      static_cast<int>(image.height), scaled.data(), static_cast<int>(scaled_stride),
      static_cast<int>(size.width), static_cast<int>(size.height), libyuv::kFilterBox);
  if (scaled_ok != 0) return unavailable("failed to create scaled thumbnail image");
  return jpeg_of(scaled.data(), size.width, size.height, scaled_stride);
}

Result<protocol::Bytes> capture_display_thumbnail(DisplayImageSource& source,
                                                  std::uint32_t display_id, std::uint32_t max_width,
                                                  std::uint32_t max_height) {
  if (max_width == 0 || max_height == 0) return unavailable("max dimensions must be non-zero");
  auto image = source.capture_display(display_id);
  // The source's own error text becomes the reason.
  if (!image) return unavailable(image.error().display());
  // A successful capture with no picture yields empty bytes, not an error.
  if (!*image) return protocol::Bytes{};
  return encode_thumbnail(**image, max_width, max_height);
}

}  // namespace kivo::thumbnails
