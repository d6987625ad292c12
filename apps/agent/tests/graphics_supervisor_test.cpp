/*
 * Runs GraphicsSupervisor against a FakeWindowServerProbe on the supervisor's own thread, with a
 * ManualClock whose waits end only when the test advances it. PauseStepper lets the test end
 * pauses one at a time, so each check of snapshot() falls between two probes. The fake server's
 * wait helpers sync on opens and watches, and a log capture counts the warnings. Each test builds
 * its supervisor through the fixture, which always puts the fixture's clock in the options.
 */
#include "graphics/graphics_supervisor.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_window_server_probe.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/core/threads.hpp"

namespace kivo::agent {
namespace {

using std::chrono::milliseconds;
using testing::FakeWindowServer;
using testing::FakeWindowServerProbe;

// Time that moves only when the test releases the supervisor's pauses, one
// at a time, so that the test looks at the state between two probes. The
// watch of an open connection ends when the test signals activity on it.
class PauseStepper {
 public:
  // Shares the fixture's clock, whose recorded pauses are the supervisor's back-off and post-loss
  // waits in the order they began.
  explicit PauseStepper(std::shared_ptr<kivo::testing::ManualClock> clock)
      : clock_(std::move(clock)) {}

  // Lets the next `count` pauses (taken or to come) end, each once it has
  // begun.
  void release(std::size_t count = 1) {
    // For each pause, it waits until that pause has begun and then advances the clock by exactly
    // its length, so only that pause ends. If the wait times out, the ASSERT returns from
    // release() alone and the rest of the count is skipped.
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(wait_for_sleeps(released_ + 1));
      clock_->advance(clock_->pauses()[released_]);
      ++released_;
    }
  }

  // Polls once a millisecond in real time, for up to 5 s, because the pauses are recorded by the
  // supervisor thread.
  bool wait_for_sleeps(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (clock_->pauses().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  // Every pause taken so far, in order and in milliseconds, for comparing against ms({...}).
  std::vector<milliseconds> sleeps() const {
    std::vector<milliseconds> lengths;
    for (const auto length : clock_->pauses()) {
      lengths.push_back(std::chrono::duration_cast<milliseconds>(length));
    }
    return lengths;
  }

 private:
  std::shared_ptr<kivo::testing::ManualClock> clock_;
  std::size_t released_ = 0;
};

// Counts captured events whose level and message both match exactly.
std::size_t count_events(const log::ScopedCapture& capture, log::Level level,
                         std::string_view message) {
  std::size_t count = 0;
  for (const log::CapturedEvent& event : capture.events()) {
    if (event.level == level && event.message == message) ++count;
  }
  return count;
}

std::vector<milliseconds> ms(std::initializer_list<int> values) {
  std::vector<milliseconds> result;
  for (int value : values) result.emplace_back(value);
  return result;
}

// Must match the supervisor's log messages word for word, since count_events compares by equality.
constexpr std::string_view kProbeWarning = "window server port probe returned NULL";
constexpr std::string_view kLostWarning = "window server port lost";
constexpr std::string_view kReadyInfo = "window server port ready";

class GraphicsSupervisorTest : public ::testing::Test {
 protected:
  // Each call replaces supervisor_ with a new one whose probe shares server_, so the test can
  // drive the server the probe talks to.
  GraphicsSupervisor& supervisor(GraphicsSupervisor::Options options = {}) {
    options.clock = clock_;
    supervisor_ = std::make_unique<GraphicsSupervisor>(
        std::make_unique<FakeWindowServerProbe>(server_), std::move(options));
    return *supervisor_;
  }

  GraphicsSnapshot snapshot() const { return supervisor_->snapshot(); }

  // Builds an expected snapshot; losses defaults to 0 for tests that never lose a connection.
  static GraphicsSnapshot state(GraphicsState value, std::uint64_t failures,
                                std::optional<std::string> text, std::uint64_t losses = 0) {
    return GraphicsSnapshot{
        .state = value, .failure_count = failures, .loss_count = losses, .failure_text = text};
  }

  // Members are destroyed in reverse order, so supervisor_ goes first and the capture, clock and
  // server outlive it.
  log::ScopedCapture capture_;
  std::shared_ptr<FakeWindowServer> server_ = std::make_shared<FakeWindowServer>();
  std::shared_ptr<kivo::testing::ManualClock> clock_ =
      kivo::testing::ManualClock::make(kivo::testing::ManualClock::Waits::kUntilAdvanced);
  PauseStepper timer_{clock_};
  std::unique_ptr<GraphicsSupervisor> supervisor_;
};

// Every probe fails, so the pauses double from 100 ms and are capped at 1000 ms: 100, 200, 400,
// 800, then 1000 each. All seven failures are counted, but the probe warning is logged once.
TEST_F(GraphicsSupervisorTest, WithoutAServerStaysNotReadyAndBacksOff) {
  supervisor().start();
  ASSERT_TRUE(timer_.wait_for_sleeps(1));
  EXPECT_EQ(snapshot(), state(GraphicsState::kNotReady, 1, "no window server"));

  timer_.release(6);
  ASSERT_TRUE(timer_.wait_for_sleeps(7));
  EXPECT_EQ(timer_.sleeps(), ms({100, 200, 400, 800, 1000, 1000, 1000}));
  EXPECT_EQ(snapshot(), state(GraphicsState::kNotReady, 7, "no window server"));
  EXPECT_EQ(supervisor_->loss_count(), 0U);
  EXPECT_EQ(count_events(capture_, log::Level::kWarn, kProbeWarning), 1U);
  EXPECT_EQ(count_events(capture_, log::Level::kWarn, kLostWarning), 0U);
}

// 32 releases give 33 probes, the last at 29.5 s, which log no second warning. The 34th probe, at
// 30.5 s, is 30 s or more after the first, and logs it.
TEST_F(GraphicsSupervisorTest, ProbeWarningIsLoggedTwiceAMinute) {
  supervisor().start();
  // Probes run at 0, 0.1, 0.3, 0.7, 1.5, 2.5 ... 29.5 s, then 30.5 s.
  timer_.release(32);
  ASSERT_TRUE(timer_.wait_for_sleeps(33));
  EXPECT_EQ(count_events(capture_, log::Level::kWarn, kProbeWarning), 1U);
  timer_.release();
  ASSERT_TRUE(timer_.wait_for_sleeps(34));
  EXPECT_EQ(count_events(capture_, log::Level::kWarn, kProbeWarning), 2U);
  EXPECT_EQ(snapshot().failure_count, 34U);
}

// One failed probe, then success. Activity with no fault keeps the watch going. A loss counts one
// failure and one loss, and further failed probes while lost leave both counts as they are,
// replacing only the text.
TEST_F(GraphicsSupervisorTest, GoesReadyLostAndReadyAgain) {
  supervisor().start();
  ASSERT_TRUE(timer_.wait_for_sleeps(1));
  server_->set_up(true);
  timer_.release();

  // Ready: the failure before it stays counted, its text goes.
  ASSERT_TRUE(server_->wait_for_watches(1));
  EXPECT_EQ(snapshot(), state(GraphicsState::kReady, 1, std::nullopt));
  // -1 would mean the probe gave the watch no connection descriptor.
  EXPECT_NE(server_->watched_fds().front(), -1);
  EXPECT_EQ(count_events(capture_, log::Level::kInfo, kReadyInfo), 1U);

  // Nothing wrong: the watch goes on.
  server_->signal_activity();
  ASSERT_TRUE(server_->wait_for_watches(2));
  EXPECT_EQ(snapshot().state, GraphicsState::kReady);

  // Lost: one loss, one failure, one warning.
  server_->set_up(false);
  server_->lose_connection("connection closed");
  server_->signal_activity();
  ASSERT_TRUE(timer_.wait_for_sleeps(2));
  EXPECT_EQ(snapshot(), state(GraphicsState::kLost, 2, "connection closed", 1));
  EXPECT_EQ(supervisor_->loss_count(), 1U);

  // Failed probes while lost are the same loss; no probe warning either.
  timer_.release(3);
  ASSERT_TRUE(timer_.wait_for_sleeps(5));
  EXPECT_EQ(snapshot(), state(GraphicsState::kLost, 2, "no window server", 1));
  EXPECT_EQ(supervisor_->loss_count(), 1U);
  EXPECT_EQ(count_events(capture_, log::Level::kWarn, kLostWarning), 1U);
  EXPECT_EQ(count_events(capture_, log::Level::kWarn, kProbeWarning), 1U);

  // Back: ready again, with one more line.
  server_->set_up(true);
  timer_.release();
  ASSERT_TRUE(server_->wait_for_watches(3));
  EXPECT_EQ(snapshot(), state(GraphicsState::kReady, 2, std::nullopt, 1));
  EXPECT_EQ(count_events(capture_, log::Level::kInfo, kReadyInfo), 2U);
  // The pause after the loss, then a back-off that starts at 200 ms.
  EXPECT_EQ(timer_.sleeps(), ms({100, 100, 200, 400, 800}));
}

// The loss warning carries the probe's reason in its detail field.
TEST_F(GraphicsSupervisorTest, LossWarningNamesTheReason) {
  server_->set_up(true);
  supervisor().start();
  ASSERT_TRUE(server_->wait_for_watches(1));
  server_->lose_connection("X connection lost: socket, pipe or stream error");
  server_->signal_activity();
  ASSERT_TRUE(timer_.wait_for_sleeps(1));
  for (const log::CapturedEvent& event : capture_.events()) {
    if (event.message == kLostWarning) {
      EXPECT_EQ(event.field("detail"), "X connection lost: socket, pipe or stream error");
    }
  }
  EXPECT_EQ(count_events(capture_, log::Level::kWarn, kLostWarning), 1U);
}

// open() succeeds but check_alive() fails at once. That counts as a failed probe, not as
// readiness, and the connection is closed.
TEST_F(GraphicsSupervisorTest, ConnectionDeadOnArrivalIsAFailedProbe) {
  server_->set_up(true);
  server_->fail_after_open("dead on arrival");
  supervisor().start();
  ASSERT_TRUE(timer_.wait_for_sleeps(1));
  EXPECT_EQ(snapshot(), state(GraphicsState::kNotReady, 1, "dead on arrival"));
  EXPECT_FALSE(server_->connected());

  server_->fail_after_open(std::nullopt);
  timer_.release();
  ASSERT_TRUE(server_->wait_for_watches(1));
  EXPECT_EQ(snapshot(), state(GraphicsState::kReady, 1, std::nullopt));
}

// Stop interrupts the first back-off pause, with no release from the test, so no second open
// happens and the thread joins within the timeout.
TEST_F(GraphicsSupervisorTest, StopEndsABackOffAtOnce) {
  supervisor().start();
  ASSERT_TRUE(timer_.wait_for_sleeps(1));
  supervisor_->stop();
  EXPECT_EQ(server_->opens(), 1);
  EXPECT_EQ(count_events(capture_, log::Level::kWarn,
                         "graphics supervisor shutdown timeout; thread detached"),
            0U);
}

// Stop ends the watch and closes the connection but leaves the state at kReady. A second stop
// finds nothing to do.
TEST_F(GraphicsSupervisorTest, StopEndsTheWatchAndClosesTheConnection) {
  server_->set_up(true);
  supervisor().start();
  ASSERT_TRUE(server_->wait_for_watches(1));
  supervisor_->stop();
  EXPECT_FALSE(server_->connected());
  EXPECT_EQ(snapshot().state, GraphicsState::kReady);
  supervisor_->stop();  // again: nothing to do
}

// The thread is stuck inside open(), so stop gives up after 20 ms, detaches the thread and logs
// the timeout once. The probe outlives the supervisor object until open() returns. After that the
// thread destroys the probe without opening again.
TEST_F(GraphicsSupervisorTest, StopLeavesAHungProbeBehindAfterTheTimeOut) {
  server_->block_opens();
  GraphicsSupervisor::Options options;
  options.stop_timeout = milliseconds(20);
  supervisor(std::move(options)).start();
  ASSERT_TRUE(server_->wait_for_opens(1));
  supervisor_->stop();
  EXPECT_EQ(count_events(capture_, log::Level::kWarn,
                         "graphics supervisor shutdown timeout; thread detached"),
            1U);
  for (const log::CapturedEvent& event : capture_.events()) {
    if (event.level == log::Level::kWarn) {
      EXPECT_EQ(event.field("timeout_ms"), "20");
    }
  }
  // The detached thread still owns what it uses: it ends cleanly once the
  // probe returns, after the supervisor object is gone.
  supervisor_.reset();
  EXPECT_FALSE(server_->probe_destroyed());
  server_->unblock();
  EXPECT_TRUE(server_->wait_for_probe_destroyed());
  EXPECT_EQ(server_->opens(), 1);
}

// With a spawn that fails, start() records the failure as kLost with failure count 1 and no probe
// ever runs. Stop afterwards has no thread to end.
TEST_F(GraphicsSupervisorTest, ThreadThatCannotStartLeavesTheStateLost) {
  GraphicsSupervisor::Options options;
  options.spawn = [](std::string_view, std::function<void()>) -> Result<OwnedThread> {
    return fail(KivoError::io_errno(EAGAIN));
  };
  supervisor(std::move(options)).start();
  const GraphicsSnapshot failed = snapshot();
  EXPECT_EQ(failed.state, GraphicsState::kLost);
  EXPECT_EQ(failed.failure_count, 1U);
  EXPECT_EQ(failed.failure_text,
            "failed to start graphics supervisor: " + KivoError::io_errno(EAGAIN).display());
  supervisor_->stop();
  EXPECT_EQ(server_->opens(), 0);
}

// The name must fit Linux's 15-character limit on thread names.
TEST(GraphicsSupervisorThreadTest, HasAShortNameThatLinuxKeeps) {
  EXPECT_EQ(os_thread_name(kGraphicsSupervisorThread), "kivo-gfx-watch");
}

// The exception thrown from open() does not escape the thread; stop reports it as one warning.
TEST_F(GraphicsSupervisorTest, ExceptionInTheThreadIsReportedAtStop) {
  server_->throw_on_open();
  supervisor().start();
  ASSERT_TRUE(server_->wait_for_opens(1));
  supervisor_->stop();
  EXPECT_EQ(count_events(capture_, log::Level::kWarn, "graphics supervisor thread panicked"), 1U);
}

}  // namespace
}  // namespace kivo::agent
