// FrameChannel: the service's end of one of the two stream sockets it hands
// the agent (media or bulk). A reader thread takes whole frames off the
// socket and hands each on: to a callback, or to a backlog that next()
// takes from; write() puts whole frames onto the socket.
//
// Threads: the reader ("kivo-standin-media-reader", "kivo-standin-bulk-reader")
// runs the hooks, one frame at a time in arrival order. next() and the
// winding down are for the owner's controlling thread; interrupt() and
// write() may come from any thread.
//
// Errors: the reader ends at the first fault, as the agent's own readers do:
// a failed read, a stream that ends inside a frame, a length out of range
// ("media socket: <what>"), or a frame that does not decode ("a media frame
// that does not decode: <why>"); the text goes to the fault hook. A clean
// end of the stream is no fault.
//
// Back-pressure: while 64 frames wait in the backlog the reader stops
// reading, which holds the agent back.
//
// Ownership: the channel owns the socket; stop() only shuts it down, so
// write() never meets a reused descriptor, and it closes with the channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kivo/core/channel.hpp"
#include "kivo/core/result.hpp"
#include "kivo/core/threads.hpp"
#include "kivo/core/unique_fd.hpp"
#include "kivo/protocol/frames.hpp"

namespace kivo::standin::detail {

inline constexpr std::size_t kFrameBacklog = 64;

template <class Frame>  // protocol::MediaFrame or protocol::BulkFrame
class FrameChannel {
 public:
  struct Hooks {
    // Every frame read, first.
    std::function<void(const Frame&)> check;
    // When set, frames go here instead of to the backlog.
    std::function<void(const Frame&)> deliver;
    // The fault that ended the reading.
    std::function<void(std::string)> fault;
  };

  // Starts reading `socket`; fails only when the thread does not start.
  static Result<std::unique_ptr<FrameChannel>> start(UniqueFd socket, Hooks hooks);
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;
  // stop()
  ~FrameChannel();

  // The oldest frame of the backlog, waiting up to `timeout` for one. Fails
  // with "the media socket has ended" once the reader has ended and the
  // backlog is empty, "interrupted" after interrupt(), or on time-out.
  Result<Frame> next(std::chrono::milliseconds timeout);
  // Writes the whole frame unless the socket stays full for `timeout`.
  Result<void> write(const Frame& frame, std::chrono::milliseconds timeout);

  // Ends every next() at once, now and later, once the backlog is empty;
  // the reader ends at the next frame it would keep there.
  void interrupt();
  // The owner is closing, so the socket's end is expected: what goes wrong
  // on it from now on is no fault, and interrupt().
  void wind_down();
  // Waits until the reader has ended (the agent closed its end), up to
  // `deadline`; true when it has.
  bool wait_ended(std::chrono::steady_clock::time_point deadline) const;
  // Shuts the socket down both ways and waits for the reader. Safe more
  // than once.
  void stop();

 private:
  FrameChannel(UniqueFd socket, Hooks hooks);
  void read_loop();

  UniqueFd socket_;
  Hooks hooks_;
  Channel<Frame> backlog_{kFrameBacklog, Overflow::kBlock};
  std::atomic<bool> winding_down_{false};
  std::atomic<bool> reader_ended_{false};
  std::mutex write_mutex_;  // one frame at a time on the socket
  OwnedThread reader_;
};

}  // namespace kivo::standin::detail
