/*
 * Tests decode_base64_text and checked_history_picture. The decoder takes the standard alphabet
 * with optional padding, skips some white space and enforces a cap on decoded bytes. The checker
 * decodes the text, recognises PNG or JPEG by their headers and reads width and height. It refuses
 * pictures that break the size, pixel or format limits. The PNG inputs carry only a header, so
 * only header fields are needed for PNG dimensions.
 */
#include "kivo/status_menu/history_picture.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <memory>
#include <string>
#include <vector>

#include "kivo/core/base64.hpp"

namespace kivo::status_menu {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(HistoryPicture, Base64Text) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  // Padding is optional ("aGk"), and space, CR, LF, tab and form feed are skipped anywhere.
  // Vertical tab, URL-safe letters, a lone trailing character and data after padding all fail.
  const Case cases[] = {
      {"aGk=", "hi"},
      {"aGk", "hi"},
      {"aGV5", "hey"},
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8\t=\f= \n", "hello"},
      {" a G V s b G 8 ", "hello"},
      {"", ""},
      {"a", std::nullopt},      // a lone last character
      {"aGk=x", std::nullopt},  // data after padding
      {"aGk= =", "hi"},         // padding and white space may follow padding
      {"aGV5=", std::nullopt},  // padding after a whole group
      {"aG-k", std::nullopt},   // not the standard alphabet
      {"aG_k", std::nullopt},
      {"aGk\v", std::nullopt},  // vertical tab is not skipped
  };
  for (const Case& c : cases) {
    const auto decoded = decode_base64_text(c.text, 1024);
    if (!c.decoded) {
      EXPECT_FALSE(decoded) << c.text;
    } else {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(*decoded, bytes_of(*c.decoded)) << c.text;
    }
  }
  // The second argument caps decoded bytes inclusively: "hello" is 5 bytes and passes at 5 but not
  // at 4, and "hey" is 3 bytes and fails at 2.
  EXPECT_TRUE(decode_base64_text("aGVsbG8=", 5));
  EXPECT_FALSE(decode_base64_text("aGVsbG8=", 4));
  EXPECT_FALSE(decode_base64_text("aGV5", 2));
}

// Only the signature and the IHDR chunk with big-endian width and height are built; no pixel data
// follows.
std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                   0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  out.insert(out.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});  // depth, colour, ..., CRC
  return out;
}

std::vector<std::uint8_t> jpeg_of(int width, int height) {
  // A pitch of 0 tells TurboJPEG that rows are packed, here 3 bytes per mid-grey pixel.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 3), 0x80);
  tjhandle compressor = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(compressor, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size,
                        TJSAMP_420, 80, 0),
            0);
  std::vector<std::uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(compressor);
  return out;
}

TEST(HistoryPicture, PngAndJpegWithinTheBounds) {
  const auto png = checked_history_picture(base64_encode(png_header(1920, 1080)));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->format, HistoryPicture::Format::kPng);
  EXPECT_EQ(png->width, 1920u);
  EXPECT_EQ(png->height, 1080u);

  const std::vector<std::uint8_t> jpeg_bytes = jpeg_of(40, 20);
  // Line breaks inside the text, as mail-style Base64 has them.
  std::string text = base64_encode(jpeg_bytes);
  // The first insert is at 76; each later step of 77 skips the newline just added. Every line
  // therefore holds 76 characters.
  for (std::size_t at = 76; at < text.size(); at += 77) text.insert(at, "\n");
  const auto jpeg = checked_history_picture(text);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->format, HistoryPicture::Format::kJpeg);
  EXPECT_EQ(jpeg->width, 40u);
  EXPECT_EQ(jpeg->height, 20u);
  EXPECT_EQ(jpeg->bytes, jpeg_bytes);
}

TEST(HistoryPicture, RefusedPictures) {
  // One byte over kMaxScreenshotBytes, so the decoded size alone exceeds the limit.
  const std::vector<std::uint8_t> huge(kMaxScreenshotBytes + 1, 0);
  // Refused cases, in order: too many pixels; a zero side; sides whose product does not fit in 32
  // bits; an unknown format; a JPEG start with no frame header to give dimensions; too many bytes;
  // text longer than kMaxScreenshotTextBytes, even though spaces alone would decode to nothing;
  // and text outside the alphabet.
  const std::string cases[] = {
      base64_encode(png_header(4096, 4096)),  // 16 Mi pixels named in a few bytes
      base64_encode(png_header(0, 10)),
      base64_encode(png_header(0xFFFFFFFF, 0xFFFFFFFF)),
      base64_encode(bytes_of("GIF89a............................")),
      base64_encode(bytes_of("\xFF\xD8\xFF but no frame header")),
      base64_encode(huge),
      std::string(kMaxScreenshotTextBytes + 1, ' '),
      "not base64!",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(checked_history_picture(text)) << text.substr(0, 40);
  }
  // 2048×4096 is half of the refused 4096×4096, so the pixel limit falls between the two.
  EXPECT_TRUE(checked_history_picture(base64_encode(png_header(2048, 4096))));
}

}  // namespace
}  // namespace kivo::status_menu
