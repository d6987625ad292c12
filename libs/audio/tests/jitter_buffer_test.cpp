/*
 * Tests JitterBuffer's playout rules. It waits until three packets are held and starts at the
 * smallest number, and it orders numbers across the 32-bit wrap. Admissions are classed by their
 * distance from the next number to play. Past fifteen held packets it evicts by arrival order. A
 * run of 99 misses is concealed and the 100th resets playback. A backlog of seven is trimmed down
 * to the prefill.
 */
#include "kivo/audio/jitter_buffer.hpp"

#include <gtest/gtest.h>

namespace kivo::audio {
namespace {

using Kind = JitterBuffer::Turn::Kind;
using Admitted = JitterBuffer::Admitted;

// One-byte packet whose tag shows which admission a turn came from.
std::vector<std::uint8_t> packet(std::uint8_t tag) {
  return {tag};
}

// Admits each number with a packet tagged by its position.
void admit_all(JitterBuffer& buffer, std::initializer_list<std::uint32_t> numbers) {
  std::uint8_t tag = 0;
  for (auto number : numbers) buffer.admit(number, packet(tag++));
}

TEST(JitterBuffer, WaitsForThreePacketsThenStartsAtTheSmallest) {
  JitterBuffer buffer;
  // Two packets cannot start playback, whatever their numbers.
  admit_all(buffer, {12, 11});
  EXPECT_EQ(buffer.next().kind, Kind::kWaiting);
  EXPECT_FALSE(buffer.started());
  // The third arrival starts playback at 10, the smallest held, even though it arrived last.
  buffer.admit(10, packet(9));
  auto turn = buffer.next();
  EXPECT_EQ(turn.kind, Kind::kPacket);
  EXPECT_EQ(turn.sequence, 10u);
  EXPECT_EQ(turn.packet, packet(9));
  EXPECT_EQ(buffer.next().sequence, 11u);
}

TEST(JitterBuffer, OrdersAcrossTheWrap) {
  JitterBuffer buffer;
  // Wrap-aware ordering puts 4294967295 before 0 even though it arrived second.
  admit_all(buffer, {0, 4294967295u, 1});
  EXPECT_EQ(buffer.next().sequence, 4294967295u);
  EXPECT_EQ(buffer.next().sequence, 0u);
  EXPECT_EQ(buffer.next().sequence, 1u);
  // 100 ahead of the next number across the wrap is still in range.
  EXPECT_EQ(buffer.admit(101, packet(1)).admitted, Admitted::kInserted);
}

TEST(JitterBuffer, AdmitsByDistanceFromTheNextNumber) {
  struct Case {
    const char* name;
    std::uint32_t number;
    Admitted expected;
    bool started_after;
  };
  // Started at 1000 and played once: the next number is 1001.
  for (const auto& c :
       {Case{"late", 1000, Admitted::kLate, true}, Case{"next", 1001, Admitted::kReplaced, true},
        Case{"exactly 100 ahead", 1101, Admitted::kInserted, true},
        Case{"101 ahead restarts", 1102, Admitted::kJump, false},
        Case{"far behind is a jump too", 1001u + 0x80000000u, Admitted::kJump, false}}) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer;
    admit_all(buffer, {1000, 1001, 1002});
    ASSERT_EQ(buffer.next().sequence, 1000u);
    // Measured from the next number, 1001: 1000 was already played, 1001 is held, 1101 is the
    // furthest accepted, and both 1102 and a number half the range away discard everything and
    // restart.
    EXPECT_EQ(buffer.admit(c.number, packet(7)).admitted, c.expected);
    EXPECT_EQ(buffer.started(), c.started_after);
    if (!c.started_after) {
      EXPECT_EQ(buffer.size(), 0u);
    }
  }
}

TEST(JitterBuffer, ADuplicateReplacesWithoutLengtheningTheArrivals) {
  JitterBuffer buffer;
  admit_all(buffer, {5, 6});
  // Re-admitting 5 swaps its payload but is not a new arrival, so arrivals stays at 2 and the
  // replacement is what plays.
  EXPECT_EQ(buffer.admit(5, packet(42)).admitted, Admitted::kReplaced);
  EXPECT_EQ(buffer.arrivals(), 2u);
  buffer.admit(7, packet(0));
  EXPECT_EQ(buffer.next().packet, packet(42));
}

TEST(JitterBuffer, TheSixteenthEvictsTheEarliestArrived) {
  JitterBuffer buffer;
  buffer.admit(50, packet(0));  // arrives first, though later numbers follow lower ones
  for (std::uint32_t n = 30; n < 44; ++n) buffer.admit(n, packet(1));
  EXPECT_EQ(buffer.size(), 15u);
  // Fifteen are held, so admitting 20 evicts one of them: 50, the earliest arrival, although its
  // number is the highest.
  const auto admission = buffer.admit(20, packet(2));
  EXPECT_EQ(admission.evicted, 1u);
  EXPECT_EQ(buffer.size(), 15u);
  // 50 is gone (it comes back as new), 20 stayed (it is replaced).
  EXPECT_EQ(buffer.admit(20, packet(3)).admitted, Admitted::kReplaced);
  // Re-admitting 50 counts as a fresh insert and forces one more eviction.
  const auto again = buffer.admit(50, packet(4));
  EXPECT_EQ(again.admitted, Admitted::kInserted);
  EXPECT_EQ(again.evicted, 1u);  // 30, the next to have arrived
}

TEST(JitterBuffer, ConcealsMissesAndRestartsAfterAHundred) {
  JitterBuffer buffer;
  admit_all(buffer, {1, 2, 3});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buffer.next().kind, Kind::kPacket);
  // After 1, 2 and 3 play, each turn finds no packet; misses 1 through 99 are concealed.
  for (int miss = 1; miss < 100; ++miss) {
    ASSERT_EQ(buffer.next().kind, Kind::kMissing) << miss;
  }
  // The 100th miss resets the buffer, which then waits for a new prefill of three.
  EXPECT_EQ(buffer.next().kind, Kind::kMissLimit);
  EXPECT_FALSE(buffer.started());
  EXPECT_EQ(buffer.next().kind, Kind::kWaiting);
}

TEST(JitterBuffer, ABacklogIsTrimmedToThePrefillKeepingTheNewest) {
  JitterBuffer buffer;
  for (std::uint32_t n = 0; n < 7; ++n) buffer.admit(n, packet(static_cast<std::uint8_t>(n)));
  auto turn = buffer.next();  // seven wait: skip to the last three
  // Seven held against a prefill of three: 0 to 3 are dropped, 4 plays, and only 5 and 6 remain or
  // count as arrivals.
  EXPECT_EQ(turn.trimmed, 4u);
  EXPECT_EQ(turn.sequence, 4u);
  EXPECT_EQ(buffer.size(), 2u);
  EXPECT_EQ(buffer.arrivals(), 2u);

  JitterBuffer steady;
  for (std::uint32_t n = 0; n < 6; ++n) steady.admit(n, packet(0));
  // Six held are left alone while seven were trimmed, so trimming begins at seven.
  EXPECT_EQ(steady.next().trimmed, 0u);  // six is within what jitter needs
}

}  // namespace
}  // namespace kivo::audio
