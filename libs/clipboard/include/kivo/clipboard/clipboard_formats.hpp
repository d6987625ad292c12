// Conversions between the wire's Windows clipboard formats and what a
// pasteboard holds, and the content hash that recognises an echo. Pure
// functions, safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kivo/clipboard/clipboard_error.hpp"
#include "kivo/clipboard/clipboard_packet.hpp"

namespace kivo::clipboard {

// CF_UNICODETEXT: the text as UTF-16LE code units, supplementary characters
// as surrogate pairs, then one 0 unit. Line ends are kept as they are. A
// pasteboard may hand over bytes that are not UTF-8: each bad sequence
// becomes U+FFFD.
Bytes encode_cf_unicodetext(std::string_view utf8);

// The units up to the first 0 unit (or the end), as UTF-8. InvalidData
// "CF_UNICODETEXT length must be even" or "invalid utf-16: lone surrogate
// found".
ClipboardResult<std::string> decode_cf_unicodetext(std::span<const std::uint8_t> bytes);

// A CF_HTML document (version 0.9, a 105-byte header of zero-padded
// offsets) with `html` as its one fragment.
Bytes wrap_cf_html(std::span<const std::uint8_t> html);

// The fragment of a CF_HTML document; data whose first line does not start
// with "Version:" is taken as plain HTML. InvalidData "unsupported CF_HTML
// version", "invalid CF_HTML <name> offset", "missing CF_HTML <name> offset",
// "invalid CF_HTML fragment offsets", "invalid CF_HTML HTML range".
ClipboardResult<Bytes> unwrap_cf_html(std::span<const std::uint8_t> data);

// 64-bit FNV-1a from the basis 0x14650FB0739D0383; only ever compared with
// hashes of this same function.
std::uint64_t content_hash(std::span<const std::uint8_t> bytes);

// More than 7 bytes starting with the PNG signature.
bool has_png_signature(std::span<const std::uint8_t> bytes);

// A peer's PNG decodes into width x height pixels on this side, whatever
// its compressed size; past this many it is refused (an 8K screen is 33 M).
inline constexpr std::uint64_t kMaxPngPixels = std::uint64_t{1} << 27;

// The signature, then an IHDR chunk first whose width and height are
// 1 ... 2^31 - 1 and whose pixels number at most kMaxPngPixels.
bool is_acceptable_peer_png(std::span<const std::uint8_t> bytes);

}  // namespace kivo::clipboard
