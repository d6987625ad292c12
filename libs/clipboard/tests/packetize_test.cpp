/*
 * Tests cutting an encoded clipboard packet for sending: one within kMaxChunkBytes comes back
 * alone and unchanged, a longer one becomes chunk packets sharing a nonzero transfer id and the
 * total, at consecutive offsets, and one that fails to decode is refused with the decoder's error.
 */
#include "kivo/clipboard/packetize.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace kivo::clipboard {
namespace {

// A data packet of exactly `size` bytes (at least 17): one PNG entry.
Bytes data_packet_of_size(std::size_t size) {
  // One PNG entry encodes to its payload plus 17 bytes.
  std::vector<ClipboardEntry> entries{{"PNG", Bytes(size - 17)}};
  for (std::size_t i = 0; i < entries[0].data.size(); ++i) {
    entries[0].data[i] = static_cast<std::uint8_t>(i * 7);
  }
  return *encode_data_packet(entries, true);
}

TEST(PacketizeTest, APacketThatFitsOnePieceGoesAsItIs) {
  // The limit is inclusive: a packet of exactly kMaxChunkBytes stays whole.
  for (std::size_t size : {std::size_t{17}, kMaxChunkBytes}) {
    const Bytes packet = data_packet_of_size(size);
    auto packets = packetize_inner_packet(packet);
    ASSERT_TRUE(packets);
    EXPECT_EQ(*packets, std::vector<Bytes>{packet});
  }
  const Bytes enable(std::begin(kEnablePacket), std::end(kEnablePacket));
  EXPECT_EQ(*packetize_inner_packet(enable), std::vector<Bytes>{enable});
}

TEST(PacketizeTest, ALargerPacketIsCutIntoChunksOfOneTransfer) {
  // One byte over gives a full piece at offset 0 and a one-byte piece after it.
  const Bytes packet = data_packet_of_size(kMaxChunkBytes + 1);
  auto packets = packetize_inner_packet(packet);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 2u);
  const auto first = std::get<ChunkPacket>(*decode_packet((*packets)[0]));
  const auto second = std::get<ChunkPacket>(*decode_packet((*packets)[1]));
  EXPECT_NE(first.transfer_id, 0u);
  EXPECT_EQ(second.transfer_id, first.transfer_id);
  EXPECT_EQ(first.total, kMaxChunkBytes + 1);
  EXPECT_EQ(second.total, kMaxChunkBytes + 1);
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(second.offset, kMaxChunkBytes);
  EXPECT_EQ(first.piece.size(), kMaxChunkBytes);
  EXPECT_EQ(second.piece, Bytes{packet.back()});
}

TEST(PacketizeTest, ATransferIdOfZeroIsDrawnAgain) {
  // The draw yields 0 twice before 42; zero is refused, so each chunk carries 42.
  std::deque<std::uint32_t> draws{0, 0, 42};
  auto packets = packetize_inner_packet(data_packet_of_size(kMaxChunkBytes * 2), [&] {
    const std::uint32_t id = draws.front();
    draws.pop_front();
    return id;
  });
  ASSERT_TRUE(packets);
  for (const Bytes& chunk : *packets) {
    EXPECT_EQ(std::get<ChunkPacket>(*decode_packet(chunk)).transfer_id, 42u);
  }
}

TEST(PacketizeTest, APacketThatDoesNotDecodeIsRefusedWithItsError) {
  // Two bytes are too short to decode; 0x7f is no known op.
  EXPECT_EQ(packetize_inner_packet(Bytes{0x33, 0x01}).error().display(), "packet too short");
  EXPECT_EQ(packetize_inner_packet(Bytes{0x33, 0x01, 0x7F, 0}).error().display(),
            "invalid clipboard frame: unknown op: 0x7f");
}

}  // namespace
}  // namespace kivo::clipboard
