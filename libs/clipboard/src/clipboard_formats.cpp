/*
 * Converts clipboard content between the peer's forms and the exchange forms. UTF-8 text goes to
 * and from CF_UNICODETEXT (little-endian UTF-16 ending in a zero unit), and an HTML fragment goes
 * into and out of a CF_HTML header that holds byte offsets. The file also checks PNG headers and
 * computes a 64-bit hash of content bytes. The encoders never fail: bad UTF-8 becomes U+FFFD and
 * any HTML is wrapped. The decoders return InvalidData for input they cannot read.
 */
#include "kivo/clipboard/clipboard_formats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "kivo/core/utf8.hpp"

namespace kivo::clipboard {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47,
                                                       0x0D, 0x0A, 0x1A, 0x0A};

void append_unit(Bytes& out, std::uint16_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// Code points above 0xFFFF become a surrogate pair. Example: for U+1F600, v = 0xF600, the high
// unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
void append_code_point(Bytes& out, char32_t c) {
  if (c < 0x10000) {
    append_unit(out, static_cast<std::uint16_t>(c));
    return;
  }
  const char32_t v = c - 0x10000;
  append_unit(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
  append_unit(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
}

// Decodes valid UTF-8 (checked by the caller) one code point at a time.
void append_valid_utf8(Bytes& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    // The sequence length comes from the lead byte alone and continuation bytes are not checked,
    // which is why the input must already be valid. The mask keeps the lead byte's payload bits
    // for that length.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = lead & kLeadMask[length];
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    }
    append_code_point(out, c);
    i += length;
  }
}

// Writes one code point as one to four UTF-8 bytes. Its callers pass values decoded from UTF-16,
// at most 0x10FFFF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// One or more ASCII digits that fit in 64 bits.
std::optional<std::uint64_t> parse_offset(std::string_view text) {
  text = trim_ascii(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit that would carry the value past 64 bits. Example: with value
    // 1844674407370955161 and digit 6, (max − 6) / 10 is 1844674407370955160, so the value is
    // rejected, because value × 10 + 6 would be 2^64.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Unexpected<ClipboardError> invalid(std::string text) {
  return fail(ClipboardError::invalid_data(std::move(text)));
}

std::uint32_t read_u32_be(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(bytes[at]) << 24) |
         (static_cast<std::uint32_t>(bytes[at + 1]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 8) |
         static_cast<std::uint32_t>(bytes[at + 3]);
}

constexpr std::string_view kFragmentStart = "<html><body><!--StartFragment-->";
constexpr std::string_view kFragmentEnd = "<!--EndFragment--></body></html>";
// The header's fixed size: 13 bytes for the version line plus 22, 20, 26 and 24 bytes for the four
// offset lines, each value padded to ten digits.
constexpr std::size_t kCfHtmlHeaderBytes = 105;

}  // namespace

Bytes encode_cf_unicodetext(std::string_view utf8) {
  Bytes out;
  out.reserve(utf8.size() * 2 + 2);
  while (!utf8.empty()) {
    // Each pass copies the valid prefix, writes one U+FFFD for the bad sequence and continues
    // after it.
    const auto error = find_utf8_error(utf8);
    if (!error) {
      append_valid_utf8(out, utf8);
      break;
    }
    append_valid_utf8(out, utf8.substr(0, error->valid_up_to));
    append_code_point(out, U'\uFFFD');
    // An incomplete sequence at the end is replaced as a whole.
    const std::size_t bad = error->error_len ? *error->error_len : utf8.size() - error->valid_up_to;
    utf8.remove_prefix(error->valid_up_to + bad);
  }
  // The terminating zero unit; the decoder stops at the first such unit.
  append_unit(out, 0);
  return out;
}

ClipboardResult<std::string> decode_cf_unicodetext(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return invalid("CF_UNICODETEXT length must be even");
  std::string out;
  out.reserve(bytes.size() / 2);
  // Units after the first zero unit are ignored. A low surrogate on its own, or a high one not
  // followed by a low one, fails the whole decode.
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const auto unit = static_cast<char32_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) break;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return invalid("invalid utf-16: lone surrogate found");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const std::size_t next = i + 2;
      const char32_t low =
          next + 1 < bytes.size() ? static_cast<char32_t>(bytes[next] | (bytes[next + 1] << 8)) : 0;
      if (low < 0xDC00 || low > 0xDFFF) return invalid("invalid utf-16: lone surrogate found");
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i = next;
      continue;
    }
    append_utf8(out, unit);
  }
  return out;
}

// Both marker strings are 32 bytes long, so the fragment starts 32 bytes after the header and the
// document ends 64 bytes past the HTML. Example: 10 bytes of HTML give StartHTML 105,
// StartFragment 137, EndFragment 147 and EndHTML 179, which is also the output's size.
Bytes wrap_cf_html(std::span<const std::uint8_t> html) {
  const std::size_t start_html = kCfHtmlHeaderBytes;
  const std::size_t end_html = kCfHtmlHeaderBytes + html.size() + 64;
  const std::size_t start_fragment = kCfHtmlHeaderBytes + 32;
  const std::size_t end_fragment = kCfHtmlHeaderBytes + 32 + html.size();
  const std::string header = fmt::format(
      "Version:0.9\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\n"
      "EndFragment:{:010}\r\n",
      start_html, end_html, start_fragment, end_fragment);
  Bytes out;
  out.reserve(end_html);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), kFragmentStart.begin(), kFragmentStart.end());
  out.insert(out.end(), html.begin(), html.end());
  out.insert(out.end(), kFragmentEnd.begin(), kFragmentEnd.end());
  return out;
}

ClipboardResult<Bytes> unwrap_cf_html(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::size_t line_end = text.find('\n');
  const std::string_view first =
      without_cr(text.substr(0, line_end == std::string_view::npos ? text.size() : line_end));
  constexpr std::string_view kVersion = "Version:";
  // Data whose first line lacks "Version:" is taken as plain HTML and returned unchanged.
  if (first.size() < kVersion.size() || !first.starts_with(kVersion)) {
    return Bytes(data.begin(), data.end());
  }
  if (trim_ascii(first.substr(kVersion.size())) != "0.9") {
    return invalid("unsupported CF_HTML version");
  }

  constexpr std::array<std::string_view, 4> kNames = {"StartHTML", "EndHTML", "StartFragment",
                                                      "EndFragment"};
  std::array<std::optional<std::uint64_t>, 4> values;
  const auto all_found = [&] {
    return std::all_of(values.begin(), values.end(), [](const auto& v) { return v.has_value(); });
  };
  std::size_t at = line_end == std::string_view::npos ? text.size() : line_end + 1;
  // Later lines are scanned only until all four offsets are found. A name seen again before then
  // overwrites its earlier value; other lines are ignored.
  while (at < text.size() && !all_found()) {
    line_end = text.find('\n', at);
    const std::size_t stop = line_end == std::string_view::npos ? text.size() : line_end;
    const std::string_view line = without_cr(text.substr(at, stop - at));
    at = stop == text.size() ? stop : stop + 1;
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      if (line.size() > kNames[k].size() && line.starts_with(kNames[k]) &&
          line[kNames[k].size()] == ':') {
        values[k] = parse_offset(line.substr(kNames[k].size() + 1));
        if (!values[k]) return invalid(fmt::format("invalid CF_HTML {} offset", kNames[k]));
      }
    }
  }
  for (std::size_t k = 0; k < kNames.size(); ++k) {
    if (!values[k]) return invalid(fmt::format("missing CF_HTML {} offset", kNames[k]));
  }
  const std::uint64_t start_html = *values[0], end_html = *values[1];
  const std::uint64_t start_fragment = *values[2], end_fragment = *values[3];
  // The offsets are byte positions in the whole data: the fragment must lie within the HTML range,
  // which must end within the data.
  if (!(start_html <= end_html && end_html <= data.size() && end_fragment <= end_html &&
        start_html <= start_fragment && start_fragment <= end_fragment)) {
    return invalid("invalid CF_HTML fragment offsets");
  }
  // The HTML range must not be empty and must begin with '<'. The index is in range because
  // start_html < end_html <= size.
  if (start_html == end_html || data[start_html] != '<')
    return invalid("invalid CF_HTML HTML range");
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(start_fragment),
               data.begin() + static_cast<std::ptrdiff_t>(end_fragment));
}

// For each byte, XORs it into the state and then multiplies by the constant, wrapping modulo 2^64.
// Empty input returns the starting value.
std::uint64_t content_hash(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0x14650FB0739D0383;
  for (std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001B3;
  }
  return hash;
}

bool has_png_signature(std::span<const std::uint8_t> bytes) {
  return bytes.size() > 7 && std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin());
}

bool is_acceptable_peer_png(std::span<const std::uint8_t> bytes) {
  // Signature, then the IHDR chunk: u32 length 13, "IHDR", u32 width, u32 height.
  constexpr std::size_t kIhdrEnd = 8 + 4 + 4 + 8;
  // 24 bytes: the signature plus the IHDR length, type, width and height. Only this header is
  // checked, not the rest of the image.
  if (!has_png_signature(bytes) || bytes.size() < kIhdrEnd) return false;
  if (read_u32_be(bytes, 8) != 13 || read_u32_be(bytes, 12) != 0x49484452) return false;
  const std::uint64_t width = read_u32_be(bytes, 16);
  const std::uint64_t height = read_u32_be(bytes, 20);
  constexpr std::uint64_t kMaxSide = 0x7FFFFFFF;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
  // Each side is at most 2^31 − 1, so the product cannot overflow 64 bits before the comparison.
  return width * height <= kMaxPngPixels;
}

}  // namespace kivo::clipboard
