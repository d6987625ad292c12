/*
 * Tests InputSupervisor, which starts and stops one input worker from graphics snapshots and
 * capture state, and backs off after each failure. It also moves the caller's input epoch on when
 * a start follows a failure or a loss. A fake poster factory injects create and call failures. A
 * manual clock moves only when a test advances it, so back-off timing is exact. Each step takes
 * input_epoch_ by reference, and tests read it afterwards to see whether the supervisor advanced
 * it. enqueue validates a command against the geometry and answers in protocol errors.
 */
#include "input/input_supervisor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/input/testing/fake_event_poster.hpp"
#include "kivo/protocol/agent_error.hpp"
#include "kivo/testing/eventually.hpp"

namespace kivo::agent {
namespace {

using namespace std::chrono_literals;
using input::InputError;

// Fixed wall-clock time set on the manual clock; every recorded failure must carry it as
// observed_unix_ms.
constexpr std::uint64_t kUnixMs = 1'765'000'000'000;

// Ready snapshot whose failure and loss counts both equal losses. ready(1) after a snapshot with
// loss_count 1 reports no further loss.
GraphicsSnapshot ready(std::uint64_t losses = 0) {
  return GraphicsSnapshot{.state = GraphicsState::kReady,
                          .failure_count = losses,
                          .loss_count = losses,
                          .failure_text = std::nullopt};
}

// One-to-one geometry of 1280x720 in points and pixels with the given epoch. The tests pass epoch
// 3 to match the mouse commands, and treat x = 1280 as outside it.
protocol::CaptureGeometry geometry(std::uint64_t epoch) {
  protocol::CaptureGeometry geometry;
  geometry.epoch = epoch;
  geometry.display_bounds_points = {{0, 0}, {1280, 720}};
  geometry.surface_size_px = {1280, 720};
  geometry.content_rect_px = {{0, 0}, {1280, 720}};
  return geometry;
}

// Mouse moves are stamped with geometry epoch 3, the epoch geometry(3) carries in every enqueue
// below.
protocol::InjectInput mouse_move(std::int32_t x, std::int32_t y, std::uint64_t input_epoch) {
  protocol::MouseEvent move;
  move.action = protocol::MouseAction::kMove;
  move.has_xy = true;
  move.x = x;
  move.y = y;
  return protocol::InjectInput{.event = move, .geometry_epoch = 3, .input_epoch = input_epoch};
}

// Key commands are stamped with geometry epoch 0; the last enqueue sends one with no geometry at
// all.
protocol::InjectInput key(std::uint16_t vk_code, std::uint64_t input_epoch) {
  protocol::KeyboardEvent event;
  event.is_down = true;
  event.vk_code = vk_code;
  return protocol::InjectInput{.event = event, .geometry_epoch = 0, .input_epoch = input_epoch};
}

class InputSupervisorTest : public ::testing::Test {
 protected:
  // Shared with the supervisor, so fail_create and fail_call here change what the worker sees.
  std::shared_ptr<input::FakeEventPosterFactory> posters_ =
      std::make_shared<input::FakeEventPosterFactory>();
  // Waits on this clock end only when a test calls advance, so a back-off never runs out by
  // itself.
  std::shared_ptr<kivo::testing::ManualClock> clock_ = [] {
    auto clock =
        kivo::testing::ManualClock::make(kivo::testing::ManualClock::Waits::kUntilAdvanced);
    clock->set_unix_ms(kUnixMs);
    return clock;
  }();
  InputSupervisor supervisor_{InputSupervisorPorts{.posters = posters_, .clock = clock_}};
  // Handed to every step by reference; the supervisor may move it on.
  std::uint64_t input_epoch_ = 1;
};

TEST_F(InputSupervisorTest, StartsAWorkerOnlyWhileGraphicsIsReadyAndCaptureHasAGeometry) {
  // A default snapshot is not ready, so even with a geometry nothing starts.
  supervisor_.maintenance_step(GraphicsSnapshot{}, true, input_epoch_);
  EXPECT_FALSE(supervisor_.worker_running());
  supervisor_.maintenance_step(ready(), false, input_epoch_);
  EXPECT_FALSE(supervisor_.worker_running());
  supervisor_.maintenance_step(ready(), true, input_epoch_);
  EXPECT_TRUE(supervisor_.worker_running());
  // Generations count worker starts, so the first start is 1.
  EXPECT_EQ(supervisor_.report().worker_generation, 1u);
  EXPECT_EQ(input_epoch_, 1u);  // a first start keeps the epoch

  supervisor_.stop_worker();
  EXPECT_FALSE(supervisor_.worker_running());
}

TEST_F(InputSupervisorTest, ACaptureStartForgetsTheLastFailureAndStartsAWorkerAtOnce) {
  posters_->fail_create(InputError::event_source_unavailable("no display"));
  supervisor_.maintenance_step(ready(), true, input_epoch_);
  // The failed create is recorded against the current start.
  ASSERT_TRUE(supervisor_.health().failed_since_last_start);
  posters_->fail_create(std::nullopt);

  // Within the back-off nothing starts, but the failure no longer moves the
  // epoch on: the capture start has already given the service a new one.
  supervisor_.capture_started(ready(), input_epoch_);
  EXPECT_FALSE(supervisor_.worker_running());
  EXPECT_FALSE(supervisor_.health().failed_since_last_start);
  // 200ms is exactly the back-off left by the first failed create.
  clock_->advance(200ms);
  supervisor_.capture_started(ready(), input_epoch_);
  EXPECT_TRUE(supervisor_.worker_running());
  EXPECT_EQ(input_epoch_, 1u);
}

TEST_F(InputSupervisorTest, FailedStartsBackOffAndAdvanceTheEpochBeforeTheNextTry) {
  posters_->fail_create(InputError::event_source_unavailable("no display"));
  supervisor_.maintenance_step(ready(), true, input_epoch_);
  // A first failed create sets the back-off to 200ms. It records an input-domain failure with code
  // 5 and the error's display text.
  EXPECT_EQ(supervisor_.health().failure_count, 1u);
  EXPECT_EQ(supervisor_.health().backoff, 200ms);
  ASSERT_TRUE(supervisor_.health().last_failure);
  EXPECT_EQ(supervisor_.health().last_failure->domain, "input");
  EXPECT_EQ(supervisor_.health().last_failure->code, 5);
  EXPECT_EQ(supervisor_.health().last_failure->detail,
            "input event source unavailable: no display");
  EXPECT_EQ(supervisor_.health().last_failure->observed_unix_ms, kUnixMs);

  // Within the back-off nothing is tried.
  supervisor_.maintenance_step(ready(), true, input_epoch_);
  EXPECT_EQ(supervisor_.health().failure_count, 1u);
  EXPECT_EQ(input_epoch_, 1u);

  // Each later failure doubles the wait, up to a second.
  const std::chrono::milliseconds expected_backoff[] = {400ms, 800ms, 1000ms, 1000ms};
  // Each 1s advance outlasts the current back-off, so every step retries and fails again: 200
  // doubles to 400 and 800, then stays capped at 1000, five failures in all.
  for (std::chrono::milliseconds backoff : expected_backoff) {
    clock_->advance(1s);
    supervisor_.maintenance_step(ready(), true, input_epoch_);
    EXPECT_EQ(supervisor_.health().backoff, backoff);
  }
  EXPECT_EQ(supervisor_.health().failure_count, 5u);
  // Five failures in a row while graphics stayed ready; by then the streak warning has been given.
  EXPECT_EQ(supervisor_.health().ready_failure_streak, 5u);
  EXPECT_TRUE(supervisor_.health().streak_warning_given);
  const std::uint64_t epoch_before = input_epoch_;
  EXPECT_GT(epoch_before, 1u);  // each retry after a failure moved it on

  posters_->fail_create(std::nullopt);
  clock_->advance(1s);
  supervisor_.maintenance_step(ready(), true, input_epoch_);
  EXPECT_TRUE(supervisor_.worker_running());
  // The successful retry also follows a failure, so the epoch moves on once more.
  EXPECT_EQ(input_epoch_, epoch_before + 1);
  // Success drops the back-off to 100ms and clears last_failure, while the cumulative
  // failure_count stays at five.
  EXPECT_EQ(supervisor_.health().backoff, 100ms);
  EXPECT_FALSE(supervisor_.health().last_failure);
  EXPECT_EQ(supervisor_.health().failure_count, 5u);  // the count stays
}

TEST_F(InputSupervisorTest, AWindowServerLossInvalidatesTheGenerationAndTheEpoch) {
  supervisor_.maintenance_step(ready(), true, input_epoch_);
  ASSERT_TRUE(supervisor_.worker_running());

  GraphicsSnapshot lost{.state = GraphicsState::kLost,
                        .failure_count = 1,
                        .loss_count = 1,
                        .failure_text = "X server went away"};
  // A lost snapshot stops the worker and moves the epoch from 1 to 2. It records a graphics-domain
  // failure carrying the snapshot's failure_text.
  supervisor_.maintenance_step(lost, true, input_epoch_);
  EXPECT_FALSE(supervisor_.worker_running());
  EXPECT_EQ(input_epoch_, 2u);
  ASSERT_TRUE(supervisor_.health().last_failure);
  EXPECT_EQ(supervisor_.health().last_failure->domain, "graphics");
  EXPECT_EQ(supervisor_.health().last_failure->detail, "X server went away");

  // The same loss seen again changes nothing; ready again starts generation 2.
  supervisor_.maintenance_step(lost, true, input_epoch_);
  EXPECT_EQ(input_epoch_, 2u);
  // ready(1) keeps the loss count of the lost snapshot, so the worker restarts as generation 2 and
  // counts one restart.
  supervisor_.maintenance_step(ready(1), true, input_epoch_);
  EXPECT_TRUE(supervisor_.worker_running());
  EXPECT_EQ(supervisor_.report().worker_generation, 2u);
  EXPECT_EQ(supervisor_.report().restart_count, 1u);
}

TEST_F(InputSupervisorTest, AWorkerThatFailsIsReportedAndRestarted) {
  supervisor_.maintenance_step(ready(), true, input_epoch_);
  // Makes a poster call fail, so the worker dies while handling the first command.
  posters_->fail_call(1);
  ASSERT_TRUE(supervisor_.enqueue({.agent_generation = 1, .capture_epoch = 1},
                                  mouse_move(10, 10, input_epoch_), geometry(3)));
  // The worker posts the leading release (eight key-ups) and then fails.
  ASSERT_TRUE(posters_->wait_until_no_live_posters());
  // The thread reports its exit and then ends.
  ASSERT_TRUE(kivo::testing::eventually([&] { return !supervisor_.worker_running(); }));

  // This step notices the exited worker and counts one failure. It does not restart within the
  // back-off.
  supervisor_.maintenance_step(ready(), true, input_epoch_);
  EXPECT_EQ(supervisor_.health().failure_count, 1u);
  EXPECT_FALSE(supervisor_.worker_running());
  const InputWorkerReport report = supervisor_.report();
  ASSERT_TRUE(report.current_generation_exit_failure);
  EXPECT_EQ(report.current_generation_exit_failure->code, 6);
  EXPECT_EQ(report.current_generation_exit_failure->detail,
            "failed to create keyboard input event");
  // A 100ms wait is enough for the restart after a worker exit.
  clock_->advance(100ms);
  supervisor_.maintenance_step(ready(), true, input_epoch_);
  EXPECT_TRUE(supervisor_.worker_running());
  // The restart follows a failure, so the epoch moves from 1 to 2.
  EXPECT_EQ(input_epoch_, 2u);
}

TEST_F(InputSupervisorTest, EnqueueAnswersInTheServicesTerms) {
  const protocol::AgentStamp stamp{.agent_generation = 1, .capture_epoch = 1};
  supervisor_.maintenance_step(ready(), true, input_epoch_);
  struct Case {
    protocol::InjectInput command;
    std::optional<protocol::AgentError> error;
  };
  // 0x41 is accepted and 0x13 is refused as an unsupported virtual key. The centre point (640,
  // 360) is accepted, while x = 1280 lies outside the 1280-wide geometry.
  const Case cases[] = {
      {key(0x41, input_epoch_), std::nullopt},
      {key(0x13, input_epoch_),
       protocol::agent_error_from(KivoError::invalid_message("unsupported virtual key: 0x0013"))},
      {mouse_move(640, 360, input_epoch_), std::nullopt},
      {mouse_move(1280, 0, input_epoch_), protocol::input_out_of_bounds_error()},
  };
  for (const Case& c : cases) {
    auto answer = supervisor_.enqueue(stamp, c.command, geometry(3));
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      EXPECT_TRUE(answer);
    }
  }

  // A stopped worker's queue is closed: the service sees the agent as not
  // connected to the desktop.
  supervisor_.stop_worker();
  // A stopped worker refuses even a key command that needs no geometry.
  auto refused = supervisor_.enqueue(stamp, key(0x41, input_epoch_), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), protocol::agent_error_from(KivoError::not_connected()));
}

}  // namespace
}  // namespace kivo::agent
