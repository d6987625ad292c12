#include "kivo/input/input_injector.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "input_worker.hpp"
#include "kivo/core/log.hpp"
#include "kivo/protocol/epoch.hpp"

namespace kivo::input {
namespace {

constexpr std::string_view kTarget = "kivo_input";
constexpr std::size_t kMinCapacity = 2;
constexpr auto kStartTimeout = std::chrono::seconds(2);
constexpr auto kStopTimeout = std::chrono::milliseconds(500);

}  // namespace

InputInjector::InputInjector(std::size_t capacity, std::shared_ptr<EventPosterFactory> posters,
                             std::shared_ptr<const Clock> clock)
    : notifications_(std::make_shared<detail::NotificationChannel>()),
      queue_(std::make_shared<InputQueue>(std::max(capacity, kMinCapacity))),
      post_attempts_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      capacity_(std::max(capacity, kMinCapacity)),
      posters_(std::move(posters)),
      clock_(clock ? std::move(clock) : Clock::system()),
      release_all_buttons_(std::make_shared<std::atomic<bool>>(false)),
      warnings_(std::make_shared<detail::WorkerWarnings>()) {}

InputInjector::~InputInjector() {
  stop_generation();
}

Expected<std::uint64_t, InputError> InputInjector::start_generation() {
  stop_generation();
  const std::uint64_t previous = generation_;
  generation_ = protocol::next_epoch(generation_);
  if (previous != 0 && restart_count_ != std::numeric_limits<std::uint64_t>::max()) {
    ++restart_count_;
  }

  auto queue = std::make_shared<InputQueue>(capacity_);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto start = std::make_shared<detail::WorkerStartShot>();
  detail::WorkerContext context{.generation = generation_,
                                .queue = queue,
                                .start = start,
                                .notifications = notifications_,
                                .posters = posters_,
                                .clock = clock_,
                                .post_attempts = post_attempts_,
                                .abandoned = abandoned,
                                .release_all_buttons = release_all_buttons_,
                                .warnings = warnings_};
  // Taken before the thread exists, so that the wait is bounded from the
  // spawn on whatever the thread does first.
  const Clock::time_point deadline = clock_->now() + kStartTimeout;
  auto thread = OwnedThread::spawn(detail::kInputWorkerThread, [context = std::move(context)] {
    (void)make_current_thread_urgent();
    detail::run_input_worker(context);
  });
  if (!thread) return fail(InputError::worker_start_failed(thread.error().display()));

  std::optional<detail::WorkerStart> answer;
  const auto waited = start->wait_until(*clock_, deadline, answer);
  if (waited == detail::WorkerStartShot::Wait::kValue && !answer->exit) {
    queue_ = std::move(queue);
    thread_ = std::move(*thread);
    abandoned_ = std::move(abandoned);
    KIVO_INFO(kTarget, "input worker generation started", log::field("generation", generation_),
              log::field("restart_count", restart_count_));
    return generation_;
  }
  if (waited == detail::WorkerStartShot::Wait::kValue) {
    queue->close();
    (void)thread->join();
    (void)drain_notifications();
    const InputWorkerExitReason reason = *answer->exit;
    last_exit_ = GenerationExit{generation_, reason};
    return fail(reason.failure().value_or(InputError::worker_stopped()));
  }
  abandoned->store(true, std::memory_order_release);
  queue->close();
  // Joined when it has ended already, else left to end by itself.
  (void)thread->join_within(*clock_, Clock::duration::zero());
  return fail(InputError::worker_start_failed(waited == detail::WorkerStartShot::Wait::kTimedOut
                                                  ? "input worker initialization timed out"
                                                  : "input worker initialization channel closed"));
}

void InputInjector::stop_generation() {
  queue_->close();
  std::shared_ptr<std::atomic<bool>> abandoned = std::exchange(abandoned_, nullptr);
  OwnedThread thread = std::exchange(thread_, OwnedThread{});
  switch (thread.join_within(*clock_, kStopTimeout)) {
    case OwnedThread::Ended::kJoined:
      break;
    case OwnedThread::Ended::kPanicked: {
      const GenerationExit exit{generation_, InputWorkerExitReason::panicked()};
      last_exit_ = exit;
      notifications_->send(exit);
      break;
    }
    case OwnedThread::Ended::kAbandoned:
      abandoned->store(true, std::memory_order_release);
      // The abandoned worker may hold buttons that it will now never
      // release; the next generation releases them.
      release_all_buttons_->store(true);
      KIVO_WARN(
          kTarget, "input worker shutdown timeout; generation abandoned",
          log::field("generation", generation_),
          log::field("timeout_ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout).count()));
      break;
  }
  (void)drain_notifications();
}

std::vector<InputWorkerNotification> InputInjector::drain_notifications() {
  std::vector<InputWorkerNotification> drained = notifications_->drain();
  for (const InputWorkerNotification& notification : drained) {
    if (const auto* exit = std::get_if<GenerationExit>(&notification)) last_exit_ = *exit;
  }
  if (thread_.running() && thread_.finished()) {
    if (thread_.join() == OwnedThread::Ended::kPanicked) {
      const GenerationExit exit{generation_, InputWorkerExitReason::panicked()};
      drained.emplace_back(exit);
      last_exit_ = exit;
    }
    abandoned_.reset();
  }
  return drained;
}

Expected<EnqueueOutcome, InputError> InputInjector::enqueue(
    const InputStamp& stamp, const protocol::CaptureGeometry& geometry,
    const protocol::InputEvent& event) {
  return push(stamp, command_for_event(geometry, event));
}

Expected<EnqueueOutcome, InputError> InputInjector::enqueue_without_geometry(
    const InputStamp& stamp, const protocol::InputEvent& event) {
  return push(stamp, command_for_event_without_geometry(event));
}

Expected<EnqueueOutcome, InputError> InputInjector::push(const InputStamp& stamp,
                                                         Expected<EventCommand, InputError> built) {
  if (!built) return fail(std::move(built).error());
  if (const auto* outcome = std::get_if<EnqueueOutcome>(&*built)) return *outcome;
  auto pushed = queue_->push(stamp, std::get<WorkerCommand>(std::move(*built)));
  if (!pushed) return fail(std::move(pushed).error());
  return EnqueueOutcome::kQueued;
}

void InputInjector::flush_with_reset() {
  queue_->flush_with_reset();
}

std::uint64_t InputInjector::post_attempts() const {
  return post_attempts_->load();
}

bool InputInjector::worker_running() const {
  return thread_.running() && !thread_.finished();
}

}  // namespace kivo::input
