#include "kivo/windows/icon_png.hpp"

#include <libyuv/scale_argb.h>
#include <png.h>

#include <cstring>

namespace kivo::windows {
namespace {

constexpr std::uint32_t kMaxIconSide = 4096;

void append_to(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void no_flush(png_structp) {}

// 64x64 RGBA rows as PNG; empty on an encoder failure.
std::vector<std::uint8_t> encode_rgba(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return {};
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {  // NOLINT: libpng reports errors by longjmp
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, append_to, no_flush);
  png_set_IHDR(png, info, kAltTabIconSize, kAltTabIconSize, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t row = 0; row < kAltTabIconSize; ++row) {
    png_write_row(png, rgba.data() + row * kAltTabIconSize * 4);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::vector<std::uint8_t> icon_png(const WindowIcon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.width > kMaxIconSide ||
      icon.height > kMaxIconSide || icon.pixels.size() != std::size_t{icon.width} * icon.height) {
    return {};
  }
  // 0xAARRGGBB words are B, G, R, A bytes in memory on a little-endian
  // machine: libyuv's ARGB.
  std::vector<std::uint8_t> scaled(std::size_t{kAltTabIconSize} * kAltTabIconSize * 4);
  const auto* source = reinterpret_cast<const std::uint8_t*>(icon.pixels.data());
  libyuv::ARGBScale(source, static_cast<int>(icon.width * 4), static_cast<int>(icon.width),
                    static_cast<int>(icon.height), scaled.data(),
                    static_cast<int>(kAltTabIconSize * 4), static_cast<int>(kAltTabIconSize),
                    static_cast<int>(kAltTabIconSize), libyuv::kFilterBox);
  for (std::size_t i = 0; i < scaled.size(); i += 4) std::swap(scaled[i], scaled[i + 2]);  // RGBA
  return encode_rgba(scaled);
}

}  // namespace kivo::windows
