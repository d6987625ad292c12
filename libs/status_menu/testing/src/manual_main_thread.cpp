/*
 * Implements the manual test queue. post and post_at append entries stamped with a rising posting
 * number under the mutex. run_ready repeatedly picks the earliest due entry, by time and then by
 * posting number, removes it and runs it with the lock released. Work may therefore post further
 * work, which runs in the same call once it is due.
 */
#include "kivo/status_menu/testing/manual_main_thread.hpp"

#include <algorithm>
#include <tuple>

namespace kivo::status_menu::testing {

void ManualMainThread::post(std::function<void()> work) {
  // time_point::min is never later than the clock, so plain posts are always due and sort ahead of
  // every timed entry.
  post_at(Clock::time_point::min(), std::move(work));
}

void ManualMainThread::post_at(Clock::time_point when, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  work_.push_back(Work{when, posted_++, std::move(work)});
}

std::size_t ManualMainThread::run_ready() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      const Clock::time_point now = clock_->now();
      auto due = work_.end();
      for (auto it = work_.begin(); it != work_.end(); ++it) {
        if (it->when > now) continue;
        // Entries with equal times keep posting order through the order field.
        if (due == work_.end() || std::tie(it->when, it->order) < std::tie(due->when, due->order)) {
          due = it;
        }
      }
      if (due == work_.end()) return ran;
      // The entry is taken out and erased before the lock is dropped, so the work can call post
      // without deadlocking and is never run twice.
      next = std::move(due->run);
      work_.erase(due);
    }
    next();
    ++ran;
  }
}

std::size_t ManualMainThread::advance(std::chrono::nanoseconds by) {
  clock_->advance(by);
  return run_ready();
}

std::size_t ManualMainThread::waiting() const {
  std::lock_guard lock(mutex_);
  return work_.size();
}

}  // namespace kivo::status_menu::testing
