/*
 * Tests the chunk reassembler on a manual clock that the test advances. It covers a table of
 * delivery orders with each piece's outcome, one-byte pieces in shuffled order, the limits on
 * pieces per transfer, open transfers and bytes in progress, expiry after fifteen seconds without
 * new bytes, the memory of completed transfers, and the largest packet. The push helper reduces
 * each result to "pending", "complete" or the error's text, and keeps the whole packet for
 * comparison.
 */
#include "kivo/clipboard/chunk_reassembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "kivo/core/testing/manual_clock.hpp"

namespace kivo::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// Byte i is i*31 + seed, truncated to 8 bits. With seed 1, byte 0 is 1 and byte 1 is 32. A
// different seed gives different bytes at the same offset.
Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

// The caller keeps offset + length within whole. The total is always the size of whole.
ChunkPacket piece_of(const Bytes& whole, std::uint32_t id, std::uint32_t offset,
                     std::uint32_t length) {
  return ChunkPacket{id, static_cast<std::uint32_t>(whole.size()), offset, 0,
                     Bytes(whole.begin() + offset, whole.begin() + offset + length)};
}

class ChunkReassemblerTest : public ::testing::Test {
 protected:
  // "pending", "complete" (with the whole packet) or the error's text.
  std::string push(const ClipboardPacket& packet) {
    auto result = reassembler_.push(packet);
    if (!result) return result.error().display();
    if (!*result) return "pending";
    last_whole_ = std::move(**result);
    return "complete";
  }

  // Shared with the reassembler, so advance() moves the time it sees.
  std::shared_ptr<ManualClock> clock_ = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  ClipboardChunkReassembler reassembler_{clock_};
  Bytes last_whole_;
};

TEST_F(ChunkReassemblerTest, DeliveryOrdersAndTheirOutcomes) {
  struct Piece {
    std::uint32_t offset, length;
    bool altered = false;  // the same range with other bytes
    std::uint32_t total = 100;
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    std::vector<std::string> outcomes;
  };
  const std::string overlap = "invalid clipboard frame: overlapping clipboard chunk range";
  // In "duplicated", an identical repeat is pending, and so is the late repeat after completion,
  // because the finished transfer is remembered. In "repeat across two pieces", {20, 40} spans
  // bytes already received from two pieces with the same values, so it is accepted.
  const std::vector<Case> cases = {
      {"in order", {{0, 40}, {40, 40}, {80, 20}}, {"pending", "pending", "complete"}},
      {"reversed", {{80, 20}, {40, 40}, {0, 40}}, {"pending", "pending", "complete"}},
      {"middle last", {{0, 40}, {80, 20}, {40, 40}}, {"pending", "pending", "complete"}},
      {"one piece", {{0, 100}}, {"complete"}},
      {"duplicated",
       {{0, 40}, {0, 40}, {40, 60}, {40, 60}},
       {"pending", "pending", "complete", "pending"}},
      {"repeat across two pieces",
       {{0, 40}, {40, 40}, {20, 40}, {80, 20}},
       {"pending", "pending", "pending", "complete"}},
      {"same offset, other bytes", {{0, 40}, {0, 40, true}}, {"pending", overlap}},
      {"over the start of a piece", {{40, 40}, {0, 50}}, {"pending", overlap}},
      {"over the end of a piece", {{0, 40}, {30, 20}}, {"pending", overlap}},
      {"inside a piece, other bytes", {{0, 40}, {10, 10, true}}, {"pending", overlap}},
      {"total changed",
       {{0, 40}, {40, 40, false, 120}},
       {"pending", "invalid clipboard frame: chunk total size changed"}},
  };
  const Bytes whole = pattern(100);
  const Bytes other = pattern(120, 99);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses transfer id 7, so the state is cleared between cases.
    reassembler_.clear();
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const Piece& p = c.pieces[i];
      // Altered pieces and the piece with a changed total take their bytes from other, a 120-byte
      // pattern with another seed.
      const Bytes& source = p.altered || p.total != 100 ? other : whole;
      ChunkPacket chunk = piece_of(source, 7, p.offset, p.length);
      // Overrides the total that piece_of copied from the source's size, so an altered piece still
      // claims 100 while "total changed" claims 120.
      chunk.total = p.total;
      EXPECT_EQ(push(chunk), c.outcomes[i]) << "piece " << i;
    }
    if (c.outcomes.back() == "complete") {
      EXPECT_EQ(last_whole_, whole);
    }
    // Completed or failed, the transfer is no longer open.
    if (c.outcomes.back() != "pending") {
      EXPECT_EQ(reassembler_.open_transfers(), 0u);
    }
  }
}

TEST_F(ChunkReassemblerTest, OneBytePiecesInAnyOrderReassemble) {
  const Bytes whole = pattern(3'000);
  std::vector<std::uint32_t> offsets(whole.size());
  for (std::uint32_t i = 0; i < offsets.size(); ++i) offsets[i] = i;
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937(5));
  // Every offset is sent exactly once, so only the last piece completes the transfer.
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    ASSERT_EQ(push(piece_of(whole, 3, offsets[i], 1)), "pending");
  }
  EXPECT_EQ(push(piece_of(whole, 3, offsets.back(), 1)), "complete");
  EXPECT_EQ(last_whole_, whole);
}

TEST_F(ChunkReassemblerTest, ATransferOfTooManyPiecesIsDropped) {
  // One byte per piece. The piece after the limit drops the whole transfer instead of leaving it
  // open.
  const Bytes whole = pattern(kMaxPiecesPerTransfer + 10);
  for (std::uint32_t offset = 0; offset < kMaxPiecesPerTransfer; ++offset) {
    ASSERT_EQ(push(piece_of(whole, 3, offset, 1)), "pending");
  }
  EXPECT_EQ(push(piece_of(whole, 3, kMaxPiecesPerTransfer, 1)),
            "invalid clipboard frame: too many clipboard chunks");
  EXPECT_EQ(reassembler_.open_transfers(), 0u);
}

TEST_F(ChunkReassemblerTest, OnlyChunksArePushed) {
  EXPECT_EQ(push(DataPacket{}), "invalid clipboard frame: expected chunk packet");
  EXPECT_EQ(push(EnablePacket{}), "invalid clipboard frame: expected chunk packet");
}

// Ids 1 to kMaxOpenTransfers are opened, a ninth id is refused, and the open ones carry on: id 8
// completes with bytes 1 to 9. In the second half, each first piece declares 10 MiB. Two declare
// 20 MiB, and a third would pass the 24 MiB named in the test.
TEST_F(ChunkReassemblerTest, AtMostEightTransfersOfTwentyFourMebibytesInAll) {
  const Bytes small = pattern(10);
  for (std::uint32_t id = 1; id <= kMaxOpenTransfers; ++id) {
    ASSERT_EQ(push(piece_of(small, id, 0, 1)), "pending");
  }
  EXPECT_EQ(push(piece_of(small, 9, 0, 1)),
            "invalid clipboard frame: too many clipboard chunk transfers");
  // The open transfers go on.
  EXPECT_EQ(push(piece_of(small, 8, 1, 9)), "complete");

  reassembler_.clear();
  constexpr std::uint32_t kTenMiB = 10 << 20;
  const auto first_piece = [&](std::uint32_t id) {
    return ChunkPacket{id, kTenMiB, 0, 0, Bytes(1, 0xAB)};
  };
  ASSERT_EQ(push(first_piece(1)), "pending");
  ASSERT_EQ(push(first_piece(2)), "pending");
  // 10 << 20 is 10485760, the size the message reports.
  EXPECT_EQ(push(first_piece(3)), "payload too large: 10485760 bytes");
  EXPECT_EQ(reassembler_.open_transfers(), 2u);
  // Bytes in progress count each transfer's declared total: each transfer here has received one
  // byte but counts 10 MiB.
  EXPECT_EQ(reassembler_.bytes_in_progress(), 2u * kTenMiB);
}

TEST_F(ChunkReassemblerTest, ATransferExpiresAfterFifteenSecondsWithoutNewBytes) {
  const Bytes whole = pattern(100);
  ASSERT_EQ(push(piece_of(whole, 4, 0, 10)), "pending");
  clock_->advance(10s);
  ASSERT_EQ(push(piece_of(whole, 4, 10, 10)), "pending");
  // A repeat is no progress.
  clock_->advance(10s);
  ASSERT_EQ(push(piece_of(whole, 4, 10, 10)), "pending");
  // 20 s after creation, 10 s after the last new bytes: still open.
  EXPECT_EQ(reassembler_.expire_old(), 0u);
  clock_->advance(5s);
  // At exactly 15 s after the last new bytes the transfer stays open. One nanosecond later it
  // expires.
  EXPECT_EQ(reassembler_.expire_old(), 0u);  // exactly 15 s
  clock_->advance(1ns);
  EXPECT_EQ(reassembler_.expire_old(), 1u);
  EXPECT_EQ(reassembler_.open_transfers(), 0u);
  // A late piece starts over.
  EXPECT_EQ(push(piece_of(whole, 4, 20, 80)), "pending");
}

TEST_F(ChunkReassemblerTest, ALateChunkOfACompletedTransferDoesNotReopenIt) {
  const Bytes whole = pattern(100);
  ASSERT_EQ(push(piece_of(whole, 6, 0, 50)), "pending");
  ASSERT_EQ(push(piece_of(whole, 6, 50, 50)), "complete");
  // The late piece is accepted as pending, yet it opens no transfer and adds no bytes.
  EXPECT_EQ(push(piece_of(whole, 6, 0, 50)), "pending");
  EXPECT_EQ(reassembler_.open_transfers(), 0u);
  EXPECT_EQ(reassembler_.bytes_in_progress(), 0u);

  // Remembered for 15 s only: the id may then be used again.
  clock_->advance(15s + 1ns);
  // After expiry the completed id is forgotten, so the same piece opens a new transfer.
  reassembler_.expire_old();
  EXPECT_EQ(push(piece_of(whole, 6, 0, 50)), "pending");
  EXPECT_EQ(reassembler_.open_transfers(), 1u);
}

TEST_F(ChunkReassemblerTest, TheLargestPacketReassemblesInItsOwnBuffer) {
  const Bytes whole = pattern(kMaxPacketBytes);
  std::vector<std::uint32_t> offsets;
  // Offsets step by kMaxChunkBytes, as packetize_inner_packet cuts them. The last piece may be
  // shorter.
  for (std::uint32_t offset = 0; offset < whole.size(); offset += kMaxChunkBytes) {
    offsets.push_back(offset);
  }
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937(11));
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const auto length = static_cast<std::uint32_t>(
        std::min<std::size_t>(kMaxChunkBytes, whole.size() - offsets[i]));
    const std::string outcome = push(piece_of(whole, 9, offsets[i], length));
    if (i + 1 < offsets.size()) {
      ASSERT_EQ(outcome, "pending");
      // The full declared size is counted from the first piece until completion, after which it
      // drops to zero.
      ASSERT_EQ(reassembler_.bytes_in_progress(), kMaxPacketBytes);
    } else {
      ASSERT_EQ(outcome, "complete");
    }
  }
  // EXPECT_TRUE reports only that the comparison failed, where EXPECT_EQ would print both large
  // vectors in full.
  EXPECT_TRUE(last_whole_ == whole);
  EXPECT_EQ(reassembler_.bytes_in_progress(), 0u);
}

}  // namespace
}  // namespace kivo::clipboard
