#include <new>
#include <utility>

#include "connection_core.hpp"
#include "socket_io.hpp"

namespace kivo::xpc::detail {
namespace {

// How much the peer may send, in body bytes, while the handler waits inside
// send_with_reply. Past it the connection ends rather than grow memory.
constexpr std::size_t kMaxHeldEventBytes = 64u * 1024u * 1024u;

// The connection whose reader runs on this thread, if any.
thread_local const ConnectionCore* reading_core = nullptr;

}  // namespace

bool ConnectionCore::on_reader_thread() const {
  return reading_core == this;
}

void ConnectionCore::read_loop(EventHandler handler) {
  reading_core = this;
  while (std::optional<WireMessage> wire = next_event()) {
    if (!handler) continue;
    try {
      handler(Event(std::move(*wire)));
    } catch (...) {
      // A handler that throws has lost track of the conversation; end it
      // rather than go on with the next message.
      std::lock_guard lock(mutex_);
      end_locked();
    }
  }
  held_events_.clear();
  if (handler) {
    try {
      handler(Event(ConnectionError::kInvalid));
    } catch (...) {
      // Nothing is left to end.
    }
  }
  // Let go of what the handler holds before cancel() may return.
  handler = nullptr;
  reading_core = nullptr;
  std::lock_guard lock(mutex_);
  reader_running_ = false;
  threads_done_.notify_all();
}

std::optional<WireMessage> ConnectionCore::next_event() {
  for (;;) {
    {
      // After the end, cancel() included, nothing but the end is delivered;
      // a handler that cancelled may have had the socket closed under it.
      std::lock_guard lock(mutex_);
      if (ended_) return std::nullopt;
    }
    if (!held_events_.empty()) {
      WireMessage wire = std::move(held_events_.front());
      held_events_.pop_front();
      if (held_events_.empty()) held_bytes_ = 0;
      return wire;
    }
    Incoming incoming = receive_one();
    if (incoming.ended) return std::nullopt;
    if (incoming.event) return std::move(incoming.event);
  }
}

ConnectionCore::Incoming ConnectionCore::receive_one() {
  auto received = [&]() -> Result<ReceivedMessage> {
    try {
      return receive_message(socket_.get());
    } catch (const std::bad_alloc&) {
      return fail(KivoError::io(IoKind::kOther, "out of memory"));
    }
  }();
  std::lock_guard lock(mutex_);
  if (!received) {
    end_locked();
    return Incoming{std::nullopt, 0, true};
  }
  if (ended_) return Incoming{std::nullopt, 0, true};
  WireMessage& wire = received->wire;
  if (wire.reply_to == 0) return Incoming{std::move(wire), received->body_length, false};
  // A reply nobody waits for is dropped.
  const auto found = waiters_.find(wire.reply_to);
  if (found != waiters_.end()) {
    Waiter& waiter = *found->second;
    waiters_.erase(found);
    waiter.reply = std::move(wire.message);
    waiter.done = true;
    waiter.ready.notify_all();
  }
  return Incoming{};
}

void ConnectionCore::await_reply_locked(std::unique_lock<std::mutex>& lock, Waiter& waiter) {
  if (on_reader_thread()) {
    lock.unlock();
    read_until_answered(waiter);
    lock.lock();
  } else {
    waiter.ready.wait(lock, [&] { return waiter.done; });
  }
}

void ConnectionCore::read_until_answered(const Waiter& waiter) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The end marks every waiter done.
      if (waiter.done) return;
    }
    Incoming incoming = receive_one();
    if (incoming.ended) return;
    if (!incoming.event) continue;
    held_bytes_ += incoming.bytes;
    held_events_.push_back(std::move(*incoming.event));
    if (held_bytes_ > kMaxHeldEventBytes) {
      std::lock_guard lock(mutex_);
      end_locked();
      return;
    }
  }
}

}  // namespace kivo::xpc::detail
