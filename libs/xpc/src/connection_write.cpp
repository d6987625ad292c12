#include <utility>

#include "connection_core.hpp"
#include "socket_io.hpp"

namespace kivo::xpc::detail {

Result<void> ConnectionCore::send(std::uint64_t reply_to, Message message) {
  auto encoded = encode_message(0, reply_to, message);
  if (!encoded) return fail(std::move(encoded).error());
  Outgoing item{std::move(*encoded), std::move(message)};
  std::unique_lock lock(mutex_);
  if (queue_locked(std::move(item), nullptr) != 0) flush_locked(lock);
  return ok();
}

Result<Reply> ConnectionCore::send_with_reply(Message message) {
  auto encoded = encode_message(0, 0, message);
  if (!encoded) return fail(std::move(encoded).error());
  Outgoing item{std::move(*encoded), std::move(message)};
  Waiter waiter;
  std::unique_lock lock(mutex_);
  // The waiter is registered before the message can reach the socket, so
  // even an immediate answer finds it.
  if (queue_locked(std::move(item), &waiter) == 0) return Reply(ConnectionError::kInvalid);
  flush_locked(lock);
  await_reply_locked(lock, waiter);
  if (waiter.reply) return Reply(std::move(*waiter.reply));
  return Reply(ConnectionError::kInvalid);
}

std::uint64_t ConnectionCore::queue_locked(Outgoing item, Waiter* waiter) {
  if (ended_) return 0;
  const std::uint64_t id = next_id_++;
  set_message_id(item.encoded, id);
  const std::size_t bytes = item.encoded.body_length();
  if (outgoing_bytes_ + bytes > kMaxOutgoingBytes) {
    end_locked();
    return 0;
  }
  if (waiter != nullptr) waiters_.emplace(id, waiter);
  outgoing_.push_back(std::move(item));
  outgoing_bytes_ += bytes;
  return id;
}

void ConnectionCore::flush_locked(std::unique_lock<std::mutex>& lock) {
  // Whoever is writing now looks at the queue again when done; before
  // resume() the writer finds the queue when it starts.
  if (!resumed_ || ended_ || writing_) return;
  if (outgoing_.size() != 1) {
    writer_wake_.notify_one();
    return;
  }
  Outgoing item = std::move(outgoing_.front());
  outgoing_.pop_front();
  outgoing_bytes_ -= item.encoded.body_length();
  writing_ = true;
  lock.unlock();
  auto reached = send_message_from(socket_.get(), item.encoded, 0, SendMode::kUntilFull);
  lock.lock();
  writing_ = false;
  write_idle_.notify_all();
  if (!reached) {
    end_locked();
    return;
  }
  if (ended_) return;
  if (*reached < item.encoded.bytes.size()) {
    // The socket is full: the writer finishes this message before any other.
    item.sent = *reached;
    outgoing_bytes_ += item.encoded.body_length();
    outgoing_.push_front(std::move(item));
  }
  // Only the writer is woken, and only for work: a message that did not fit,
  // or ones queued by others while this one was written.
  if (!outgoing_.empty()) writer_wake_.notify_one();
}

void ConnectionCore::write_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    writer_wake_.wait(lock, [&] { return ended_ || (!outgoing_.empty() && !writing_); });
    if (ended_) break;
    Outgoing item = std::move(outgoing_.front());
    outgoing_.pop_front();
    outgoing_bytes_ -= item.encoded.body_length();
    writing_ = true;
    lock.unlock();
    auto reached = send_message_from(socket_.get(), item.encoded, item.sent, SendMode::kBlocking);
    lock.lock();
    writing_ = false;
    write_idle_.notify_all();
    if (!reached) {
      end_locked();
      break;
    }
  }
  writer_running_ = false;
  threads_done_.notify_all();
}

bool ConnectionCore::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!resumed_) return outgoing_.empty();
  return write_idle_.wait_for(lock, timeout, [&] {
    return ended_ || (outgoing_.empty() && !writing_);
  }) && !ended_;
}

}  // namespace kivo::xpc::detail
