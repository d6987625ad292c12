// The shared state of one connection and its two threads. The threads keep
// the core alive while they run; the Connection handle owns the threads.
//
// Its definitions are spread over three files, one job each:
//   connection_core.cpp   starting, ending and letting go of the connection;
//   connection_read.cpp   the read half: the reader thread takes messages off
//                         the socket, hands events to the handler and replies
//                         to the send_with_reply() waiting for them;
//   connection_write.cpp  the write half: the outgoing queue, the direct
//                         write on the sender's thread, the writer thread and
//                         flush().
// One mutex guards the state of both halves: the end of the connection is a
// change of both, and a waiter for a reply is registered by the write half
// before its question can reach the socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kivo/xpc/connection.hpp"

namespace kivo::xpc::detail {

class ConnectionCore {
 public:
  explicit ConnectionCore(UniqueFd socket) : socket_(std::move(socket)) {}
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // See Connection.
  void set_event_handler(EventHandler handler);
  void resume(const std::shared_ptr<ConnectionCore>& self, ReaderPriority reader);
  Result<void> send(std::uint64_t reply_to, Message message);
  Result<Reply> send_with_reply(Message message);
  bool flush(std::chrono::milliseconds timeout);
  // Ends the connection and waits until the handler has had its last event,
  // unless the caller is the handler itself.
  void cancel();
  // cancel(), then joins the threads (or lets the reader finish on its own
  // when it is the caller).
  void release();
  bool is_ended() const;

 private:
  // ---- Both halves (connection_core.cpp)
  // Marks the end, shuts the socket down (which wakes a reader in recvmsg and
  // a writer in sendmsg), drops the outgoing queue and wakes every waiter.
  void end_locked();

  mutable std::mutex mutex_;
  // Closed by cancel() once neither thread nor a direct write uses it.
  UniqueFd socket_;
  bool resumed_ = false;
  bool ended_ = false;
  // Set while the thread runs its loop; cleared (and threads_done_ told)
  // once it is past it, the reader after the last event.
  bool reader_running_ = false;
  bool writer_running_ = false;
  std::condition_variable threads_done_;
  std::mutex threads_mutex_;  // starting and joining; taken before mutex_
  std::thread reader_;
  std::thread writer_;

  // ---- The read half (connection_read.cpp)
  struct Waiter {
    bool done = false;
    std::optional<Message> reply;
    std::condition_variable ready;
  };
  // One message taken off the socket: an event for the handler, a reply
  // already handed to its waiter (no event), or the end of the connection.
  struct Incoming {
    std::optional<WireMessage> event;
    std::size_t bytes = 0;
    bool ended = false;
  };

  // The reader thread's body. The handler is moved in at resume(), so that
  // a handler holding a Sender does not keep the core alive through the
  // core itself.
  void read_loop(EventHandler handler);
  // The next message for the handler: first those held back while it waited
  // in send_with_reply, then fresh ones; nothing once the connection ended.
  std::optional<WireMessage> next_event();
  Incoming receive_one();
  // The calling thread is the reader, so inside the handler.
  bool on_reader_thread() const;
  // Waits for the answer of `waiter`. From inside the handler nobody else
  // reads the socket, so the handler's own thread reads until it comes.
  void await_reply_locked(std::unique_lock<std::mutex>& lock, Waiter& waiter);
  void read_until_answered(const Waiter& waiter);

  // Only until resume(), which hands it to the reader thread.
  EventHandler handler_;
  // Questions sent by send_with_reply, by message id, until answered.
  std::map<std::uint64_t, Waiter*> waiters_;
  // Events that came while the handler waited in send_with_reply; they go to
  // the handler, in order, once it returns. The reader thread's own.
  std::deque<WireMessage> held_events_;
  std::size_t held_bytes_ = 0;

  // ---- The write half (connection_write.cpp)
  struct Outgoing {
    EncodedMessage encoded;
    Message owner;         // keeps the encoded descriptors open until written
    std::size_t sent = 0;  // bytes already on the socket (descriptors too, when > 0)
  };

  // Queues an encoded message under the next id, registering `waiter` for
  // its answer; 0 when the connection has ended (now or before) and nothing
  // was queued.
  std::uint64_t queue_locked(Outgoing item, Waiter* waiter);
  // Gets what was just queued moving: when it is the only message and no
  // write is under way, writes what the socket takes at once on the caller's
  // thread; whatever is left goes to the writer. Never waits for the socket.
  void flush_locked(std::unique_lock<std::mutex>& lock);
  // The writer thread's body: finishes what the socket did not take at once.
  void write_loop();

  std::uint64_t next_id_ = 1;
  std::deque<Outgoing> outgoing_;
  std::size_t outgoing_bytes_ = 0;
  std::condition_variable writer_wake_;
  bool writing_ = false;  // a thread is writing to the socket
  std::condition_variable write_idle_;
};

}  // namespace kivo::xpc::detail
