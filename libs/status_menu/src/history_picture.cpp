/*
 * Checks a peer's base64 screenshot text before anything decodes the image. The text length is
 * capped, the base64 is decoded strictly into at most kMaxScreenshotBytes, and the bytes must
 * begin as a PNG whose first chunk is IHDR or as a JPEG whose header libjpeg-turbo reads. The size
 * from that header must be non-zero and within kMaxScreenshotPixels. Only then is a HistoryPicture
 * returned, carrying the bytes, their format and the size.
 */
#include "kivo/status_menu/history_picture.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kivo::status_menu {
namespace {

constexpr std::uint8_t kNotBase64 = 0xFF;

// Built at compile time: each alphabet byte maps to its 6-bit value and every other byte to
// kNotBase64, so characters such as '-' and '_' fail the decode.
constexpr std::array<std::uint8_t, 256> base64_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotBase64);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}
constexpr std::array<std::uint8_t, 256> kBase64Values = base64_values();

// Only these five ASCII characters are skipped between base64 characters; any other character
// outside the alphabet fails.
bool is_skipped(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::uint32_t big_endian_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// The size in a PNG's first chunk, which must be its IHDR.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(
    const std::vector<std::uint8_t>& bytes) {
  constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  constexpr std::array<std::uint8_t, 4> kIhdr = {'I', 'H', 'D', 'R'};
  // Needs 24 bytes: the eight-byte signature, the chunk length, the chunk type at offset 12, then
  // big-endian width at 16 and height at 20.
  if (bytes.size() < 24 || !std::equal(kSignature.begin(), kSignature.end(), bytes.begin()) ||
      !std::equal(kIhdr.begin(), kIhdr.end(), bytes.begin() + 12)) {
    return std::nullopt;
  }
  return std::pair{big_endian_u32(bytes, 16), big_endian_u32(bytes, 20)};
}

struct TurboJpegDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(
    const std::vector<std::uint8_t>& bytes) {
  // A cheap test of the first three bytes comes before a decompressor is created.
  if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) {
    return std::nullopt;
  }
  // Held by unique_ptr with TurboJpegDestroy, so the handle is destroyed on every return below.
  const std::unique_ptr<void, TurboJpegDestroy> decompressor(tjInitDecompress());
  if (!decompressor) return std::nullopt;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  // Only the header is read; zero or negative sides are refused, so the casts to unsigned keep
  // their values.
  if (tjDecompressHeader3(decompressor.get(), bytes.data(),
                          static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64_text(std::string_view text,
                                                            std::size_t max_bytes) {
  std::vector<std::uint8_t> out;
  std::uint32_t group = 0;
  std::size_t in_group = 0;
  std::size_t padding = 0;
  // Every four alphabet characters give three bytes; '=' is counted wherever it occurs, and any
  // alphabet character after one fails.
  for (char c : text) {
    if (is_skipped(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after padding
    const std::uint8_t value = kBase64Values[static_cast<unsigned char>(c)];
    if (value == kNotBase64) return std::nullopt;
    group = (group << 6) | value;
    if (++in_group < 4) continue;
    // Checked before each push, so the output never grows past max_bytes.
    if (out.size() + 3 > max_bytes) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
    group = 0;
    in_group = 0;
  }
  // One leftover character cannot form a byte, and padding after a complete group ("QUJD=") is
  // refused.
  if (in_group == 1 || (padding > 0 && in_group == 0)) {
    return std::nullopt;
  }
  // Unpadded text is accepted: two leftover characters give one byte and three give two; the shift
  // places their bits as if the group were full.
  if (in_group > 0) {
    const std::size_t extra = in_group - 1;
    if (out.size() + extra > max_bytes) return std::nullopt;
    group <<= 6 * (4 - in_group);
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (extra == 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
  }
  return out;
}

std::optional<HistoryPicture> checked_history_picture(std::string_view base64) {
  // Capping the text first bounds the work spent decoding it.
  if (base64.size() > kMaxScreenshotTextBytes) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes = decode_base64_text(base64, kMaxScreenshotBytes);
  if (!bytes) return std::nullopt;
  HistoryPicture picture;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size = png_size(*bytes);
  if (size) {
    picture.format = HistoryPicture::Format::kPng;
  } else if ((size = jpeg_size(*bytes))) {
    picture.format = HistoryPicture::Format::kJpeg;
  } else {
    return std::nullopt;
  }
  const auto [width, height] = *size;
  // The product is taken in 64 bits so large sides cannot wrap past the limit.
  if (width == 0 || height == 0 ||
      std::uint64_t{width} * std::uint64_t{height} > kMaxScreenshotPixels) {
    return std::nullopt;
  }
  picture.width = width;
  picture.height = height;
  picture.bytes = std::move(*bytes);
  return picture;
}

}  // namespace kivo::status_menu
