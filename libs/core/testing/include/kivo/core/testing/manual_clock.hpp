// ManualClock: a Clock for tests. Time moves only when the test moves it, or
// when a wait or a pause spends it; what a wait does is chosen explicitly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "kivo/core/clock.hpp"

namespace kivo::testing {

class ManualClock final : public Clock {
 public:
  enum class Waits : std::uint8_t {
    // A wait lasts until its condition holds or advance() brings the clock
    // to its deadline: a party that answers late is never taken for a
    // time-out. For paths where the answer comes from another thread.
    kUntilAdvanced,
    // A wait whose condition does not already hold gives up at once and
    // moves the clock to its deadline: the way to drive a time-out without
    // waiting for it.
    kExpireAtOnce,
  };

  explicit ManualClock(Waits waits) : waits_(waits) {}

  // A shared clock, as the code under test takes it.
  static std::shared_ptr<ManualClock> make(Waits waits) {
    return std::make_shared<ManualClock>(waits);
  }

  time_point now() const override;
  std::uint64_t unix_ms() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, const std::function<bool()>& ready) const override;
  // Moves the clock by `length` at once; never blocks.
  void sleep_for(duration length) const override;

  void advance(std::chrono::nanoseconds by);
  void set_unix_ms(std::uint64_t value);
  void set_waits(Waits waits) { waits_.store(waits); }

  // The length of every wait (from its start to its deadline) and every
  // pause begun so far, in order: what a test releases step by step.
  std::vector<duration> pauses() const;

 private:
  void move_to(time_point at) const;

  mutable std::mutex mutex_;
  mutable time_point now_{std::chrono::seconds(1'000)};
  mutable std::vector<duration> pauses_;
  std::uint64_t unix_ms_ = 1'700'000'000'000;
  std::atomic<Waits> waits_;
};

}  // namespace kivo::testing
