#include "kivo/image/scale.hpp"

#include <libyuv/scale_argb.h>

namespace kivo::image {
namespace {

constexpr std::uint32_t kMaxSide = 16384;

bool side_ok(std::uint32_t side) {
  return side > 0 && side <= kMaxSide;
}

}  // namespace

RgbaPicture scale_picture(const RgbaPicture& picture, std::uint32_t width, std::uint32_t height) {
  if (!picture.valid() || !side_ok(picture.width) || !side_ok(picture.height) || !side_ok(width) ||
      !side_ok(height)) {
    return {};
  }
  RgbaPicture scaled;
  scaled.width = width;
  scaled.height = height;
  scaled.pixels.resize(std::uint64_t{width} * height * 4);
  // libyuv's ARGB is four 8-bit channels filtered alike, whatever their order.
  libyuv::ARGBScale(picture.pixels.data(), static_cast<int>(picture.width * 4),
                    static_cast<int>(picture.width), static_cast<int>(picture.height),
                    scaled.pixels.data(), static_cast<int>(width * 4), static_cast<int>(width),
                    static_cast<int>(height), libyuv::kFilterBox);
  return scaled;
}

}  // namespace kivo::image
