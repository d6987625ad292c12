// A bounded wait for a condition that another thread makes true and that
// nothing announces: polls it every millisecond.
#pragma once

#include <chrono>
#include <thread>

namespace kivo::testing {

inline constexpr std::chrono::seconds kEventuallyLimit{10};

// True once `condition()` holds; false when it still does not after `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kivo::testing
