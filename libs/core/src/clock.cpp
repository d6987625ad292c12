/*
 * The process's real clock: one SystemClock behind Clock::system, with monotonic time for
 * deadlines and waits, and wall time for timestamps.
 */
#include "kivo/core/clock.hpp"

#include <thread>

namespace kivo {
namespace {

class SystemClock final : public Clock {
 public:
  // steady_clock never steps back when the wall clock is set, so deadlines measured with now()
  // stay correct.
  time_point now() const override { return std::chrono::steady_clock::now(); }

  std::uint64_t unix_ms() const override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A wall clock set before 1970 gives a negative count; it yields 0 instead of wrapping to a
    // huge unsigned value.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, const std::function<bool()>& ready) const override {
    return cv.wait_until(lock, deadline, ready);
  }

  // std::this_thread::sleep_for resumes after a signal on its own.
  void sleep_for(duration length) const override { std::this_thread::sleep_for(length); }
};

}  // namespace

std::shared_ptr<const Clock> Clock::system() {
  // Created once, thread-safely, on the first call; every caller then shares the same instance.
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::uint64_t unix_ms_now() {
  return Clock::system()->unix_ms();
}

}  // namespace kivo
