/*
 * Tests the thread helpers: spawn_named_thread gives the OS thread a short name and logs an
 * exception that escapes the body; make_current_thread_urgent asks for real-time scheduling
 * without passing it on; OwnedThread::join_within reports whether the body returned, threw or was
 * left running past its bound, with ManualClock reaching that bound instantly.
 */
#include "kivo/core/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "kivo/core/log.hpp"
#include "kivo/core/testing/manual_clock.hpp"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

std::string current_os_name() {
  // Linux keeps at most 15 characters plus the terminator, so 32 bytes is enough.
  std::array<char, 32> name{};
  EXPECT_EQ(::pthread_getname_np(::pthread_self(), name.data(), name.size()), 0);
  return name.data();
}

TEST(ThreadNamesTest, SpawnedThreadCarriesTheShortNameOfItsFullName) {
  std::string seen;
  auto thread = spawn_named_thread("kivo-agent-bulk-writer", [&] { seen = current_os_name(); });
  ASSERT_TRUE(thread);
  thread->join();
  // The short name comes from the table, not from cutting "kivo-agent-bulk-writer" down.
  EXPECT_EQ(seen, "kivo-bulk-write");
}

TEST(ThreadNamesTest, NameMissingFromTheTableIsCutToWhatLinuxKeeps) {
  // A name missing from the table keeps its first 15 characters.
  EXPECT_EQ(os_thread_name("kivo-some-future-thread"), "kivo-some-futur");
  EXPECT_EQ(os_thread_name("short"), "short");
}

TEST(ThreadNamesTest, EscapingExceptionEndsOnlyTheThread) {
  log::ScopedCapture logs;
  auto thread =
      spawn_named_thread("kivo-agent-bulk-reader", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thread);
  thread->join();
  // The exception is caught inside the thread, so join returns and exactly one event is logged,
  // carrying the exception's message.
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].message, "agent thread ended by an exception");
  EXPECT_EQ(logs.events()[0].field("error"), "boom");
}

// Real-time scheduling is granted only where the process may have it (root
// here in CI); either way, what the urgent thread starts must be ordinary:
// the encoder's threads are started from the command loop.
TEST(UrgentThreadTest, ThreadsItStartsBeginOrdinary) {
  bool granted = false;
  int policy = -1;
  int started_policy = -1;
  std::thread([&] {
    granted = make_current_thread_urgent();
    // SCHED_RESET_ON_FORK comes back OR-ed into the policy, so it is masked off before the
    // comparison.
    policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    std::thread([&] { started_policy = ::sched_getscheduler(0); }).join();
  }).join();
  EXPECT_EQ(policy, granted ? SCHED_RR : SCHED_OTHER);
  // Whether or not real-time was granted, the child thread starts under the ordinary policy.
  EXPECT_EQ(started_policy, SCHED_OTHER);
}

TEST(OwnedThreadTest, JoinWithinReportsHowTheBodyEnded) {
  const auto clock = Clock::system();
  auto returned = OwnedThread::spawn("kivo-test-returns", [] {});
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->join_within(*clock, 5s), OwnedThread::Ended::kJoined);
  EXPECT_FALSE(returned->running());

  auto threw = OwnedThread::spawn("kivo-test-throws", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(threw);
  // A throwing body is reported as kPanicked, not as joined.
  EXPECT_EQ(threw->join_within(*clock, 5s), OwnedThread::Ended::kPanicked);
  EXPECT_TRUE(threw->finished());
}

TEST(OwnedThreadTest, ABodyThatDoesNotEndInTimeIsLeftBehind) {
  const auto clock = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  // Shared ownership keeps the flag alive for the abandoned body, which can outlive this test's
  // frame.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto stuck = OwnedThread::spawn("kivo-test-stuck", [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(stuck);
  const Clock::time_point before = clock->now();
  // The wait expires at once, moving the clock by exactly 500ms; running() is then false even
  // though the body still loops until release is set.
  EXPECT_EQ(stuck->join_within(*clock, 500ms), OwnedThread::Ended::kAbandoned);
  EXPECT_EQ(clock->now() - before, 500ms);
  EXPECT_FALSE(stuck->running());
  release->store(true);
}

}  // namespace
}  // namespace kivo
