/*
 * Exercises the bounded Channel and OneShot: blocking and drop-oldest overflow, how close() treats
 * producers and consumers, capacity zero, and time-bounded waits. ManualClock in kExpireAtOnce
 * mode turns each time-out into an instant jump of the clock, so no test sleeps.
 */
#include "kivo/core/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kivo/core/one_shot.hpp"
#include "kivo/core/testing/manual_clock.hpp"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

TEST(ChannelTest, FullBlockingChannelHoldsTheProducerUntilAnItemIsTaken) {
  constexpr int kCapacity = 64;
  Channel<int> channel(kCapacity, Overflow::kBlock);
  for (int i = 0; i < kCapacity; ++i) ASSERT_TRUE(channel.push(i).accepted);

  // The extra push blocks because the channel is full; popping 0 here frees a slot, so the
  // producer finishes and join returns.
  std::thread producer([&] { EXPECT_TRUE(channel.push(kCapacity).accepted); });
  EXPECT_EQ(channel.pop(), 0);
  producer.join();

  // Nothing lost, nothing reordered.
  for (int i = 1; i <= kCapacity; ++i) EXPECT_EQ(channel.pop(), i);
  EXPECT_EQ(channel.try_pop(), std::nullopt);
}

TEST(ChannelTest, FullDropOldestChannelKeepsTheNewestItems) {
  Channel<int> channel(2, Overflow::kDropOldest);
  EXPECT_FALSE(channel.push(1).dropped_oldest);
  EXPECT_FALSE(channel.push(2).dropped_oldest);
  // With 1 and 2 held at capacity 2, pushing 3 evicts 1; the push is still accepted and reports
  // the drop.
  const auto pushed = channel.push(3);
  EXPECT_TRUE(pushed.accepted);
  EXPECT_TRUE(pushed.dropped_oldest);
  EXPECT_EQ(channel.try_pop(), 2);
  EXPECT_EQ(channel.try_pop(), 3);
  EXPECT_EQ(channel.try_pop(), std::nullopt);
}

TEST(ChannelTest, ClosingReleasesABlockedProducerAndRefusesLaterPushes) {
  Channel<int> channel(1, Overflow::kBlock);
  ASSERT_TRUE(channel.push(1).accepted);
  // This push blocks on the full channel; close() has to wake it with a refusal, or join would
  // hang.
  std::thread producer([&] { EXPECT_FALSE(channel.push(2).accepted); });
  channel.close();
  producer.join();

  EXPECT_FALSE(channel.push(3).accepted);
  EXPECT_TRUE(channel.closed());
}

TEST(ChannelTest, ClosedChannelIsDrainedBeforeItReportsTheEnd) {
  Channel<int> channel(4, Overflow::kBlock);
  ASSERT_TRUE(channel.push(1).accepted);
  ASSERT_TRUE(channel.push(2).accepted);
  channel.close();
  // Items queued before close() still come out in order; nullopt follows only once the channel is
  // empty.
  EXPECT_EQ(channel.pop(), 1);
  EXPECT_EQ(channel.pop(), 2);
  EXPECT_EQ(channel.pop(), std::nullopt);
}

TEST(ChannelTest, ClosingWakesAWaitingConsumer) {
  Channel<int> channel(4, Overflow::kBlock);
  // pop() on an empty channel waits; close() ends the wait with nullopt.
  std::thread consumer([&] { EXPECT_EQ(channel.pop(), std::nullopt); });
  channel.close();
  consumer.join();
}

TEST(ChannelTest, ZeroCapacityActsAsOne) {
  Channel<int> channel(0, Overflow::kBlock);
  EXPECT_EQ(channel.capacity(), 1u);
  EXPECT_TRUE(channel.push(1).accepted);
}

TEST(ChannelTest, WaitsBoundedOnTheClockAndClosesForGood) {
  const auto clock = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  Channel<int> channel(2, Overflow::kDropOldest, clock);
  const auto before = clock->now();
  // The empty pop_for gives up at once and moves the clock by exactly its 50ms bound.
  EXPECT_FALSE(channel.pop_for(50ms));
  EXPECT_EQ(clock->now() - before, 50ms);

  EXPECT_TRUE(channel.push(1).accepted);
  // Drops the queued 1 and refuses pushes from now on, so the later pop_for also finds nothing.
  channel.close_and_clear();
  EXPECT_EQ(channel.size(), 0u);
  EXPECT_FALSE(channel.push(2).accepted);
  EXPECT_FALSE(channel.pop_for(50ms));
}

TEST(ChannelTest, AWaitingConsumerWakesForAPush) {
  Channel<int> channel(4, Overflow::kDropOldest);
  // Whether the push lands before or during the wait, the pop returns 7.
  std::thread producer([&] { channel.push(7); });
  // The system clock: the wait ends with the push, long before the bound.
  const std::optional<int> value = channel.pop_for(30s);
  producer.join();
  EXPECT_EQ(value, 7);
}

TEST(OneShotTest, TheFirstValueCountsAndAClosedShotTellsTheWaiter) {
  const auto clock = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  std::optional<int> out;
  OneShot<int> answered;
  answered.send(1);
  // Only the first send counts; 2 is ignored.
  answered.send(2);
  EXPECT_EQ(answered.wait_until(*clock, clock->now() + 1s, out), OneShot<int>::Wait::kValue);
  EXPECT_EQ(out, 1);

  OneShot<int> silent;
  out.reset();
  EXPECT_EQ(silent.wait_until(*clock, clock->now() + 1s, out), OneShot<int>::Wait::kTimedOut);
  silent.close();
  // After close() a send is ignored, and the wait reports kClosed and leaves out empty.
  silent.send(3);
  EXPECT_EQ(silent.wait_until(*clock, clock->now() + 1s, out), OneShot<int>::Wait::kClosed);
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace kivo
