/*
 * Checks history_icon_png. Each case encodes a test picture as Base64 PNG or JPEG text, builds a
 * HistoryMenuItem around it and decodes the returned PNG. The icon's size and bottom-left pixel
 * are then compared. Usable screenshots are scaled into a 64×32 box with their aspect kept. Items
 * without one get a placeholder chosen by their os text, recognised by its colour.
 */
#include "kivo/status_menu/history_icon.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "kivo/core/base64.hpp"
#include "kivo/image/codecs.hpp"

namespace kivo::status_menu {
namespace {

using Colour = std::array<std::uint8_t, 4>;

image::RgbaPicture filled(std::uint32_t width, std::uint32_t height, const Colour& colour) {
  image::RgbaPicture picture{.width = width,
                             .height = height,
                             .pixels = std::vector<std::uint8_t>(std::size_t{4} * width * height)};
  // i % 4 picks the RGBA channel, so every pixel gets the same four bytes.
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = colour[i % 4];
  return picture;
}

std::string png_text(const image::RgbaPicture& picture) {
  return base64_encode(image::encode_png(picture));
}

std::string jpeg_text(const image::RgbaPicture& picture) {
  tjhandle compressor = tjInitCompress();
  unsigned char* data = nullptr;
  unsigned long size = 0;
  // Quality 95 with no chroma subsampling (TJSAMP_444) keeps the flat red close to its value. The
  // EXPECT_NEAR tolerance of 3 covers what lossy coding still moves. The row pitch is width * 4
  // bytes.
  tjCompress2(compressor, picture.pixels.data(), static_cast<int>(picture.width),
              static_cast<int>(picture.width * 4), static_cast<int>(picture.height), TJPF_RGBA,
              &data, &size, TJSAMP_444, 95, 0);
  std::string text = base64_encode({data, size});
  tjFree(data);
  tjDestroy(compressor);
  return text;
}

// A PNG whose header names 10000 × 10000 pixels, more than any screenshot may have.
std::string huge_png_text() {
  std::vector<std::uint8_t> bytes = image::encode_png(filled(1, 1, {0, 0, 0, 255}));
  // In PNG layout the IHDR width and height sit as big-endian 32-bit fields at offsets 16 and 20:
  // an 8-byte signature, a 4-byte length and a 4-byte type precede them.
  for (const std::size_t at : {std::size_t{16}, std::size_t{20}}) {
    bytes[at] = 0;
    bytes[at + 1] = 0;
    bytes[at + 2] = 0x27;
    bytes[at + 3] = 0x10;
  }
  return base64_encode(bytes);
}

TEST(HistoryIcon, ScreenshotsFitTheirBoxAndOthersShowTheirSystemsPlaceholder) {
  constexpr Colour kRed = {220, 30, 30, 255};
  constexpr Colour kWindowsBlue = {0x00, 0x78, 0xD4, 0xFF};
  constexpr Colour kMacDesktop = {0xC9, 0xD6, 0xEA, 0xFF};
  constexpr Colour kSlate = {0x2E, 0x34, 0x40, 0xFF};
  struct Case {
    const char* name;
    std::optional<std::string> screenshot;
    std::optional<std::string> os;
    std::uint32_t width;
    std::uint32_t height;
    Colour bottom_left;
  };
  // Worked sizes: 200×100 is bound by width, giving 64×32. 100×200 is bound by height, giving
  // 16×32. 1000×10 would be 64×0.64, and a side is never shown below 1. "aGk=x" is refused Base64
  // and "aGVsbG8=" decodes to text that is no picture, so both fall back to a placeholder.
  const Case cases[] = {
      {"wide PNG", png_text(filled(200, 100, kRed)), "Windows 11", 64, 32, kRed},
      {"tall JPEG", jpeg_text(filled(100, 200, kRed)), std::nullopt, 16, 32, kRed},
      {"very wide PNG", png_text(filled(1000, 10, kRed)), std::nullopt, 64, 1, kRed},
      {"no screenshot, Windows", std::nullopt, "Windows 11", 57, 32, kWindowsBlue},
      {"malformed text, macOS", "aGk=x", "macOS 14", 62, 32, kMacDesktop},
      {"not a picture, Linux", "aGVsbG8=", "Linux", 64, 31, kSlate},
      {"too many pixels, no system", huge_png_text(), std::nullopt, 64, 31, kSlate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HistoryMenuItem item{
        .label = "Office", .short_id = "123", .screenshot = c.screenshot, .os = c.os};
    const std::vector<std::uint8_t> png = history_icon_png(item);
    std::optional<image::RgbaPicture> icon = image::decode_png(png, 64 * 32);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, c.width);
    EXPECT_EQ(icon->height, c.height);
    // Start of the last row: (height − 1) rows of width * 4 bytes. For 64×32 that is 31 * 64 * 4 =
    // 7936.
    const std::size_t bottom_left = std::size_t{icon->height - 1} * icon->width * 4;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(icon->pixels[bottom_left + i], c.bottom_left[i], 3) << "channel " << i;
    }
  }
}

}  // namespace
}  // namespace kivo::status_menu
