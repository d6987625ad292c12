// Clipboard packets: the binary messages that carry a side's synchronisation
// switch or a clipboard snapshot between the agent and the peer, opaque to
// the service. All integers are little-endian; every packet starts with
// 0x33 (clipboard), version 1, the operation and its flags.
//
//   enable / disable  33 01 01 00 / 33 01 02 00
//   data     header, u32 entry count, entries of (u16 name length, UTF-8
//            name, u32 data length, data)
//   chunk    header, u32 transfer id (not 0), u32 total, u32 offset,
//            u32 piece length (1 ... 61,440), the piece
//
// Every failure is a protocol::ProtocolError; the texts carried by its
// "invalid clipboard frame" kind are listed with each function. Pure
// functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo/protocol/protocol_error.hpp"

namespace kivo::clipboard {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kClipboardMessageType = 0x33;
inline constexpr std::uint8_t kClipboardVersion = 1;
inline constexpr std::uint8_t kOpEnable = 0x01;
inline constexpr std::uint8_t kOpDisable = 0x02;
inline constexpr std::uint8_t kOpData = 0x10;
inline constexpr std::uint8_t kOpChunk = 0x11;

// A whole packet, and the total a chunk may announce.
inline constexpr std::size_t kMaxPacketBytes = 25'165'824;  // 24 MiB
// One entry's data, checked before the packet limit.
inline constexpr std::size_t kMaxEntryBytes = 52'428'800;  // 50 MiB
inline constexpr std::size_t kMaxChunkBytes = 61'440;
inline constexpr std::size_t kChunkHeaderBytes = 20;

// The wire's format names (Windows clipboard formats).
inline constexpr std::string_view kFormatText = "CF_UNICODETEXT";  // UTF-16LE, 0-terminated
inline constexpr std::string_view kFormatPng = "PNG";
inline constexpr std::string_view kFormatRtf = "Rich Text Format";
inline constexpr std::string_view kFormatHtml = "HTML Format";  // a CF_HTML document

// Flags of a data packet; receivers do not read them.
inline constexpr std::uint8_t kFlagHasPng = 0x01;
inline constexpr std::uint8_t kFlagImage = 0x02;
inline constexpr std::uint8_t kFlagHasText = 0x04;  // text, HTML or RTF

// The state packets, written as they stand.
inline constexpr std::uint8_t kEnablePacket[] = {0x33, 0x01, 0x01, 0x00};
inline constexpr std::uint8_t kDisablePacket[] = {0x33, 0x01, 0x02, 0x00};

struct ClipboardEntry {
  std::string name;  // valid UTF-8; any name decodes
  Bytes data;
  friend bool operator==(const ClipboardEntry&, const ClipboardEntry&) = default;
};

struct EnablePacket {
  std::uint8_t flags = 0;
  friend bool operator==(const EnablePacket&, const EnablePacket&) = default;
};
struct DisablePacket {
  std::uint8_t flags = 0;
  friend bool operator==(const DisablePacket&, const DisablePacket&) = default;
};
struct DataPacket {
  std::uint8_t flags = 0;
  std::vector<ClipboardEntry> entries;  // in packet order
  friend bool operator==(const DataPacket&, const DataPacket&) = default;
};
struct ChunkPacket {
  std::uint32_t transfer_id = 0;
  std::uint32_t total = 0;
  std::uint32_t offset = 0;
  std::uint8_t flags = 0;
  Bytes piece;
  friend bool operator==(const ChunkPacket&, const ChunkPacket&) = default;
};

using ClipboardPacket = std::variant<EnablePacket, DisablePacket, DataPacket, ChunkPacket>;

// Checks, in this order: at most 3 bytes "packet too short", over 24 MiB
// "payload too large"; byte 0 not 0x33 "invalid message type"; version
// "unsupported version: 0x02"; then per operation:
//   enable/disable  anything after the header is ignored
//   data    "packet too short" for a count, name or data that does not fit;
//           the UTF-8 error of a bad name; "payload too large" for data over
//           50 MiB; "trailing data in clipboard packet"
//   chunk   "packet too short"; "transfer id must be non-zero"; "payload too
//           large" for a total of 0 or over 24 MiB; "invalid chunk length";
//           "chunk range exceeds total size"; "chunk length mismatch"
//   other   "unknown op: 0x20"
protocol::ProtocolResult<ClipboardPacket> decode_packet(std::span<const std::uint8_t> bytes);

// A data packet of `entries`, in order, with kFlagImage when `image`.
// Fails with "unsupported clipboard format: <name>" for a name other than
// the four, "payload too large" with the data length for data over 50 MiB
// and with the running packet size once it passes 24 MiB.
protocol::ProtocolResult<Bytes> encode_data_packet(std::span<const ClipboardEntry> entries,
                                                   bool image);

// One chunk packet; the decoder's chunk rules, checked in the same order.
protocol::ProtocolResult<Bytes> encode_chunk_packet(std::uint32_t transfer_id, std::uint32_t total,
                                                    std::uint32_t offset,
                                                    std::span<const std::uint8_t> piece);

}  // namespace kivo::clipboard
