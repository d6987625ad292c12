/*
 * A bounded FIFO of playback items, guarded by one mutex, between whoever pushes and the worker
 * that pops. When the queue is full, push discards the oldest item, so the newest item is always
 * queued.
 */
#include "kivo/audio/playback_ingress.hpp"

#include "kivo/core/log.hpp"

namespace kivo::audio {

void PlaybackIngress::push(IngressItem item) {
  std::optional<IngressItem> dropped;
  {
    std::lock_guard lock(mutex_);
    if (items_.size() >= kCapacity) {
      dropped = std::move(items_.front());
      items_.pop_front();
    }
    items_.push_back(std::move(item));
  }
  // The dropped item is destroyed, and the trace written, only after the lock is released.
  if (dropped) {
    KIVO_TRACE("kivo_audio", "dropped oldest playback audio packet because ingress is full",
               log::field("capacity", kCapacity));
  }
}

std::optional<IngressItem> PlaybackIngress::pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  std::optional<IngressItem> item(std::move(items_.front()));
  items_.pop_front();
  return item;
}

std::size_t PlaybackIngress::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace kivo::audio
