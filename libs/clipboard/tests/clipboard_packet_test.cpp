/*
 * Exercises the clipboard wire codec. Each packet starts with four bytes: message type, version,
 * operation and flags. Data packets then carry a counted list of named entries, and chunk packets
 * a transfer id, total size, offset and length ahead of the piece. PacketBuilder assembles
 * malformed packets by hand for decode_packet, whose refusals are compared by display text. The
 * encoder tests check that what encode_data_packet and encode_chunk_packet produce decodes back to
 * the same value and that they refuse what the decoder refuses.
 */
#include "kivo/clipboard/clipboard_packet.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace kivo::clipboard {
namespace {

// Little-endian packet bytes assembled field by field.
struct PacketBuilder {
  // Accumulated output; each method appends to it and returns the builder so calls chain.
  Bytes bytes;
  PacketBuilder& u8(std::initializer_list<std::uint8_t> values) {
    bytes.insert(bytes.end(), values);
    return *this;
  }
  PacketBuilder& u16(std::uint16_t value) {
    // The low byte comes first, matching the little-endian layout of every multi-byte field.
    return u8({static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
  }
  PacketBuilder& u32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    return *this;
  }
  PacketBuilder& text(std::string_view value) {
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  PacketBuilder& fill(std::size_t count, std::uint8_t value) {
    bytes.insert(bytes.end(), count, value);
    return *this;
  }
};

PacketBuilder data_header(std::uint32_t count) {
  // Message type 0x33, version 1, operation 0x10 and zero flags, then the four-byte entry count.
  return PacketBuilder{}.u8({0x33, 0x01, 0x10, 0x00}).u32(count);
}

PacketBuilder chunk_header(std::uint32_t id, std::uint32_t total, std::uint32_t offset,
                           std::uint32_t length) {
  // Operation 0x11, followed by four u32 fields, so a chunk's piece starts at byte 20.
  return PacketBuilder{}.u8({0x33, 0x01, 0x11, 0x00}).u32(id).u32(total).u32(offset).u32(length);
}

std::string decode_error(const Bytes& bytes) {
  auto result = decode_packet(bytes);
  // "decoded" stands for success, so a case that wrongly decodes shows as a mismatch instead of
  // reaching error() on a value.
  return result ? "decoded" : result.error().display();
}

TEST(ClipboardPacketDecodeTest, RefusesMalformedPacketsWithTheirTexts) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  };
  // An entry is a u16 name length, the UTF-8 name, a u32 data length and the data. The limits
  // these texts show are 24 MiB (25,165,824 bytes) for a whole packet, 50 MiB (52,428,800) for one
  // entry and 61,440 bytes for a chunk piece. The oversized entry carries no data at all, so its
  // declared length is refused before the decoder looks for the bytes.
  const Case cases[] = {
      {"three bytes", {0x33, 0x01, 0x01}, "packet too short"},
      {"over 24 MiB", Bytes(kMaxPacketBytes + 1, 0x33), "payload too large: 25165825 bytes"},
      {"another message type", {0x34, 0x01, 0x10, 0x00}, "invalid message type: 0x34"},
      {"version 2", {0x33, 0x02, 0x10, 0x00}, "invalid clipboard frame: unsupported version: 0x02"},
      {"unknown operation", {0x33, 0x01, 0x20, 0x00}, "invalid clipboard frame: unknown op: 0x20"},
      {"data without a count", {0x33, 0x01, 0x10, 0x00, 0x00}, "packet too short"},
      {"count beyond the entries", data_header(1).bytes, "packet too short"},
      {"name cut short", data_header(1).u16(5).text("PN").bytes, "packet too short"},
      {"data length missing", data_header(1).u16(3).text("PNG").u8({0, 0}).bytes,
       "packet too short"},
      {"data cut short", data_header(1).u16(3).text("PNG").u32(4).u8({1, 2}).bytes,
       "packet too short"},
      {"entry over 50 MiB", data_header(1).u16(3).text("PNG").u32(kMaxEntryBytes + 1).bytes,
       "payload too large: 52428801 bytes"},
      {"name not UTF-8", data_header(1).u16(2).u8({0xC3, 0x28}).u32(0).bytes,
       "invalid clipboard frame: invalid utf-8 sequence of 1 bytes from index 0"},
      {"trailing byte", data_header(0).u8({0}).bytes,
       "invalid clipboard frame: trailing data in clipboard packet"},
      {"chunk header cut",
       PacketBuilder{}.u8({0x33, 0x01, 0x11, 0x00}).u32(1).u32(10).u32(0).u8({1, 0, 0}).bytes,
       "packet too short"},
      {"transfer id 0", chunk_header(0, 10, 0, 1).u8({7}).bytes,
       "invalid clipboard frame: transfer id must be non-zero"},
      {"total 0", chunk_header(1, 0, 0, 1).u8({7}).bytes, "payload too large: 0 bytes"},
      {"total over 24 MiB", chunk_header(1, kMaxPacketBytes + 1, 0, 1).u8({7}).bytes,
       "payload too large: 25165825 bytes"},
      {"piece length 0", chunk_header(1, 10, 0, 0).bytes,
       "invalid clipboard frame: invalid chunk length"},
      {"piece over 60 KiB", chunk_header(1, 100'000, 0, 61'441).fill(61'441, 0).bytes,
       "invalid clipboard frame: invalid chunk length"},
      {"offset past the total", chunk_header(1, 10, 11, 1).u8({7}).bytes,
       "invalid clipboard frame: chunk range exceeds total size"},
      {"piece past the total", chunk_header(1, 10, 8, 3).u8({7, 7, 7}).bytes,
       "invalid clipboard frame: chunk range exceeds total size"},
      {"piece shorter than said", chunk_header(1, 10, 0, 3).u8({7, 7}).bytes,
       "invalid clipboard frame: chunk length mismatch"},
      {"piece longer than said", chunk_header(1, 10, 0, 1).u8({7, 7}).bytes,
       "invalid clipboard frame: chunk length mismatch"},
  };
  // A chunk piece must be 1 to 61,440 bytes, fit within [0, total) with total between 1 and 24
  // MiB, and match its declared length exactly.
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.what;
}

TEST(ClipboardPacketDecodeTest, StatePacketsIgnoreWhatFollowsTheHeader) {
  // Enable and disable are header-only. The fourth byte comes back as flags, and extra bytes are
  // ignored, whereas a data packet refuses a trailing byte.
  EXPECT_EQ(std::get<EnablePacket>(*decode_packet(Bytes{0x33, 0x01, 0x01, 0x00})).flags, 0);
  EXPECT_TRUE(
      std::holds_alternative<EnablePacket>(*decode_packet(Bytes{0x33, 0x01, 0x01, 0x00, 0xFF})));
  EXPECT_EQ(std::get<DisablePacket>(*decode_packet(Bytes{0x33, 0x01, 0x02, 0x05})).flags, 5);
}

TEST(ClipboardPacketDecodeTest, DataPacketsKeepEveryEntryInOrder) {
  // A count of zero decodes to a default DataPacket, flags included.
  EXPECT_EQ(std::get<DataPacket>(*decode_packet(data_header(0).bytes)), DataPacket{});

  // Unknown names decode: only the encoder restricts them.
  const Bytes bytes =
      data_header(2).u16(4).text("TEXT").u32(2).u8({1, 2}).u16(3).text("PNG").u32(0).bytes;
  // The bytes are a count of 2, then "TEXT" with two data bytes, then "PNG" with none.
  const auto packet = std::get<DataPacket>(*decode_packet(bytes));
  ASSERT_EQ(packet.entries.size(), 2u);
  EXPECT_EQ(packet.entries[0], (ClipboardEntry{"TEXT", {1, 2}}));
  EXPECT_EQ(packet.entries[1], (ClipboardEntry{"PNG", {}}));
}

TEST(ClipboardPacketDecodeTest, AHugeCountIsNotTrusted) {
  // Four billion entries announced, none present: refused without reserving them.
  EXPECT_EQ(decode_error(data_header(0xFFFFFFFF).bytes), "packet too short");
}

TEST(ClipboardPacketEncodeTest, DataPacketRoundTripsWithItsFlags) {
  struct Case {
    std::vector<ClipboardEntry> entries;
    bool image;
    std::uint8_t flags;
  };
  // Flag 0x01 follows a PNG entry and 0x02 the image argument. 0x04 appears with CF_UNICODETEXT
  // alone and with the Rich Text Format, HTML Format and PNG set.
  const Case cases[] = {
      {{}, false, 0x00},
      {{}, true, 0x02},
      {{{"CF_UNICODETEXT", {0x41, 0, 0, 0}}}, false, 0x04},
      {{{"PNG", {1, 2, 3}}}, true, 0x03},
      {{{"Rich Text Format", {1}}, {"HTML Format", {2}}, {"PNG", {3}}}, true, 0x07},
  };
  for (const Case& c : cases) {
    auto bytes = encode_data_packet(c.entries, c.image);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[3], c.flags);
    // The decoder hands back the flags the encoder computed, so the round trip needs them in the
    // expected value.
    EXPECT_EQ(std::get<DataPacket>(*decode_packet(*bytes)), (DataPacket{c.flags, c.entries}));
  }
  // The empty packet is exactly the header and a zero count.
  EXPECT_EQ(*encode_data_packet({}, false), (Bytes{0x33, 0x01, 0x10, 0x00, 0, 0, 0, 0}));
}

TEST(ClipboardPacketEncodeTest, RefusesUnknownFormatsAndOversizedContent) {
  const std::vector<ClipboardEntry> unknown{{"PNG", {}}, {"TEXT", {1}}};
  // The PNG entry before it is accepted, and the error names the first unknown name.
  EXPECT_EQ(encode_data_packet(unknown, false).error().display(),
            "invalid clipboard frame: unsupported clipboard format: TEXT");

  const std::vector<ClipboardEntry> huge_entry{{"PNG", Bytes(kMaxEntryBytes + 1)}};
  EXPECT_EQ(encode_data_packet(huge_entry, true).error().display(),
            "payload too large: 52428801 bytes");

  // Each entry fits on its own; together they pass 24 MiB. 8 + 9 + 12 MiB, twice.
  const std::vector<ClipboardEntry> two{{"PNG", Bytes(12 << 20)}, {"PNG", Bytes(12 << 20)}};
  // 25,165,850 = 8 header bytes + 2 × (2 + 3 + 4 entry-header bytes) + 2 × 12 MiB, which is 26
  // bytes over the limit.
  EXPECT_EQ(encode_data_packet(two, true).error().display(), "payload too large: 25165850 bytes");

  // Exactly 24 MiB is allowed.
  const std::vector<ClipboardEntry> exact{{"PNG", Bytes(kMaxPacketBytes - 8 - 2 - 3 - 4)}};
  auto at_limit = encode_data_packet(exact, true);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxPacketBytes);
}

TEST(ClipboardPacketEncodeTest, ChunkPacketsFollowTheDecoderRules) {
  const Bytes piece{9, 8, 7};
  auto chunk = encode_chunk_packet(0xA1B2C3D4, 10, 7, piece);
  ASSERT_TRUE(chunk);
  // The id 0xA1B2C3D4 goes out as D4 C3 B2 A1, the same layout chunk_header builds.
  EXPECT_EQ(*chunk, chunk_header(0xA1B2C3D4, 10, 7, 3).u8({9, 8, 7}).bytes);
  EXPECT_EQ(std::get<ChunkPacket>(*decode_packet(*chunk)),
            (ChunkPacket{0xA1B2C3D4, 10, 7, 0, piece}));

  struct Case {
    std::uint32_t id, total, offset;
    std::size_t length;
    const char* error;
  };
  // These mirror the decoder's chunk rules. The last case needs 9 + 2 = 11 bytes of a 10-byte
  // total.
  const Case cases[] = {
      {0, 10, 0, 1, "invalid clipboard frame: transfer id must be non-zero"},
      {1, 0, 0, 1, "payload too large: 0 bytes"},
      {1, kMaxPacketBytes + 1, 0, 1, "payload too large: 25165825 bytes"},
      {1, 10, 0, 0, "invalid clipboard frame: invalid chunk length"},
      {1, 100'000, 0, kMaxChunkBytes + 1, "invalid clipboard frame: invalid chunk length"},
      {1, 10, 9, 2, "invalid clipboard frame: chunk range exceeds total size"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_chunk_packet(c.id, c.total, c.offset, Bytes(c.length)).error().display(),
              c.error);
  }
}

}  // namespace
}  // namespace kivo::clipboard
