// A recent connection's screenshot, checked before anything decodes it.
//
// The Base64 text comes from the service, and through it from a peer: it is
// bounded in bytes before and after decoding, and the picture must be a PNG
// or a JPEG whose header names at most kMaxScreenshotPixels, so a backend
// never inflates a picture of a few kilobytes into gigabytes of pixels. A
// picture that fails any check is no picture: the item shows the
// placeholder of its system (placeholder_for_os).
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kivo::status_menu {

// Largest decoded screenshot.
inline constexpr std::size_t kMaxScreenshotBytes = 4 * 1024 * 1024;
// Largest Base64 text, white space included.
inline constexpr std::size_t kMaxScreenshotTextBytes = 8 * 1024 * 1024;
// Largest width × height (a little over 3840 × 2160).
inline constexpr std::uint64_t kMaxScreenshotPixels = 8 * 1024 * 1024;

// Standard Base64 (A–Z, a–z, 0–9, "+", "/"). Tab, line feed, form feed,
// carriage return and space are skipped anywhere; "=" padding may end the
// text, followed only by more padding and white space; a last group of 2 or
// 3 characters needs no padding, a lone last character is refused. Nothing
// when the text is not such, or decodes to more than `max_bytes`.
std::optional<std::vector<std::uint8_t>> decode_base64_text(std::string_view text,
                                                            std::size_t max_bytes);

struct HistoryPicture {
  enum class Format : std::uint8_t { kPng, kJpeg };
  Format format = Format::kPng;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;  // the encoded picture, for the backend to decode
};

// The screenshot when it passes every bound above and its header (the PNG
// IHDR, the JPEG frame header) names a size of at least 1 × 1.
std::optional<HistoryPicture> checked_history_picture(std::string_view base64);

}  // namespace kivo::status_menu
