/*
 * Checks the icon's sides against the 4096 cap and its pixel count against width times height,
 * repacks each 0xAARRGGBB pixel as R, G, B, A bytes, then scales to 64x64 and encodes as PNG.
 */
#include "kivo/windows/icon_png.hpp"

#include "kivo/image/codecs.hpp"
#include "kivo/image/scale.hpp"

namespace kivo::windows {
namespace {

constexpr std::uint32_t kMaxIconSide = 4096;

}  // namespace

std::vector<std::uint8_t> icon_png(const WindowIcon& icon) {
  // The size checks run before the product; a 2x2 icon with 3 pixels is rejected.
  if (icon.width == 0 || icon.height == 0 || icon.width > kMaxIconSide ||
      icon.height > kMaxIconSide || icon.pixels.size() != std::size_t{icon.width} * icon.height) {
    return {};
  }
  image::RgbaPicture picture{.width = icon.width, .height = icon.height, .pixels = {}};
  picture.pixels.reserve(icon.pixels.size() * 4);
  // The shifts emit red, green, blue, then alpha; alpha stays straight, as given.
  for (const std::uint32_t argb : icon.pixels) {
    picture.pixels.insert(
        picture.pixels.end(),
        {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
         static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 24)});
  }
  return image::encode_png(image::scale_picture(picture, kAltTabIconSize, kAltTabIconSize));
}

}  // namespace kivo::windows
