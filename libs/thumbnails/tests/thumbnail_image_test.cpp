/*
 * Tests thumbnail sizing, JPEG encoding and capture. Sizes are checked against a table. Encoded
 * output is decoded with libjpeg-turbo to check its dimensions and colour. Malformed images must
 * be refused with kInvalidMessage and a stated reason. capture_display_thumbnail is driven through
 * FakeDisplayImageSource.
 */
#include "kivo/thumbnails/thumbnail_image.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

#include "kivo/thumbnails/testing/fake_display_image_source.hpp"

namespace kivo::thumbnails {
namespace {

struct SizeCase {
  std::uint32_t width, height;
  ThumbnailSize expected;
};

// In the first case, 2560x1600 fitted into 1280x720 scales by min(0.5, 0.45) = 0.45, giving
// 1152x720. In the last case, 1280x721 scales by 720/721, so the width is 1278.2, floored to 1278.
TEST(ThumbnailSizeTest, FitsTheBoundWithoutEnlarging) {
  const SizeCase cases[] = {
      {2560, 1600, {1152, 720}},                            // height binds
      {1920, 1080, {1280, 720}},                            // exactly the bound's shape
      {800, 600, {800, 600}},                               // never enlarged
      {5000, 1, {1280, 1}},                                 // a side never rounds to 0
      {1, 5000, {1, 720}},       {1280, 721, {1278, 720}},  // floor, not round
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(thumbnail_size(c.width, c.height, 1280, 720), c.expected)
        << c.width << "x" << c.height;
  }
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgrx;
};

// Decodes into packed BGRX (a pitch of 0 means width * 4) so the bytes line up with the input's B,
// G, R order. A header or decode error is recorded as a test failure rather than stopping the
// test.
Decoded decode(const protocol::Bytes& jpeg) {
  Decoded out;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height,
                                &subsampling, &colorspace),
            0);
  out.bgrx.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  EXPECT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), out.bgrx.data(), out.width, 0,
                          out.height, TJPF_BGRX, 0),
            0);
  tjDestroy(handle);
  return out;
}

TEST(EncodeThumbnailTest, ScalesAndKeepsTheColour) {
  // 0x3366cc: R 0x33, G 0x66, B 0xcc.
  const DisplayImage image = FakeDisplayImageSource::solid_image(2560, 1600, 0x3366cc);
  auto jpeg = encode_thumbnail(image, 1280, 720);
  ASSERT_TRUE(jpeg) << jpeg.error().display();
  ASSERT_GE(jpeg->size(), 2u);
  // A JPEG stream starts with the SOI marker FF D8.
  EXPECT_EQ((*jpeg)[0], 0xff);
  EXPECT_EQ((*jpeg)[1], 0xd8);
  const Decoded decoded = decode(*jpeg);
  EXPECT_EQ(decoded.width, 1152);
  EXPECT_EQ(decoded.height, 720);
  // This is the byte offset of the centre pixel, row 360 and column 576, at four bytes each in the
  // 1152-wide image. The tolerance of 3 absorbs JPEG's lossy colour conversion.
  const std::size_t middle = (static_cast<std::size_t>(decoded.height / 2) * 1152 + 576) * 4;
  EXPECT_NEAR(decoded.bgrx[middle], 0xcc, 3);
  EXPECT_NEAR(decoded.bgrx[middle + 1], 0x66, 3);
  EXPECT_NEAR(decoded.bgrx[middle + 2], 0x33, 3);
}

TEST(EncodeThumbnailTest, ReadsRowsByTheirStride) {
  // A padded row: the padding is not picture.
  DisplayImage image = FakeDisplayImageSource::solid_image(8, 8, 0xffffff);
  // A stride of 40 leaves 8 zero bytes after each 32-byte row. If rows were read at width * 4
  // apart, black padding would be pulled in and pixels would fall below 0xf0.
  DisplayImage padded{8, 8, 40, std::vector<std::uint8_t>(40 * 8, 0)};
  for (std::size_t row = 0; row < 8; ++row) {
    std::copy_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(row * 32), 32,
                padded.pixels.begin() + static_cast<std::ptrdiff_t>(row * 40));
  }
  auto jpeg = encode_thumbnail(padded, 1280, 720);
  ASSERT_TRUE(jpeg) << jpeg.error().display();
  const Decoded decoded = decode(*jpeg);
  ASSERT_EQ(decoded.width, 8);
  for (std::size_t i = 0; i < decoded.bgrx.size(); i += 4) EXPECT_GE(decoded.bgrx[i], 0xf0) << i;
}

struct BadImageCase {
  const char* name;
  DisplayImage image;
  std::uint32_t max_width, max_height;
  const char* reason;
};

TEST(EncodeThumbnailTest, RefusesWhatItCannotRead) {
  // In short_buffer, four rows of stride 16 need 64 bytes, one more than given. In
  // stride_below_width, a stride of 8 is less than 4 * 4 and gets the same reason. In huge_width,
  // 2^31 pixels across is refused as invalid dimensions.
  const BadImageCase cases[] = {
      {"zero_bound", FakeDisplayImageSource::solid_image(4, 4, 0), 0, 720,
       "max dimensions must be non-zero"},
      {"zero_width", DisplayImage{0, 4, 0, {}}, 1280, 720, "image has invalid dimensions 0x4"},
      {"short_buffer", DisplayImage{4, 4, 16, std::vector<std::uint8_t>(63)}, 1280, 720,
       "image buffer is shorter than its dimensions"},
      {"stride_below_width", DisplayImage{4, 1, 8, std::vector<std::uint8_t>(64)}, 1280, 720,
       "image buffer is shorter than its dimensions"},
      {"huge_width", DisplayImage{0x80000000u, 1, 0, {}}, 1280, 720,
       "image has invalid dimensions 2147483648x1"},
  };
  for (const BadImageCase& c : cases) {
    auto jpeg = encode_thumbnail(c.image, c.max_width, c.max_height);
    ASSERT_FALSE(jpeg) << c.name;
    EXPECT_EQ(jpeg.error().kind(), KivoError::Kind::kInvalidMessage) << c.name;
    EXPECT_NE(jpeg.error().display().find(std::string("thumbnail_unavailable: ") + c.reason),
              std::string::npos)
        << c.name << ": " << jpeg.error().display();
  }
}

TEST(CaptureDisplayThumbnailTest, PassesOnTheSourcesAnswer) {
  FakeDisplayImageSource source;
  source.set_display(1, FakeDisplayImageSource::Solid{640, 480, 0});
  source.set_display(2, FakeDisplayImageSource::Nothing{});
  source.set_display(3, FakeDisplayImageSource::Failure{"the display went away"});

  auto shown = capture_display_thumbnail(source, 1, 1280, 720);
  ASSERT_TRUE(shown);
  EXPECT_EQ(decode(*shown).width, 640);

  auto nothing = capture_display_thumbnail(source, 2, 1280, 720);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  auto failed = capture_display_thumbnail(source, 3, 1280, 720);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("thumbnail_unavailable: "), std::string::npos);
  EXPECT_NE(failed.error().display().find("the display went away"), std::string::npos);

  // The bound is checked before anything is captured.
  EXPECT_FALSE(capture_display_thumbnail(source, 1, 1280, 0));
  // The three earlier calls each captured once; the call with the zero bound added none.
  EXPECT_EQ(source.captures(), 3u);
}

}  // namespace
}  // namespace kivo::thumbnails
