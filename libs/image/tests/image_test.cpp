#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "kivo/image/codecs.hpp"
#include "kivo/image/scale.hpp"

namespace kivo::image {
namespace {

// A picture whose every pixel differs from its neighbours.
RgbaPicture gradient(std::uint32_t width, std::uint32_t height) {
  RgbaPicture picture{.width = width, .height = height, .pixels = {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      picture.pixels.insert(picture.pixels.end(),
                            {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
                             static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(255 - x)});
    }
  }
  return picture;
}

std::vector<std::uint8_t> jpeg_of(const RgbaPicture& picture) {
  tjhandle compressor = tjInitCompress();
  unsigned char* data = nullptr;
  unsigned long size = 0;
  const int failed =
      tjCompress2(compressor, picture.pixels.data(), static_cast<int>(picture.width),
                  static_cast<int>(picture.width * 4), static_cast<int>(picture.height), TJPF_RGBA,
                  &data, &size, TJSAMP_444, 95, 0);
  std::vector<std::uint8_t> bytes;
  if (failed == 0) bytes.assign(data, data + size);
  tjFree(data);
  tjDestroy(compressor);
  return bytes;
}

TEST(ImageCodecsTest, PngKeepsEveryPixelAndItsAlpha) {
  const RgbaPicture picture = gradient(37, 11);
  const std::vector<std::uint8_t> png = encode_png(picture);
  ASSERT_FALSE(png.empty());
  std::optional<RgbaPicture> back = decode_png(png, 37 * 11);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 37u);
  EXPECT_EQ(back->height, 11u);
  EXPECT_EQ(back->pixels, picture.pixels);
}

TEST(ImageCodecsTest, JpegDecodesToOpaquePixelsCloseToTheOriginal) {
  RgbaPicture picture{.width = 16, .height = 8, .pixels = {}};
  for (int i = 0; i < 16 * 8; ++i) picture.pixels.insert(picture.pixels.end(), {200, 40, 90, 255});
  std::optional<RgbaPicture> back = decode_jpeg(jpeg_of(picture), 16 * 8);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->valid());
  for (std::size_t i = 0; i < back->pixels.size(); ++i) {
    EXPECT_NEAR(back->pixels[i], picture.pixels[i], 3) << "byte " << i;
  }
}

TEST(ImageCodecsTest, RefusesPicturesTooLargeDamagedOrNotOfTheirKind) {
  const RgbaPicture picture = gradient(40, 30);
  const std::vector<std::uint8_t> png = encode_png(picture);
  const std::vector<std::uint8_t> jpeg = jpeg_of(picture);
  const std::span<const std::uint8_t> cut_png(png.data(), png.size() / 2);
  const std::span<const std::uint8_t> cut_jpeg(jpeg.data(), jpeg.size() / 2);

  EXPECT_FALSE(decode_png(png, 40 * 30 - 1)) << "one pixel over the bound";
  EXPECT_FALSE(decode_jpeg(jpeg, 40 * 30 - 1)) << "one pixel over the bound";
  EXPECT_FALSE(decode_png(cut_png, 40 * 30));
  EXPECT_FALSE(decode_jpeg(cut_jpeg, 40 * 30));
  EXPECT_FALSE(decode_png(jpeg, 40 * 30));
  EXPECT_FALSE(decode_jpeg(png, 40 * 30));
  EXPECT_FALSE(decode_jpeg({}, 40 * 30));
  EXPECT_TRUE(encode_png(RgbaPicture{.width = 2, .height = 2, .pixels = {1, 2, 3}}).empty());
}

TEST(ImageScaleTest, ShrinksByAveragingAndRefusesInvalidSizes) {
  // Alternate black and white columns average to grey under a box filter.
  RgbaPicture stripes{.width = 64, .height = 4, .pixels = {}};
  for (std::uint32_t i = 0; i < 64 * 4; ++i) {
    const std::uint8_t level = i % 2 == 0 ? 0 : 254;
    stripes.pixels.insert(stripes.pixels.end(), {level, level, level, 255});
  }
  const RgbaPicture scaled = scale_picture(stripes, 8, 2);
  ASSERT_TRUE(scaled.valid());
  EXPECT_EQ(scaled.width, 8u);
  EXPECT_EQ(scaled.height, 2u);
  for (std::size_t i = 0; i < scaled.pixels.size(); i += 4) {
    EXPECT_NEAR(scaled.pixels[i], 127, 1);
    EXPECT_EQ(scaled.pixels[i + 3], 255);
  }

  EXPECT_FALSE(scale_picture(stripes, 0, 2).valid());
  EXPECT_FALSE(scale_picture(stripes, 8, 16385).valid());
  EXPECT_FALSE(scale_picture(RgbaPicture{}, 8, 2).valid());
}

}  // namespace
}  // namespace kivo::image
