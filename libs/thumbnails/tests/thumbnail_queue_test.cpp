/*
 * Tests ThumbnailQueue's admission rules against a manual clock whose waits expire at once, so
 * take(0ms) returns whatever is ready without blocking. The tests cover superseding a waiting
 * request for the same display, busy displays until finish, the request and failure limits, clear
 * and stop. The last test checks is_current for a stamp against each fact it compares.
 */
#include "kivo/thumbnails/thumbnail_queue.hpp"

#include <gtest/gtest.h>

#include "kivo/core/testing/manual_clock.hpp"

namespace kivo::thumbnails {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

ThumbnailRequest request(std::uint64_t id, std::uint32_t display) {
  return ThumbnailRequest{ThumbnailStamp{}, id, display, static_cast<std::uint32_t>(id * 10)};
}

class ThumbnailQueueTest : public ::testing::Test {
 protected:
  // The worker's next item, without waiting.
  std::optional<std::variant<ThumbnailResult, ThumbnailRequest>> next() { return queue_.take(0ms); }

  // Uses std::get on purpose: if the item is not a ThumbnailResult holding a ThumbnailFailure, the
  // access throws and the test fails.
  std::string failure_code_of(const std::variant<ThumbnailResult, ThumbnailRequest>& item) {
    const auto& result = std::get<ThumbnailResult>(item);
    return std::get<protocol::BulkFrame::ThumbnailFailure>(result.outcome).code;
  }

  std::shared_ptr<ManualClock> clock_ = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  ThumbnailQueue queue_{clock_};
};

// Requests 1 and 3 share display 7, so 3 replaces 1. Request 1 becomes a superseded failure ahead
// of all requests, and 3 queues behind 2.
TEST_F(ThumbnailQueueTest, ANewerRequestSupersedesTheWaitingOne) {
  ASSERT_TRUE(queue_.queue_request(request(1, 7)));
  ASSERT_TRUE(queue_.queue_request(request(2, 8)));
  ASSERT_TRUE(queue_.queue_request(request(3, 7)));

  auto first = next();  // failures come first
  ASSERT_TRUE(first);
  EXPECT_EQ(failure_code_of(*first), kSupersededCode);
  EXPECT_EQ(std::get<ThumbnailResult>(*first).request.request_id, 1u);
  // The newer request went to the back.
  EXPECT_EQ(std::get<ThumbnailRequest>(*next()).request_id, 2u);
  EXPECT_EQ(std::get<ThumbnailRequest>(*next()).request_id, 3u);
  EXPECT_FALSE(next());
}

TEST_F(ThumbnailQueueTest, ADisplayBeingCapturedIsBusyUntilFinished) {
  ASSERT_TRUE(queue_.queue_request(request(1, 7)));
  // Taking the request marks display 7 busy until finish(7), so request 2 is answered with a busy
  // failure.
  ASSERT_TRUE(std::holds_alternative<ThumbnailRequest>(*next()));  // capture in progress
  ASSERT_TRUE(queue_.queue_request(request(2, 7)));
  EXPECT_EQ(failure_code_of(*next()), kDisplayBusyCode);

  queue_.finish(7);
  ASSERT_TRUE(queue_.queue_request(request(3, 7)));
  EXPECT_EQ(std::get<ThumbnailRequest>(*next()).request_id, 3u);
}

// Displays 1 to kMaxQueuedRequests fill the request slots. The next request is still accepted by
// queue_request, but it is answered with a queue-full failure instead of being queued.
TEST_F(ThumbnailQueueTest, TheNinthDisplayFindsTheQueueFull) {
  for (std::uint32_t display = 1; display <= kMaxQueuedRequests; ++display) {
    ASSERT_TRUE(queue_.queue_request(request(display, display)));
  }
  ASSERT_TRUE(queue_.queue_request(request(9, 9)));
  EXPECT_EQ(queue_.queued_requests(), kMaxQueuedRequests);
  EXPECT_EQ(failure_code_of(*next()), kQueueFullCode);
}

// Filling the failures up to kMaxQueuedFailures makes the next one refused with kCongested.
TEST_F(ThumbnailQueueTest, AFailureThatCannotWaitIsCongestedAndChangesNothing) {
  for (std::uint64_t id = 1; id <= kMaxQueuedFailures; ++id) {
    ASSERT_TRUE(queue_.queue_failure(request(id, 1), "agent.host_route"));
  }
  EXPECT_EQ(queue_.queue_failure(request(20, 1), "agent.host_route").error().kind(),
            KivoError::Kind::kCongested);

  ASSERT_TRUE(queue_.queue_request(request(30, 5)));
  // Superseding needs room for the failure: the waiting request keeps its place.
  EXPECT_EQ(queue_.queue_request(request(31, 5)).error().kind(), KivoError::Kind::kCongested);
  EXPECT_EQ(queue_.queued_requests(), 1u);
  // Taking every queued failure shows request 30 still waiting, unchanged.
  for (std::size_t i = 0; i < kMaxQueuedFailures; ++i) next();
  EXPECT_EQ(std::get<ThumbnailRequest>(*next()).request_id, 30u);
}

// After clear, display 7 accepts a new request instead of being busy, and the cleared failure is
// never taken.
TEST_F(ThumbnailQueueTest, ClearDropsEverythingAndFreesTheDisplays) {
  ASSERT_TRUE(queue_.queue_request(request(1, 7)));
  ASSERT_TRUE(queue_.queue_failure(request(2, 8), "agent.host_route"));
  queue_.clear();
  EXPECT_FALSE(next());
  ASSERT_TRUE(queue_.queue_request(request(3, 7)));
  EXPECT_EQ(std::get<ThumbnailRequest>(*next()).request_id, 3u);
}

// Waits last until the clock is advanced, so only stop can end the one-hour take. Whether stop
// runs before or during the take, the take returns nothing.
TEST_F(ThumbnailQueueTest, StopEndsTheWait) {
  clock_->set_waits(ManualClock::Waits::kUntilAdvanced);
  std::thread stopper([&] { queue_.stop(); });
  EXPECT_FALSE(queue_.take(std::chrono::hours(1)));
  stopper.join();
}

// saved holds routes {{4, 2}}, arrival at 100s, agent generation 3, capture epoch 9 and screen
// access. The cases show that an arrival up to and including 10s old is current, while 1ns more is
// stale. A change to routes, agent generation, capture epoch or access also makes it stale.
TEST(ThumbnailCurrencyTest, EveryFactMustStillHold) {
  const ThumbnailStamp saved{HostRouteList{{4, 2}}, Clock::time_point(100s), 3, 9, true};
  struct Case {
    const char* name;
    std::function<void(ThumbnailStamp&)> change;
    bool current;
  };
  const Case cases[] = {
      {"unchanged", [](ThumbnailStamp&) {}, true},
      {"exactly_ten_seconds", [](ThumbnailStamp& s) { s.arrived += 10s; }, true},
      {"past_ten_seconds", [](ThumbnailStamp& s) { s.arrived += 10s + 1ns; }, false},
      {"route_generation",
       [](ThumbnailStamp& s) {
         s.host_routes = HostRouteList{{4, 3}};
       },
       false},
      {"route_added",
       [](ThumbnailStamp& s) {
         s.host_routes = HostRouteList{{4, 2}, {5, 1}};
       },
       false},
      {"routes_gone", [](ThumbnailStamp& s) { s.host_routes.reset(); }, false},
      {"agent_generation", [](ThumbnailStamp& s) { s.agent_generation = 4; }, false},
      {"capture_epoch", [](ThumbnailStamp& s) { s.capture_epoch = 10; }, false},
      {"screen_access", [](ThumbnailStamp& s) { s.screen_access = false; }, false},
  };
  for (const Case& c : cases) {
    ThumbnailStamp now = saved;
    c.change(now);
    EXPECT_EQ(is_current(saved, now), c.current) << c.name;
  }
  // Made without host routes: current only while there is still none.
  ThumbnailStamp none = saved;
  none.host_routes.reset();
  EXPECT_TRUE(is_current(none, none));
  EXPECT_FALSE(is_current(none, saved));
}

}  // namespace
}  // namespace kivo::thumbnails
