/*
 * Encodes and decodes clipboard packets. Each starts with four bytes: message type, version, op
 * and a flags byte; integers are little-endian. decode_packet checks this header and dispatches by
 * op to an enable, disable, data or chunk packet. The encoders build the data and chunk forms, and
 * check_chunk holds the chunk rules both directions share. Every length read from the peer is
 * checked against the bytes remaining before it is used.
 */
#include "kivo/clipboard/clipboard_packet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "kivo/core/utf8.hpp"

namespace kivo::clipboard {
namespace {

using protocol::ProtocolError;

// The count of a data packet comes from the peer: never reserve more than
// this many entries before they are actually there.
constexpr std::size_t kMaxReservedEntries = 64;

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

void append_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::string hex_byte(std::uint8_t byte) {
  return fmt::format("0x{:02x}", byte);
}

bool is_known_format(std::string_view name) {
  return name == kFormatText || name == kFormatPng || name == kFormatRtf || name == kFormatHtml;
}

// After the header comes a u32 entry count at offset 4, then for each entry a u16 name length, the
// UTF-8 name, a u32 data length and the data. Names are checked against the known formats only by
// the encoder, not here.
protocol::ProtocolResult<ClipboardPacket> decode_data(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return fail(ProtocolError::packet_too_short());
  const std::uint32_t count = read_u32(bytes, 4);
  DataPacket packet{bytes[3], {}};
  packet.entries.reserve(std::min<std::size_t>(count, kMaxReservedEntries));
  std::size_t at = 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    // `at` never exceeds the size, so these subtractions cannot wrap. Comparing with the remaining
    // bytes, rather than forming at + length, avoids overflow.
    if (bytes.size() - at < 2) return fail(ProtocolError::packet_too_short());
    const std::size_t name_length = read_u16(bytes, at);
    at += 2;
    if (bytes.size() - at < name_length + 4) return fail(ProtocolError::packet_too_short());
    const auto name = bytes.subspan(at, name_length);
    if (auto error = find_utf8_error(name)) {
      return fail(ProtocolError::invalid_clipboard_frame(error->message()));
    }
    at += name_length;
    const std::size_t data_length = read_u32(bytes, at);
    at += 4;
    // Checked before the bounds, so an oversized entry is reported as too large even when the
    // packet is also short.
    if (data_length > kMaxEntryBytes) return fail(ProtocolError::payload_too_large(data_length));
    if (bytes.size() - at < data_length) return fail(ProtocolError::packet_too_short());
    const auto data = bytes.subspan(at, data_length);
    at += data_length;
    packet.entries.push_back(
        ClipboardEntry{std::string(name.begin(), name.end()), Bytes(data.begin(), data.end())});
  }
  // A count smaller than the entries present leaves bytes over, and such a packet is rejected.
  if (at != bytes.size()) {
    return fail(ProtocolError::invalid_clipboard_frame("trailing data in clipboard packet"));
  }
  return packet;
}

// The chunk rules shared by the decoder and the encoder; `length` is the
// piece's length.
std::optional<ProtocolError> check_chunk(std::uint32_t transfer_id, std::uint32_t total,
                                         std::uint32_t offset, std::size_t length) {
  if (transfer_id == 0) {
    return ProtocolError::invalid_clipboard_frame("transfer id must be non-zero");
  }
  if (total == 0 || total > kMaxPacketBytes) return ProtocolError::payload_too_large(total);
  if (length == 0 || length > kMaxChunkBytes) {
    return ProtocolError::invalid_clipboard_frame("invalid chunk length");
  }
  // The subtraction runs only once offset <= total, so it cannot wrap. Example: total 100, offset
  // 90 and length 20 fail because 10 < 20.
  if (offset > total || total - offset < length) {
    return ProtocolError::invalid_clipboard_frame("chunk range exceeds total size");
  }
  return std::nullopt;
}

// Transfer id, total, offset and piece length are u32 values at offsets 4, 8, 12 and 16. The piece
// follows and must fill the rest of the packet exactly.
protocol::ProtocolResult<ClipboardPacket> decode_chunk(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kChunkHeaderBytes) return fail(ProtocolError::packet_too_short());
  const std::uint32_t transfer_id = read_u32(bytes, 4);
  const std::uint32_t total = read_u32(bytes, 8);
  const std::uint32_t offset = read_u32(bytes, 12);
  const std::uint32_t length = read_u32(bytes, 16);
  if (auto error = check_chunk(transfer_id, total, offset, length)) return fail(std::move(*error));
  if (bytes.size() != kChunkHeaderBytes + length) {
    return fail(ProtocolError::invalid_clipboard_frame("chunk length mismatch"));
  }
  const auto piece = bytes.subspan(kChunkHeaderBytes);
  return ChunkPacket{transfer_id, total, offset, bytes[3], Bytes(piece.begin(), piece.end())};
}

}  // namespace

protocol::ProtocolResult<ClipboardPacket> decode_packet(std::span<const std::uint8_t> bytes) {
  // Fewer than four bytes cannot hold the header. Enable and disable packets carry only the flags
  // byte.
  if (bytes.size() <= 3) return fail(ProtocolError::packet_too_short());
  if (bytes.size() > kMaxPacketBytes) return fail(ProtocolError::payload_too_large(bytes.size()));
  if (bytes[0] != kClipboardMessageType) {
    return fail(ProtocolError::invalid_message_type(bytes[0]));
  }
  if (bytes[1] != kClipboardVersion) {
    return fail(
        ProtocolError::invalid_clipboard_frame("unsupported version: " + hex_byte(bytes[1])));
  }
  switch (bytes[2]) {
    case kOpEnable:
      return EnablePacket{bytes[3]};
    case kOpDisable:
      return DisablePacket{bytes[3]};
    case kOpData:
      return decode_data(bytes);
    case kOpChunk:
      return decode_chunk(bytes);
    default:
      return fail(ProtocolError::invalid_clipboard_frame("unknown op: " + hex_byte(bytes[2])));
  }
}

// The whole packet is sized and checked before anything is written, so a failure leaves no partial
// output. The image argument sets kFlagImage, a PNG entry sets kFlagHasPng, and a text, HTML or
// RTF entry sets kFlagHasText.
protocol::ProtocolResult<Bytes> encode_data_packet(std::span<const ClipboardEntry> entries,
                                                   bool image) {
  std::uint8_t flags = image ? kFlagImage : 0;
  std::size_t size = 8;
  for (const ClipboardEntry& entry : entries) {
    if (!is_known_format(entry.name)) {
      return fail(
          ProtocolError::invalid_clipboard_frame("unsupported clipboard format: " + entry.name));
    }
    if (entry.data.size() > kMaxEntryBytes) {
      return fail(ProtocolError::payload_too_large(entry.data.size()));
    }
    size += 2 + entry.name.size() + 4 + entry.data.size();
    if (size > kMaxPacketBytes) return fail(ProtocolError::payload_too_large(size));
    if (entry.name == kFormatPng) flags |= kFlagHasPng;
    if (entry.name == kFormatText || entry.name == kFormatHtml || entry.name == kFormatRtf) {
      flags |= kFlagHasText;
    }
  }

  Bytes out;
  out.reserve(size);
  out.insert(out.end(), {kClipboardMessageType, kClipboardVersion, kOpData, flags});
  append_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const ClipboardEntry& entry : entries) {
    append_u16(out, static_cast<std::uint16_t>(entry.name.size()));
    out.insert(out.end(), entry.name.begin(), entry.name.end());
    append_u32(out, static_cast<std::uint32_t>(entry.data.size()));
    out.insert(out.end(), entry.data.begin(), entry.data.end());
  }
  return out;
}

// Applies the same check_chunk as the decoder, so the encoder accepts exactly the id, total and
// range values that decode_chunk accepts. The flags byte is written as 0.
protocol::ProtocolResult<Bytes> encode_chunk_packet(std::uint32_t transfer_id, std::uint32_t total,
                                                    std::uint32_t offset,
                                                    std::span<const std::uint8_t> piece) {
  if (auto error = check_chunk(transfer_id, total, offset, piece.size())) {
    return fail(std::move(*error));
  }
  Bytes out;
  out.reserve(kChunkHeaderBytes + piece.size());
  out.insert(out.end(), {kClipboardMessageType, kClipboardVersion, kOpChunk, 0});
  append_u32(out, transfer_id);
  append_u32(out, total);
  append_u32(out, offset);
  append_u32(out, static_cast<std::uint32_t>(piece.size()));
  out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

}  // namespace kivo::clipboard
