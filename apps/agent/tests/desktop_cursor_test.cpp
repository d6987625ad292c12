/*
 * Tests that the desktop cursor observer reports the current cursor keyword as a "cursor_state"
 * event when the keyword or the capture epoch changes, keeps going after a failed send, and stops
 * cleanly between ticks. A fake cursor source supplies images, a manual clock gates each
 * observation tick, and CursorSender records what reached the link. The fixture drives ticks one
 * at a time through next_tick, so each assertion sees the state after a whole tick.
 */
#include "cursor/desktop_cursor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivo/core/log.hpp"
#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/cursor/testing/fake_cursor_source.hpp"
#include "kivo/testing/eventually.hpp"

namespace kivo::agent {
namespace {

using cursor::testing::FakeCursorSource;
using cursor::testing::solid_image;
using kivo::testing::eventually;
using kivo::testing::ManualClock;

// One recorded send; `stamp` carries the agent generation and the capture epoch that were current
// at send time.
struct SentCursor {
  std::string css;
  protocol::AgentStamp stamp;
  bool event = true;  // sent without a request id
  friend bool operator==(const SentCursor&, const SentCursor&) = default;
};

// Records every "cursor_state"; the sends listed in `failing` (counted from
// 0) fail as a lost link would.
class CursorSender final : public DocumentSender {
 public:
  // `failing` holds zero-based attempt numbers; an attempt listed there is counted but not
  // recorded.
  explicit CursorSender(std::vector<std::size_t> failing = {}) : failing_(std::move(failing)) {}

  Result<void> send(std::optional<std::uint64_t> request_id, const protocol::AgentStamp& stamp,
                    const protocol::AgentMessage& message) override {
    std::lock_guard lock(mutex_);
    // Counts every call, failed or not, so attempt numbers match the order of calls.
    const std::size_t attempt = attempts_++;
    for (std::size_t failing : failing_) {
      if (failing == attempt) return fail(KivoError::not_connected());
    }
    // Other message kinds are still recorded, under a placeholder text, so an unexpected send
    // shows up as a mismatch instead of vanishing.
    const auto* state = std::get_if<protocol::agent_msg::CursorState>(&message);
    sent_.push_back(SentCursor{.css = state ? state->css : "(not a cursor_state)",
                               .stamp = stamp,
                               .event = !request_id.has_value()});
    return {};
  }
  std::vector<SentCursor> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  std::vector<std::size_t> failing_;
  mutable std::mutex mutex_;
  std::size_t attempts_ = 0;
  std::vector<SentCursor> sent_;
};

constexpr std::uint64_t kGeneration = 42;

class DesktopCursorTest : public ::testing::Test {
 protected:
  // The capture epoch is shared through `epoch_`, so a store to it during the test is what the
  // observer reads on its next tick.
  void start(std::shared_ptr<CursorSender> sender) {
    sender_ = std::move(sender);
    cursor_.start(CursorReporting{
        .sender = sender_, .agent_generation = kGeneration, .capture_epoch = epoch_});
  }

  // Ticks finished so far: each one ends by waiting for the next.
  std::size_t ticks() const { return clock_->pauses().size(); }

  // Lets the next tick run and waits until it has finished.
  void next_tick() {
    // First wait until the tick before has reached its pause, so the advance below releases that
    // pause; the second wait covers the tick it lets run.
    ASSERT_TRUE(eventually([&] { return ticks() >= ticks_seen_ + 1; }));
    ticks_seen_ = ticks();
    clock_->advance(cursor::kObservationInterval);
    ASSERT_TRUE(eventually([&] { return ticks() >= ticks_seen_ + 1; }));
  }

  bool sent_count(std::size_t count) const {
    return eventually([&] { return sender_->sent().size() >= count; });
  }

  // Expected entry with `event` left true, i.e. sent without a request id.
  static SentCursor cursor_state(std::string css, std::uint64_t epoch) {
    return SentCursor{.css = std::move(css),
                      .stamp = {.agent_generation = kGeneration, .capture_epoch = epoch}};
  }

  std::shared_ptr<FakeCursorSource> source_ = std::make_shared<FakeCursorSource>();
  std::shared_ptr<ManualClock> clock_ = ManualClock::make(ManualClock::Waits::kUntilAdvanced);
  std::shared_ptr<std::atomic<std::uint64_t>> epoch_ =
      std::make_shared<std::atomic<std::uint64_t>>(5);
  std::shared_ptr<CursorSender> sender_;
  std::size_t ticks_seen_ = 0;
  DesktopCursor cursor_{DesktopCursorPorts{.source = source_, .clock = clock_}};
};

TEST_F(DesktopCursorTest, SendsTheKeywordWhenItOrTheCaptureEpochChanges) {
  // Each source image maps to a keyword; the expectations below show xterm as "text" and hand2 as
  // "pointer".
  source_->set_current(solid_image(24, 24, 1, "xterm"));
  start(std::make_shared<CursorSender>());
  ASSERT_TRUE(sent_count(1));

  // The cursor stays: nothing more to say.
  for (int i = 0; i < 3; ++i) next_tick();
  source_->set_current(solid_image(24, 24, 2, "hand2"));
  next_tick();
  ASSERT_TRUE(sent_count(2));

  // A capture started: the same keyword again, under the new epoch.
  epoch_->store(6);
  next_tick();
  ASSERT_TRUE(sent_count(3));
  // One more tick after the epoch change shows the new epoch is reported once, not on every tick.
  next_tick();

  cursor_.stop();
  EXPECT_EQ(sender_->sent(),
            (std::vector<SentCursor>{cursor_state("text", 5), cursor_state("pointer", 5),
                                     cursor_state("pointer", 6)}));
}

TEST_F(DesktopCursorTest, AFailedSendIsLoggedAndReportingGoesOn) {
  log::ScopedCapture capture;
  source_->set_current(fail(KivoError::unsupported("X cursor extension (XFixes)")));
  start(std::make_shared<CursorSender>(std::vector<std::size_t>{0}));
  // The first attempt fails (listed in `failing`), so nothing is recorded for it and only the
  // attempt count moves.
  ASSERT_TRUE(eventually([&] { return sender_->attempts() == 1; }));

  source_->set_current(solid_image(24, 24, 1, "left_ptr_watch"));
  next_tick();
  ASSERT_TRUE(sent_count(1));
  cursor_.stop();

  // Only the later "progress" send is recorded; the failed first attempt leaves no entry.
  EXPECT_EQ(sender_->sent(), std::vector<SentCursor>{cursor_state("progress", 5)});
  std::vector<log::CapturedEvent> failures;
  for (const log::CapturedEvent& event : capture.events()) {
    if (event.message == "failed to send cursor state over XPC") failures.push_back(event);
  }
  // Exactly one warning is expected, carrying the sender's error text in its "error" field.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, log::Level::kWarn);
  EXPECT_EQ(failures[0].target, "kivo_agent");
  EXPECT_EQ(failures[0].field("error"), "not connected");
}

TEST_F(DesktopCursorTest, StopEndsTheObservationBetweenTicks) {
  source_->set_current(solid_image(24, 24, 1, "xterm"));
  start(std::make_shared<CursorSender>());
  ASSERT_TRUE(sent_count(1));
  ASSERT_TRUE(eventually([&] { return ticks() >= 1; }));

  cursor_.stop();  // returns although the clock never reaches the next tick
  const std::uint64_t looked = source_->current_calls();
  clock_->advance(cursor::kObservationInterval * 4);
  // No source lookups after stop, even though four intervals pass on the clock.
  EXPECT_EQ(source_->current_calls(), looked);
  // A second stop must return without effect.
  cursor_.stop();
}

}  // namespace
}  // namespace kivo::agent
