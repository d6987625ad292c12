/*
 * Checks that WindowCaptureWatch reports a closed capture window through its DocumentSender as a
 * WindowCaptureFailed message carrying the capture's stamp, and that it stays silent once
 * disarmed. The fixture shares a running flag with the watch and clears it to stand for the window
 * closing. A RecordingSender logs each failure as "reason@generation/epoch".
 */
#include "capture/window_capture_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivo/testing/eventually.hpp"

namespace kivo::agent {
namespace {

using ::testing::ElementsAre;

// Keeps only WindowCaptureFailed messages and drops all others. The mutex is there because the
// watch sends from its own thread while the test reads sent().
class RecordingSender final : public DocumentSender {
 public:
  Result<void> send(std::optional<std::uint64_t>, const protocol::AgentStamp& stamp,
                    const protocol::AgentMessage& message) override {
    std::lock_guard lock(mutex_);
    if (const auto* failed = std::get_if<protocol::agent_msg::WindowCaptureFailed>(&message)) {
      // For example, reason "closed" with generation 3 and epoch 9 becomes "closed@3/9".
      sent_.push_back(failed->reason + "@" + std::to_string(stamp.agent_generation) + "/" +
                      std::to_string(stamp.capture_epoch));
    }
    return {};
  }
  // Returns a copy taken under the lock, so the test never reads the vector while a send appends
  // to it.
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

class WindowCaptureWatchTest : public ::testing::Test {
 protected:
  // The stamp here is generation 3, epoch 9, which is why every expectation ends in "@3/9". If
  // start fails, the failure is recorded and nullptr is returned.
  std::unique_ptr<WindowCaptureWatch> start() {
    auto watch = WindowCaptureWatch::start({.running = running_,
                                            .stamp = {.agent_generation = 3, .capture_epoch = 9},
                                            .sender = sender_,
                                            .clock = Clock::system()});
    EXPECT_TRUE(watch);
    return watch ? std::move(*watch) : nullptr;
  }

  // True stands for an open window, and storing false is how each test closes it.
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
};

TEST_F(WindowCaptureWatchTest, AWindowThatClosesIsReportedOnceWithItsCapturesStamp) {
  auto watch = start();
  running_->store(false);
  ASSERT_TRUE(kivo::testing::eventually([&] { return !sender_->sent().empty(); }));
  watch.reset();  // joins: nothing more can come
  // ElementsAre with a single entry proves the close was reported exactly once.
  EXPECT_THAT(sender_->sent(), ElementsAre("closed@3/9"));
}

// The window may close before the watch's thread first looks.
TEST_F(WindowCaptureWatchTest, AWindowClosedBeforeTheWatchStartsIsStillReported) {
  running_->store(false);
  auto watch = start();
  ASSERT_TRUE(kivo::testing::eventually([&] { return !sender_->sent().empty(); }));
  EXPECT_THAT(sender_->sent(), ElementsAre("closed@3/9"));
}

TEST_F(WindowCaptureWatchTest, AStopThroughTheAgentIsNotReported) {
  auto watch = start();
  // The watch is disarmed before the flag drops, so the close counts as a stop through the agent.
  // The reset joins the thread, so any late report would already be recorded before the check.
  watch->disarm();
  running_->store(false);
  watch.reset();
  EXPECT_TRUE(sender_->sent().empty());
}

}  // namespace
}  // namespace kivo::agent
