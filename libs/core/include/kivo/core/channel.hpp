// Channel: a bounded queue between threads whose overflow policy is chosen
// when it is made.
//
//   kBlock       a push waits for room: the producer is held back (the
//                inbound command queue holds the link's reader back);
//   kDropOldest  a push onto a full channel drops the oldest items first:
//                the newest data wins (raw frames of a capture).
//
// Either side may close it: later pushes fail at once, a push waiting for
// room returns, and consumers drain what is queued and then see the end
// (close_and_clear drops what is queued instead).
// Waits with a time limit run on the Clock. Safe for any number of
// producers and consumers. Items dropped or cleared are destroyed outside
// the lock. Queues with rules of their own (the key-frame channel of
// capture, the input queue) are not Channels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kivo/core/clock.hpp"

namespace kivo {

enum class Overflow : std::uint8_t { kBlock, kDropOldest };

template <class T>
class Channel {
 public:
  // A capacity of 0 is taken as 1.
  Channel(std::size_t capacity, Overflow overflow,
          std::shared_ptr<const Clock> clock = Clock::system())
      : capacity_(capacity == 0 ? 1 : capacity), overflow_(overflow), clock_(std::move(clock)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  struct Pushed {
    bool accepted = false;        // false: the channel was closed; `item` was dropped
    bool dropped_oldest = false;  // the channel was full and gave up its oldest items
  };

  // Appends `item`: see the overflow policy.
  Pushed push(T item) {
    Pushed pushed;
    std::deque<T> dropped;
    std::unique_lock lock(mutex_);
    if (overflow_ == Overflow::kBlock) {
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    }
    if (closed_) {
      lock.unlock();
      return pushed;
    }
    while (items_.size() >= capacity_) {
      dropped.push_back(std::move(items_.front()));
      items_.pop_front();
      pushed.dropped_oldest = true;
    }
    items_.push_back(std::move(item));
    pushed.accepted = true;
    // Woken after the unlock, the consumer finds the lock free instead of
    // waking only to wait for it.
    lock.unlock();
    not_empty_.notify_one();
    return pushed;
  }

  // The oldest item; waits for one. Empty once the channel is closed and
  // drained.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }

  // The oldest item; waits up to `length` on the clock for one.
  template <class Rep, class Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> length) {
    std::unique_lock lock(mutex_);
    if (items_.empty() && !closed_) {
      clock_->wait_for(lock, not_empty_, length, [&] { return closed_ || !items_.empty(); });
    }
    return take(lock);
  }

  // The oldest item, without waiting.
  std::optional<T> try_pop() {
    std::unique_lock lock(mutex_);
    return take(lock);
  }

  // Refuses later pushes and wakes every waiter; queued items stay poppable.
  void close() {
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // close() and clear() at once: nothing queued is taken any more (the raw
  // frames of a capture run that ends hold pixel buffers to give back).
  void close_and_clear() {
    std::deque<T> dropped;
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // Drops every queued item.
  void clear() {
    std::deque<T> dropped;
    {
      std::lock_guard guard(mutex_);
      dropped.swap(items_);
    }
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard guard(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard guard(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  const Overflow overflow_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kivo
