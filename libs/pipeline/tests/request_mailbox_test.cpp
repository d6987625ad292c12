/*
 * Tests RequestMailbox, which holds the caller-visible capture configuration plus at most one
 * pending reconfiguration and one pending bitrate change for a worker. Callers post requests; the
 * worker takes both kinds at once with take(), while drop_requests() and restart() discard
 * whatever is pending. Reconfigurations carry a generation number, and a newer one replaces one
 * not yet taken. A bitrate change carries a Reply the caller waits on, and that Reply is closed if
 * the change is discarded unanswered.
 */
#include "kivo/pipeline/request_mailbox.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "kivo/core/testing/manual_clock.hpp"

namespace kivo::pipeline {
namespace {

// Builds a 640x480 config with no display or window; only fps and bitrate vary between tests.
protocol::CaptureConfig config_of(std::uint32_t fps, std::uint32_t kbps = 4000) {
  return protocol::CaptureConfig{.width = 640,
                                 .height = 480,
                                 .fps = fps,
                                 .bitrate_kbps = kbps,
                                 .display_id = std::nullopt,
                                 .window_id = std::nullopt};
}

using Reply = BitrateRequest::Reply;

// What the caller waiting on `reply` sees now, without waiting.
Reply::Wait seen(Reply& reply) {
  // The clock makes any wait expire at once and the deadline is now, so this reports the reply's
  // present state: answered, closed, or still timed out.
  const auto clock = testing::ManualClock::make(testing::ManualClock::Waits::kExpireAtOnce);
  std::optional<Result<void>> value;
  return reply.wait_until(*clock, clock->now(), value);
}

struct RequestMailboxTest : ::testing::Test {
  RequestMailbox mailbox{config_of(30)};

  // Yields null, after recording a test failure, when the mailbox refuses the post.
  std::shared_ptr<Reply> post_bitrate(std::uint32_t kbps) {
    auto reply = mailbox.post_bitrate(config_of(30, kbps));
    EXPECT_TRUE(reply) << reply.error().display();
    return reply ? *reply : nullptr;
  }
};

TEST_F(RequestMailboxTest, ALaterReconfigurationReplacesOneNotTakenYet) {
  // The returned value is the generation, and config() follows the newest post before any take.
  EXPECT_EQ(mailbox.post_reconfiguration(config_of(15)), 1u);
  EXPECT_EQ(mailbox.post_reconfiguration(config_of(20)), 2u);
  EXPECT_EQ(mailbox.config(), config_of(20));

  RequestMailbox::Requests taken = mailbox.take();
  ASSERT_TRUE(taken.reconfiguration);
  EXPECT_EQ(taken.reconfiguration->config, config_of(20));
  EXPECT_EQ(taken.reconfiguration->generation, 2u);
  EXPECT_FALSE(taken.bitrate);
  EXPECT_FALSE(mailbox.take().reconfiguration);

  // Generations go on across takes and dropped requests; a new run
  // numbers them from 1 again.
  EXPECT_EQ(mailbox.post_reconfiguration(config_of(25)), 3u);
  // Dropping discards generation 3 but the count goes on to 4; only restart starts it again at 1.
  mailbox.drop_requests();
  EXPECT_FALSE(mailbox.take().reconfiguration);
  EXPECT_EQ(mailbox.post_reconfiguration(config_of(10)), 4u);
  mailbox.restart();
  EXPECT_FALSE(mailbox.take().reconfiguration);
  EXPECT_EQ(mailbox.post_reconfiguration(config_of(12)), 1u);
  EXPECT_EQ(mailbox.config(), config_of(12));
}

TEST_F(RequestMailboxTest, ABitRateChangeWaitsAloneUntilTheWorkerTakesIt) {
  const std::shared_ptr<Reply> first = post_bitrate(2000);
  auto second = mailbox.post_bitrate(config_of(30, 3000));
  // While the first change is pending, a second one is refused as congested rather than replacing
  // it.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), KivoError::congested());

  RequestMailbox::Requests taken = mailbox.take();
  ASSERT_TRUE(taken.bitrate);
  EXPECT_EQ(taken.bitrate->config(), config_of(30, 2000));
  EXPECT_EQ(taken.bitrate->reply(), first);
  // Taken, it no longer blocks the next one.
  EXPECT_TRUE(post_bitrate(3000));
}

TEST_F(RequestMailboxTest, TheCallerIsAnsweredOrToldThatNobodyWill) {
  struct Case {
    const char* name;
    void (*act)(RequestMailbox& mailbox);
    Reply::Wait expected;
  };
  const Case cases[] = {
      {"answered by the worker", [](RequestMailbox& m) { m.take().bitrate->answer(ok()); },
       Reply::Wait::kValue},
      {"taken and dropped unanswered", [](RequestMailbox& m) { (void)m.take(); },
       Reply::Wait::kClosed},
      {"dropped by a worker that ends", [](RequestMailbox& m) { m.drop_requests(); },
       Reply::Wait::kClosed},
      {"dropped by a new run", [](RequestMailbox& m) { m.restart(); }, Reply::Wait::kClosed},
      {"still waiting", [](RequestMailbox&) {}, Reply::Wait::kTimedOut},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh mailbox because every action consumes or discards the pending
    // change.
    RequestMailbox fresh{config_of(30)};
    auto reply = fresh.post_bitrate(config_of(30, 2000));
    ASSERT_TRUE(reply) << c.name;
    c.act(fresh);
    EXPECT_EQ(seen(**reply), c.expected) << c.name;
  }
}

TEST_F(RequestMailboxTest, ACallerThatGaveUpWithdrawsOnlyItsOwnChange) {
  const std::shared_ptr<Reply> gave_up = post_bitrate(2000);
  mailbox.withdraw_bitrate(gave_up);
  EXPECT_FALSE(mailbox.take().bitrate);

  const std::shared_ptr<Reply> waiting = post_bitrate(3000);
  // The old reply is no longer pending, so withdrawing it leaves the newer caller's change in
  // place.
  mailbox.withdraw_bitrate(gave_up);
  RequestMailbox::Requests taken = mailbox.take();
  ASSERT_TRUE(taken.bitrate);
  EXPECT_EQ(taken.bitrate->reply(), waiting);
}

TEST_F(RequestMailboxTest, TheCallersConfigurationFollowsTheWorkerAndTheAppliedBitRate) {
  protocol::CaptureConfig resolved = config_of(30);
  resolved.width = 1280;
  resolved.height = 720;
  // The worker's resolved size replaces the caller-visible config; record_bitrate then changes
  // only its bitrate.
  mailbox.resolve_config(resolved);
  EXPECT_EQ(mailbox.config(), resolved);

  mailbox.record_bitrate(2500);
  resolved.bitrate_kbps = 2500;
  EXPECT_EQ(mailbox.config(), resolved);
}

}  // namespace
}  // namespace kivo::pipeline
