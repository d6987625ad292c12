// OneShot: a reply one thread waits for, with a bound, and another gives
// once. Closing it without a value tells the waiter that nobody will answer.
// Both sides hold it by shared ownership, so an answer that comes after the
// waiter gave up lands harmlessly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "kivo/core/clock.hpp"

namespace kivo {

template <class T>
class OneShot {
 public:
  // Only the first value counts; none counts after close().
  void send(T value) {
    {
      std::lock_guard guard(mutex_);
      if (value_ || closed_) return;
      value_ = std::move(value);
    }
    ready_.notify_all();
  }

  void close() {
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  enum class Wait : std::uint8_t { kValue, kTimedOut, kClosed };

  // Waits until `deadline` on `clock`; for kValue the value is in `out`.
  Wait wait_until(const Clock& clock, Clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    clock.wait_until(lock, ready_, deadline, [this] { return value_.has_value() || closed_; });
    if (value_) {
      out = std::move(value_);
      return Wait::kValue;
    }
    return closed_ ? Wait::kClosed : Wait::kTimedOut;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
  bool closed_ = false;
};

}  // namespace kivo
