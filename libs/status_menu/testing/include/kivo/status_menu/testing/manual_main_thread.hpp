// ManualMainThread: a MainThreadQueue for tests. Work runs only when the
// test calls run_ready() or advance(), on the test's thread; work posted for
// a time runs once the manual clock has reached it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/status_menu/status_item_controller.hpp"

namespace kivo::status_menu::testing {

class ManualMainThread final : public MainThreadQueue {
 public:
  explicit ManualMainThread(std::shared_ptr<kivo::testing::ManualClock> clock)
      : clock_(std::move(clock)) {}

  void post(std::function<void()> work) override;
  void post_at(Clock::time_point when, std::function<void()> work) override;

  // Runs, in order of time and then of posting, all work that is due,
  // including work that due work posts. Returns how many ran.
  std::size_t run_ready();
  // Moves the clock, then run_ready().
  std::size_t advance(std::chrono::nanoseconds by);
  // Work not yet run, due or not.
  std::size_t waiting() const;

 private:
  struct Work {
    Clock::time_point when;
    std::uint64_t order;
    std::function<void()> run;
  };

  std::shared_ptr<kivo::testing::ManualClock> clock_;
  mutable std::mutex mutex_;
  std::vector<Work> work_;
  std::uint64_t posted_ = 0;
};

}  // namespace kivo::status_menu::testing
