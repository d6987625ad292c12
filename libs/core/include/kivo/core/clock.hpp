// Clock: the time behind every deadline, bounded wait, pause and time stamp of
// the agent, injectable so that tests move time instead of waiting for it.
//
// Passed one way: as std::shared_ptr<const Clock>, since threads that outlive
// their owner (an abandoned input worker) keep using it. Clock::system() is
// the process's steady and system clocks. A test's clock is a ManualClock
// (kivo_core_testing). Every method is safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kivo {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = time_point::duration;
  virtual ~Clock() = default;

  // Monotonic time, for deadlines.
  virtual time_point now() const = 0;

  // Wall-clock milliseconds since 1970-01-01; 0 before that date.
  virtual std::uint64_t unix_ms() const = 0;

  // Waits on `cv` with `lock` held until `ready()` holds or the clock reaches
  // `deadline`; returns ready(). `lock` is held again on return. Whoever
  // makes `ready()` true notifies `cv`.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          time_point deadline, const std::function<bool()>& ready) const = 0;

  // Pauses the calling thread for `length`, resuming after signals.
  virtual void sleep_for(duration length) const = 0;

  // wait_until with a deadline `length` from now.
  template <class Rep, class Period>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::duration<Rep, Period> length,
                const std::function<bool()>& ready) const {
    return wait_until(lock, cv, now() + std::chrono::duration_cast<duration>(length), ready);
  }

  static std::shared_ptr<const Clock> system();
};

// Clock::system()->unix_ms(): for the time stamps of failure records.
std::uint64_t unix_ms_now();

}  // namespace kivo
