/*
 * Supervises the input injector's worker. Each maintenance step first reacts to a new
 * window-server loss, then drains the injector's notifications, then tries to keep a worker
 * running. A failed start, or a failed exit of the current generation, goes to handle_failure,
 * which counts it, records it and sets a retry time with doubling back-off. A start of the current
 * generation resets that state through clear_failures. The caller owns the input epoch and passes
 * it by reference; it is advanced each time the queue is flushed after a loss or after a failed
 * worker.
 */
#include "input/input_supervisor.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "kivo/core/log.hpp"
#include "kivo/protocol/epoch.hpp"

namespace kivo::agent {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kMaxBackoff{1000};
// The "input worker unavailable" warning is logged at most once per 30 s.
constexpr std::chrono::seconds kUnavailableWarningInterval{30};
// One warning is given once 3 failures in a row have happened while graphics was ready.
constexpr std::uint32_t kStreakWarningAt = 3;

// An unsupported virtual key becomes an invalid-message error with the error's text, a queue
// overflow becomes congested, and every other kind becomes not-connected.
protocol::AgentError agent_error_of(const input::InputError& error) {
  switch (error.kind()) {
    case input::InputError::Kind::kUnsupportedVirtualKey:
      return protocol::agent_error_from(KivoError::invalid_message(error.text()));
    case input::InputError::Kind::kQueueOverflow:
      return protocol::agent_error_from(KivoError::congested());
    default:
      return protocol::agent_error_from(KivoError::not_connected());
  }
}

}  // namespace

InputSupervisor::InputSupervisor(InputSupervisorPorts ports)
    : ports_(std::move(ports)), injector_(kInputQueueCapacity, ports_.posters, ports_.clock) {
  // The first unavailable warning is due at once, so the very first failure is logged.
  health_.next_unavailable_warning = ports_.clock->now();
}

void InputSupervisor::maintenance_step(const GraphicsSnapshot& graphics, bool capture_has_geometry,
                                       std::uint64_t& input_epoch) {
  // This compares the loss count, not the state, so a loss is still seen when the server came back
  // before this tick. Each loss raises the count once.
  if (graphics.loss_count != health_.last_loss_count_seen) {
    health_.last_loss_count_seen = graphics.loss_count;
    // The old generation is stopped before the epoch moves and the queue is flushed with reset.
    // The failures are then cleared, because the loss is not the worker's fault.
    injector_.stop_generation();
    input_epoch = protocol::next_epoch(input_epoch);
    injector_.flush_with_reset();
    clear_failures();
    // After clear_failures, the only failure on record is the graphics reason, with code 0.
    if (graphics.failure_text) {
      health_.last_failure =
          protocol::CaptureErrorRecord{.domain = "graphics",
                                       .code = 0,
                                       .detail = graphics.failure_text,
                                       .observed_unix_ms = ports_.clock->unix_ms()};
    }
    KIVO_WARN("kivo_agent", "window server loss invalidated input worker generation",
              log::field("lost_count", graphics.loss_count),
              log::field("input_epoch", input_epoch));
  }

  const bool graphics_ready = graphics.state == GraphicsState::kReady;
  for (const input::InputWorkerNotification& notification : injector_.drain_notifications()) {
    if (const auto* started = std::get_if<input::InputWorkerStarted>(&notification)) {
      // A start notice clears failures only if it is for the current generation and that worker
      // still runs.
      if (injector_.worker_running() && started->generation == injector_.generation()) {
        clear_failures();
      }
      continue;
    }
    const auto& exited = std::get<input::GenerationExit>(notification);
    // Exits of older generations, such as one stopped on a loss, are dropped and never counted.
    if (exited.generation != injector_.generation()) {
      KIVO_TRACE("kivo_input", "ignored stale input worker exit notification",
                 log::field("generation", exited.generation),
                 log::field("current_generation", injector_.generation()));
      continue;
    }
    // A clean exit is not a failure; keep_worker_running below may still start a new generation.
    if (auto failure = exited.reason.failure()) {
      handle_failure("worker_exit", exited.generation, *failure, graphics_ready);
    }
  }

  // This runs after the notifications, so a failure handled this tick has already set the retry
  // time.
  keep_worker_running(graphics_ready, capture_has_geometry, input_epoch);
}

void InputSupervisor::capture_started(const GraphicsSnapshot& graphics,
                                      std::uint64_t& input_epoch) {
  // A new capture drops the pending flush, so an earlier failure does not move the epoch again;
  // capture geometry is taken as present.
  health_.failed_since_last_start = false;
  keep_worker_running(graphics.state == GraphicsState::kReady, true, input_epoch);
}

void InputSupervisor::keep_worker_running(bool graphics_ready, bool capture_has_geometry,
                                          std::uint64_t& input_epoch) {
  if (!graphics_ready || !capture_has_geometry || injector_.worker_running()) return;
  if (health_.retry_not_before && ports_.clock->now() < *health_.retry_not_before) return;
  // After a failure, the next generation starts with a new epoch and an emptied queue.
  if (health_.failed_since_last_start) {
    input_epoch = protocol::next_epoch(input_epoch);
    injector_.flush_with_reset();
    health_.failed_since_last_start = false;
  }
  auto started = injector_.start_generation();
  if (started) {
    clear_failures();
  } else {
    handle_failure("worker_start", injector_.generation(), started.error(), graphics_ready);
  }
}

Expected<void, protocol::AgentError> InputSupervisor::enqueue(
    const protocol::AgentStamp& stamp, const protocol::InjectInput& command,
    const std::optional<protocol::CaptureGeometry>& geometry) {
  const bool positioned = protocol::is_positioned_mouse_event(command.event);
  // A positioned event keeps its own geometry epoch; any other event takes the pipeline geometry's
  // epoch, or 0 when there is none.
  const input::InputStamp input_stamp{
      .agent_generation = stamp.agent_generation,
      .input_epoch = command.input_epoch,
      .geometry_epoch = positioned ? command.geometry_epoch : (geometry ? geometry->epoch : 0)};
  // The dispatcher has already refused positioned events without a geometry.
  auto outcome = positioned && geometry
                     ? injector_.enqueue(input_stamp, *geometry, command.event)
                     : injector_.enqueue_without_geometry(input_stamp, command.event);
  if (!outcome) return fail(agent_error_of(outcome.error()));
  // kOutOfBounds comes back as a successful enqueue but is reported to the caller as an error.
  if (*outcome == input::EnqueueOutcome::kOutOfBounds) {
    return fail(protocol::input_out_of_bounds_error());
  }
  return {};
}

// Back-off and retry are reset, but failure_count and the ready-failure streak are kept.
void InputSupervisor::stop_worker() {
  injector_.stop_generation();
  health_.backoff = kFirstBackoff;
  health_.retry_not_before.reset();
  health_.failed_since_last_start = false;
  health_.last_failure.reset();
}

InputWorkerReport InputSupervisor::report() const {
  InputWorkerReport report{.worker_running = injector_.worker_running(),
                           .worker_generation = injector_.generation(),
                           .restart_count = injector_.restart_count(),
                           .failure_count = health_.failure_count,
                           .post_attempts = injector_.post_attempts(),
                           .last_failure = health_.last_failure,
                           .current_generation_exit_failure = std::nullopt};
  const auto& last_exit = injector_.last_exit();
  // An exit failure is reported only for the current generation. Its timestamp is the time of the
  // report, not of the exit.
  if (last_exit && last_exit->generation == injector_.generation()) {
    if (auto failure = last_exit->reason.failure()) {
      report.current_generation_exit_failure =
          protocol::CaptureErrorRecord{.domain = "input",
                                       .code = failure->code(),
                                       .detail = failure->text(),
                                       .observed_unix_ms = ports_.clock->unix_ms()};
    }
  }
  return report;
}

// failure_count is left alone, so it stays cumulative.
void InputSupervisor::clear_failures() {
  health_.backoff = kFirstBackoff;
  health_.retry_not_before.reset();
  health_.failed_since_last_start = false;
  health_.streak_warning_given = false;
  health_.ready_failure_streak = 0;
  health_.last_failure.reset();
}

void InputSupervisor::handle_failure(std::string_view operation, std::uint64_t generation,
                                     const input::InputError& error, bool graphics_ready) {
  const auto now = ports_.clock->now();
  // The count saturates at the maximum instead of wrapping.
  if (health_.failure_count != std::numeric_limits<std::uint64_t>::max()) {
    ++health_.failure_count;
  }
  health_.failed_since_last_start = true;
  health_.last_failure = protocol::CaptureErrorRecord{.domain = "input",
                                                      .code = error.code(),
                                                      .detail = error.text(),
                                                      .observed_unix_ms = ports_.clock->unix_ms()};
  // Failures while graphics is not ready neither add to the streak nor reset it.
  if (graphics_ready) {
    if (health_.ready_failure_streak != std::numeric_limits<std::uint32_t>::max()) {
      ++health_.ready_failure_streak;
    }
    if (health_.ready_failure_streak >= kStreakWarningAt && !health_.streak_warning_given) {
      KIVO_WARN("kivo_input",
                "input worker still fails while graphics is ready; keeping agent alive and "
                "retrying",
                log::field("generation", generation),
                log::field("streak", health_.ready_failure_streak));
      health_.streak_warning_given = true;
    }
  }
  // Example: with backoff 100 ms, the retry is in 100 ms and the next back-off is 200 ms. The
  // sequence goes 400, 800, then stays at 1000. The logged retry_after_ms is the pause just used.
  const milliseconds used = health_.backoff;
  health_.retry_not_before = now + used;
  health_.backoff = std::min(used * 2, kMaxBackoff);
  if (now >= health_.next_unavailable_warning) {
    KIVO_WARN("kivo_input", "input worker unavailable", log::field("generation", generation),
              log::field("operation", operation), log::field("error", error.text()),
              log::field("failure_count", health_.failure_count),
              log::field("retry_after_ms", static_cast<std::uint64_t>(used.count())));
    health_.next_unavailable_warning = now + kUnavailableWarningInterval;
  }
}

}  // namespace kivo::agent
