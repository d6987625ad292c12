// The small parts of the process: the main queue, the shutdown channel, the
// session claim's sampling rule and the failure report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kivo/core/testing/manual_clock.hpp"
#include "runtime/agent_failure.hpp"
#include "runtime/main_queue.hpp"
#include "runtime/session_claim.hpp"
#include "runtime/shutdown_channel.hpp"

namespace kivo::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The stop marks a place in the queue rather than a time: work posted ahead of it runs, and work
// posted behind it does not, even though every post came before run started.
TEST(MainQueueTest, AStopPostedBeforeRunStillEndsIt) {
  MainQueue queue;
  std::vector<int> ran;
  queue.post([&] { ran.push_back(1); });
  queue.post_stop();
  queue.post([&] { ran.push_back(2); });  // after the stop: never runs
  queue.run();
  EXPECT_THAT(ran, ElementsAre(1));
}

// Only the thread inside run touches ran, because each task runs there, so the vector needs no
// lock.
TEST(MainQueueTest, RunsWorkPostedFromOtherThreadsUntilStopped) {
  MainQueue queue;
  std::vector<int> ran;
  std::thread poster([&] {
    // i is captured by value so each task keeps its own index; the loop variable changes and goes
    // out of scope before the tasks run.
    for (int i = 0; i < 100; ++i) queue.post([&ran, i] { ran.push_back(i); });
    queue.post_stop();
  });
  queue.run();
  // run has returned, so the stop was taken; the poster has no more to post and join ends
  // promptly.
  poster.join();
  EXPECT_EQ(ran.size(), 100u);
}

// Requests come out in posting order. Once the channel is closed, a later post is dropped, and
// try_take comes back empty after the two queued requests.
TEST(ShutdownChannelTest, KeepsOrderAndDropsPostsAfterClose) {
  ShutdownChannel channel;
  channel.post(ShutdownRequest::menu_quit());
  channel.post(ShutdownRequest::xpc_terminated(true, "send_failed"));
  channel.close();
  channel.post(ShutdownRequest::os_signal());
  EXPECT_EQ(channel.try_take()->kind, ShutdownRequest::Kind::kMenuQuit);
  // An xpc_terminated request whose flag is true is named "xpc_quit"; its second argument does not
  // appear in the name.
  EXPECT_EQ(shutdown_reason(*channel.try_take()), "xpc_quit");
  EXPECT_FALSE(channel.try_take().has_value());
}

TEST(ShutdownReasonTest, NamesEveryRequest) {
  EXPECT_EQ(shutdown_reason(ShutdownRequest::os_signal()), "os_signal");
  EXPECT_EQ(shutdown_reason(ShutdownRequest::service_quit()), "service_quit");
  // The flag alone chooses between "xpc_terminated" and "xpc_quit"; the text argument is the same
  // in both lines.
  EXPECT_EQ(shutdown_reason(ShutdownRequest::xpc_terminated(false, "x")), "xpc_terminated");
  EXPECT_EQ(shutdown_reason(ShutdownRequest::xpc_terminated(true, "x")), "xpc_quit");
}

// Plays back a script: each call returns the next entry, and after the last entry it keeps
// returning that entry, so a one-entry script answers the same way forever. The script must hold
// at least one entry. taken counts the calls.
class ScriptedClaims final : public SessionClaimSource {
 public:
  explicit ScriptedClaims(std::vector<std::optional<SessionClaim>> samples)
      : samples_(std::move(samples)) {}
  std::optional<SessionClaim> sample() override {
    // For example, with {on, off, off} on the sixth call, taken is 5 and index is min(5, 2) = 2.
    const std::size_t index = std::min(taken, samples_.size() - 1);
    ++taken;
    return samples_[index];
  }
  std::size_t taken = 0;

 private:
  std::vector<std::optional<SessionClaim>> samples_;
};

// sample_session_claim settles once two samples in a row are equal and complete. It gives up with
// a default claim after eight samples, and it stops at once, also with a default claim, when a
// sample reports no session.
TEST(SessionClaimTest, ResolvesOnTwoEqualCompleteSamplesInARow) {
  const SessionClaim on{true, true};
  const SessionClaim off{false, true};
  const SessionClaim half{std::nullopt, true};
  struct Case {
    const char* name;
    std::vector<std::optional<SessionClaim>> samples;
    SessionClaim expected;
    std::size_t samples_taken;
  };
  const std::vector<Case> cases{
      {"stable from the start", {on, on}, on, 2},
      {"changes once, then settles", {on, off, off}, off, 3},
      {"login never reported done", {half}, SessionClaim{}, 8},
      {"flapping until the last pair", {on, off, on, off, on, off, on, on}, on, 8},
      {"no session at all", {std::nullopt}, SessionClaim{}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClaims claims(c.samples);
    // Waits end at once, so the sampling loop's pauses are recorded without sleeping.
    kivo::testing::ManualClock clock(kivo::testing::ManualClock::Waits::kExpireAtOnce);
    EXPECT_EQ(sample_session_claim(claims, clock), c.expected);
    EXPECT_EQ(claims.taken, c.samples_taken);
  }
}

// A default claim never settles, so eight samples are taken with seven pauses between them. Each
// pause grows by 250 ms and is capped at 750 ms, giving 4500 ms in all.
TEST(SessionClaimTest, WaitsGrowBetweenSamples) {
  ScriptedClaims claims({SessionClaim{}});
  kivo::testing::ManualClock clock(kivo::testing::ManualClock::Waits::kExpireAtOnce);
  sample_session_claim(claims, clock);
  std::vector<long> waits;
  for (const auto pause : clock.pauses()) {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
  }
  EXPECT_THAT(waits, ElementsAreArray({250, 500, 750, 750, 750, 750, 750}));
}

// A plain message is reported alone. context adds a new outermost message, and the earlier error
// goes under "Caused by:", indented by four spaces; each report ends with a newline.
TEST(AgentFailureTest, ReportsTheChainOutermostFirst) {
  EXPECT_EQ(AgentFailure("agent XPC connection terminated: connection_invalid").report(),
            "Error: agent XPC connection terminated: connection_invalid\n");
  EXPECT_EQ(AgentFailure(KivoError::not_connected())
                .context("failed to complete agent XPC hello")
                .report(),
            "Error: failed to complete agent XPC hello\n\nCaused by:\n    not connected\n");
}

}  // namespace
}  // namespace kivo::agent
