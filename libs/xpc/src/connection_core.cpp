#include "connection_core.hpp"

#include <sys/socket.h>

#include <utility>

#include "kivo/core/threads.hpp"

namespace kivo::xpc::detail {

void ConnectionCore::set_event_handler(EventHandler handler) {
  std::lock_guard lock(mutex_);
  if (!resumed_) handler_ = std::move(handler);
}

void ConnectionCore::resume(const std::shared_ptr<ConnectionCore>& self, ReaderPriority reader) {
  std::lock_guard threads(threads_mutex_);
  EventHandler handler;
  bool start_writer = false;
  {
    std::lock_guard lock(mutex_);
    if (resumed_) return;
    resumed_ = true;
    // The reader runs even on an ended connection: it delivers the end.
    reader_running_ = true;
    start_writer = writer_running_ = !ended_;
    handler = std::move(handler_);
  }
  reader_ = std::thread([self, handler = std::move(handler), reader]() mutable {
    name_current_thread("kivo-xpc-read");
    if (reader == ReaderPriority::kUrgent) (void)make_current_thread_urgent();
    self->read_loop(std::move(handler));
  });
  if (start_writer) {
    writer_ = std::thread([self] {
      name_current_thread("kivo-xpc-write");
      self->write_loop();
    });
  }
}

void ConnectionCore::end_locked() {
  if (ended_) return;
  ended_ = true;
  // The descriptor itself stays open until both threads are done with it.
  if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
  outgoing_.clear();
  outgoing_bytes_ = 0;
  for (auto& [id, waiter] : waiters_) {
    waiter->done = true;
    waiter->ready.notify_all();
  }
  waiters_.clear();
  writer_wake_.notify_all();
}

void ConnectionCore::cancel() {
  std::unique_lock lock(mutex_);
  end_locked();
  // The reader finishes the handler's current call and delivers the end;
  // when the caller is that handler, the end follows once it returns.
  const bool from_handler = on_reader_thread();
  threads_done_.wait(lock, [&] { return !writer_running_ && (from_handler || !reader_running_); });
  // A sender may still be inside a direct write; the socket is shut down, so
  // it returns at once.
  write_idle_.wait(lock, [&] { return !writing_; });
  // The reader no longer touches the socket once the connection has ended.
  socket_.reset();
}

void ConnectionCore::release() {
  cancel();
  {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
  }
  // Both threads are past their loops by now, so the joins are quick.
  std::lock_guard threads(threads_mutex_);
  if (writer_.joinable()) writer_.join();
  if (!reader_.joinable()) return;
  if (on_reader_thread()) {
    // The handler is dropping the connection: the reader thread ends by
    // itself once the handler returns, and keeps the core alive until then.
    reader_.detach();
  } else {
    reader_.join();
  }
}

bool ConnectionCore::is_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace kivo::xpc::detail
