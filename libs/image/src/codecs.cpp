#include "kivo/image/codecs.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <memory>

namespace kivo::image {
namespace {

bool within(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  return width > 0 && height > 0 && width * height <= max_pixels;
}

struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

struct TurboJpegDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

std::vector<std::uint8_t> encode_png(const RgbaPicture& picture) {
  if (!picture.valid()) return {};
  PngImage png;
  png.image.width = picture.width;
  png.image.height = picture.height;
  png.image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (png_image_write_get_memory_size(png.image, size, 0, picture.pixels.data(), 0, nullptr) == 0) {
    return {};
  }
  std::vector<std::uint8_t> out(size);
  if (png_image_write_to_memory(&png.image, out.data(), &size, 0, picture.pixels.data(), 0,
                                nullptr) == 0) {
    return {};
  }
  out.resize(size);
  return out;
}

std::optional<RgbaPicture> decode_png(std::span<const std::uint8_t> bytes,
                                      std::uint64_t max_pixels) {
  PngImage png;
  if (png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()) == 0 ||
      !within(png.image.width, png.image.height, max_pixels)) {
    return std::nullopt;
  }
  png.image.format = PNG_FORMAT_RGBA;
  RgbaPicture picture;
  picture.width = png.image.width;
  picture.height = png.image.height;
  picture.pixels.resize(PNG_IMAGE_SIZE(png.image));
  if (png_image_finish_read(&png.image, nullptr, picture.pixels.data(), 0, nullptr) == 0 ||
      !picture.valid()) {
    return std::nullopt;
  }
  return picture;
}

std::optional<RgbaPicture> decode_jpeg(std::span<const std::uint8_t> bytes,
                                       std::uint64_t max_pixels) {
  const std::unique_ptr<void, TurboJpegDestroy> decompressor(tjInitDecompress());
  if (!decompressor || bytes.empty()) return std::nullopt;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  const auto size = static_cast<unsigned long>(bytes.size());
  if (tjDecompressHeader3(decompressor.get(), bytes.data(), size, &width, &height, &subsampling,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0 ||
      !within(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_pixels)) {
    return std::nullopt;
  }
  RgbaPicture picture;
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(height);
  picture.pixels.resize(std::uint64_t{picture.width} * picture.height * 4);
  // A warning (a truncated picture) fails the decode as an error does.
  if (tjDecompress2(decompressor.get(), bytes.data(), size, picture.pixels.data(), width, width * 4,
                    height, TJPF_RGBA, 0) != 0) {
    return std::nullopt;
  }
  return picture;
}

}  // namespace kivo::image
