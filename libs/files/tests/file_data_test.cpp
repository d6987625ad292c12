/*
 * Checks the file-data wire format. A packet is one type byte followed by a payload, and the
 * payload holds a one-byte task id length, the UTF-8 task id, a little-endian 32-bit chunk index
 * and then the chunk bytes. The packet encoder and the payload encoder must agree with each other
 * and with the decoder. The decoder must name the specific fault of each malformed payload in the
 * table.
 */
#include "kivo/files/file_data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::files {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Narrows each int to a byte, so the tables can mix character literals and hex values.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

std::string decode_error(const Bytes& payload) {
  auto decoded = decode_file_data_payload(payload);
  // Collapses success to "ok", so good and bad payloads compare as a single string in the tables.
  return decoded ? "ok" : decoded.error().display();
}

TEST(FileDataTest, PacketRoundTripsThroughThePayloadDecoder) {
  Bytes data = bytes({0xde, 0xad, 0xbe, 0xef});
  auto packet = encode_file_data_packet("recv_1", 0x01020304, data);
  ASSERT_TRUE(packet);
  // Byte 0 is the packet type and byte 1 is the id length, 6 for "recv_1", so the id fills bytes 2
  // to 7.
  EXPECT_EQ((*packet)[0], 0x11);
  EXPECT_EQ((*packet)[1], 6);
  // The index 0x01020304 lands at bytes 8 to 11, lowest byte first, as 4, 3, 2, 1.
  EXPECT_EQ(Bytes(packet->begin() + 8, packet->begin() + 12), bytes({4, 3, 2, 1}));

  // Dropping the type byte must give exactly what the payload encoder produces.
  Bytes payload(packet->begin() + 1, packet->end());
  EXPECT_EQ(*encode_file_data_payload("recv_1", 0x01020304, data), payload);
  auto decoded = decode_file_data_payload(payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->task_id, "recv_1");
  EXPECT_EQ(decoded->chunk_index, 0x01020304u);
  EXPECT_EQ(Bytes(decoded->data.begin(), decoded->data.end()), data);
}

TEST(FileDataTest, EncoderBoundsTaskIdAndChunk) {
  Bytes none;
  Bytes largest(kMaxFileChunkLength);
  Bytes too_large(kMaxFileChunkLength + 1);
  struct Case {
    std::size_t id_length;
    const Bytes* data;
    const char* expected;
  };
  // The id length is a single byte, so 255 is the largest accepted and both 0 and 256 are refused.
  // A chunk of exactly kMaxFileChunkLength passes, and one byte more is reported by its own
  // length, 132097.
  for (const Case& c : {Case{255, &none, "ok"}, Case{1, &largest, "ok"},
                        Case{256, &none, "invalid file frame: task id length must be 1..=255"},
                        Case{0, &none, "invalid file frame: task id length must be 1..=255"},
                        Case{1, &too_large, "payload too large: 132097 bytes"}}) {
    std::string id(c.id_length, 'x');
    auto payload = encode_file_data_payload(id, 7, *c.data);
    auto packet = encode_file_data_packet(id, 7, *c.data);
    EXPECT_EQ(payload ? "ok" : payload.error().display(), c.expected) << c.id_length;
    EXPECT_EQ(packet ? "ok" : packet.error().display(), c.expected) << c.id_length;
  }
  // A payload carrying a full-size chunk must also get back through the decoder intact.
  auto full = encode_file_data_payload("r", 0, largest);
  ASSERT_TRUE(full);
  auto decoded = decode_file_data_payload(*full);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data.size(), kMaxFileChunkLength);
}

TEST(FileDataTest, DecoderChecksInOrder) {
  Bytes oversized = bytes({1, 'a', 0, 0, 0, 0});
  // Six header bytes plus one byte over the limit. The error still reports 132097, which is the
  // chunk length, not the payload length.
  oversized.resize(oversized.size() + kMaxFileChunkLength + 1);
  struct Case {
    const char* name;
    Bytes payload;
    const char* expected;
  };
  const Case cases[] = {
      {"four bytes", bytes({3, 'a', 'b', 'c'}), "packet too short"},
      {"empty id", bytes({0, 1, 2, 3, 4}), "invalid file frame: empty recv task id"},
      {"id cut short", bytes({3, 'a', 'b', 'c', 1, 0, 0}), "packet too short"},
      {"empty chunk", bytes({3, 'a', 'b', 'c', 1, 0, 0, 0}), "ok"},
      {"bad utf-8", bytes({2, 'a', 0xff, 0, 0, 0, 0}),
       "invalid file frame: invalid utf-8 sequence of 1 bytes from index 1"},
      {"cut utf-8", bytes({2, 'a', 0xc3, 0, 0, 0, 0}),
       "invalid file frame: incomplete utf-8 byte sequence from index 1"},
      {"chunk too large", oversized, "payload too large: 132097 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.payload), c.expected) << c.name;

  // An index with no chunk bytes after it decodes as an empty chunk.
  auto one = decode_file_data_payload(bytes({1, 'r', 1, 0, 0, 0}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->chunk_index, 1u);
  EXPECT_TRUE(one->data.empty());
}

}  // namespace
}  // namespace kivo::files
