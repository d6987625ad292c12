/*
 * A mutex-guarded deque of encoded frames with one condition variable. Producers push without
 * waiting and get a failure when the queue is full or the consumer is gone. The single consumer
 * pops with a timeout and polls producers_gone to learn when it may end. close_consumer is the
 * consumer's last call; it empties the queue and makes pushes fail.
 */
#include "sockets/bulk_queue.hpp"

#include <utility>

namespace kivo::agent {

Result<void> BulkQueue::try_push(BulkItem item) {
  std::lock_guard lock(mutex_);
  // A queue nobody drains any more is gone, not merely full.
  if (consumer_closed_) return fail(KivoError::not_connected());
  // The check runs before the push, so a queue of 15 items takes a 16th and the 17th push fails.
  if (items_.size() >= kCapacity) return fail(KivoError::congested());
  items_.push_back(std::move(item));
  // There is only one consumer, so waking one waiter is enough.
  not_empty_.notify_one();
  return ok();
}

std::optional<BulkItem> BulkQueue::pop_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is re-checked after each wakeup, so a spurious wakeup never pops from an empty
  // deque; false means the queue was still empty at the timeout.
  if (!not_empty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  std::optional<BulkItem> item(std::move(items_.front()));
  items_.pop_front();
  return item;
}

void BulkQueue::add_producer() {
  std::lock_guard lock(mutex_);
  ++producers_;
}

void BulkQueue::remove_producer() {
  std::lock_guard lock(mutex_);
  // An unmatched remove leaves the count at zero instead of wrapping it round.
  if (producers_ > 0) --producers_;
}

bool BulkQueue::producers_gone() const {
  std::lock_guard lock(mutex_);
  return producers_ == 0;
}

void BulkQueue::close_consumer() {
  std::lock_guard lock(mutex_);
  consumer_closed_ = true;
  // Queued frames are freed now, not left for a pop that never comes.
  items_.clear();
}

std::size_t BulkQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace kivo::agent
