#include "kivo/core/testing/manual_clock.hpp"

namespace kivo::testing {
namespace {

// How often a wait that lasts until the clock is advanced looks at it again:
// advance() comes from a thread that knows nothing of the waiter's condition
// variable. A notification ends the wait sooner.
constexpr auto kWaitSlice = std::chrono::milliseconds(1);

}  // namespace

Clock::time_point ManualClock::now() const {
  std::lock_guard guard(mutex_);
  return now_;
}

std::uint64_t ManualClock::unix_ms() const {
  std::lock_guard guard(mutex_);
  return unix_ms_;
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             time_point deadline, const std::function<bool()>& ready) const {
  {
    std::lock_guard guard(mutex_);
    pauses_.push_back(deadline - now_);
  }
  while (!ready()) {
    if (waits_.load() == Waits::kExpireAtOnce) {
      move_to(deadline);
      return false;
    }
    if (now() >= deadline) return false;
    cv.wait_for(lock, kWaitSlice);
  }
  return true;
}

void ManualClock::sleep_for(duration length) const {
  std::lock_guard guard(mutex_);
  now_ += length;
  pauses_.push_back(length);
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard guard(mutex_);
  now_ += std::chrono::duration_cast<duration>(by);
}

void ManualClock::set_unix_ms(std::uint64_t value) {
  std::lock_guard guard(mutex_);
  unix_ms_ = value;
}

std::vector<Clock::duration> ManualClock::pauses() const {
  std::lock_guard guard(mutex_);
  return pauses_;
}

void ManualClock::move_to(time_point at) const {
  std::lock_guard guard(mutex_);
  if (now_ < at) now_ = at;
}

}  // namespace kivo::testing
