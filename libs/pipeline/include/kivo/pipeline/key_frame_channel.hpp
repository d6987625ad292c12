// KeyFrameChannel: a bounded channel of encoded video between two stages
// (capture worker to agent, agent thread to agent thread) that keeps what it
// delivers decodable and current. The producer never waits.
//
// A consumer that falls a whole channel behind (a frame arrives while the
// channel is full) has made everything queued stale. The channel then drops
// all of it and the frame, and refuses every frame until the consumer comes
// back for the next one. At that moment it asks the encoder for a key frame
// (`on_gap`, on the consumer's thread) and accepts nothing but a key frame
// until one comes, since every other frame refers to one that was dropped.
// Asking only once the consumer is back keeps that key frame from being lost
// to the same stall, so what the consumer gets next is a picture of the
// present rather than a backlog.
//
// Safe for any number of producers and consumers. Closing wakes every
// waiter; the consumer still takes what was queued before the close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace kivo::pipeline {

inline constexpr std::size_t kVideoChannelLimit = 64;

template <class T>
class KeyFrameChannel {
 public:
  enum class Push : std::uint8_t {
    kQueued,
    kDropped,  // overflow, the consumer still away, or waiting for a key frame
    kClosed,   // nobody takes frames any more
  };

  explicit KeyFrameChannel(std::size_t limit = kVideoChannelLimit,
                           std::function<void()> on_gap = {})
      : limit_(limit == 0 ? 1 : limit), on_gap_(std::move(on_gap)) {}
  KeyFrameChannel(const KeyFrameChannel&) = delete;
  KeyFrameChannel& operator=(const KeyFrameChannel&) = delete;

  Push push(T value, bool key_frame) {
    {
      std::lock_guard guard(mutex_);
      if (closed_) return Push::kClosed;
      switch (flow_) {
        case Flow::kConsumerAway:
          ++dropped_;
          return Push::kDropped;
        case Flow::kAwaitingKeyFrame:
          if (!key_frame) {
            ++dropped_;
            return Push::kDropped;
          }
          flow_ = Flow::kFlowing;
          break;
        case Flow::kFlowing:
          if (items_.size() >= limit_) {
            dropped_ += items_.size() + 1;
            items_.clear();
            flow_ = Flow::kConsumerAway;
            return Push::kDropped;
          }
          break;
      }
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return Push::kQueued;
  }

  // The oldest frame; waits up to `timeout` for one. Empty on time-out and
  // once the channel is closed and drained (see finished()). The first call
  // after an overflow asks for the key frame.
  template <class Rep, class Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (flow_ == Flow::kConsumerAway) {
      flow_ = Flow::kAwaitingKeyFrame;
      if (on_gap_) {
        lock.unlock();
        on_gap_();
        lock.lock();
      }
    }
    ready_.wait_for(lock, timeout, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  // Refuses later pushes; what is queued can still be taken.
  void close() {
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Closed and nothing left to take.
  bool finished() const {
    std::lock_guard guard(mutex_);
    return closed_ && items_.empty();
  }

  bool closed() const {
    std::lock_guard guard(mutex_);
    return closed_;
  }

  // Frames dropped since the channel was made, queued ones included.
  std::uint64_t dropped() const {
    std::lock_guard guard(mutex_);
    return dropped_;
  }

 private:
  enum class Flow : std::uint8_t {
    kFlowing,
    kConsumerAway,      // overflowed; the consumer has not come back since
    kAwaitingKeyFrame,  // the consumer is back and a key frame was asked for
  };

  const std::size_t limit_;
  const std::function<void()> on_gap_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  Flow flow_ = Flow::kFlowing;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace kivo::pipeline
