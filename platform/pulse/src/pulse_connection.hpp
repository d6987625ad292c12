// PulseConnection: one client connection to a PulseAudio server on a
// threaded main loop of its own, and the bounded waits every backend call
// makes on it.
//
// Threads: the loop thread (named at start) runs every libpulse callback
// with the loop lock held. Other threads touch the context or its streams
// only inside a Lock. wait() and await() are called inside a Lock and never
// on the loop thread; each ends at its deadline at the latest, so a server
// that stops answering makes a call fail, never hang.
//
// Errors are Io errors whose text starts "audio device unavailable: ".
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kivo/core/error.hpp"
#include "kivo/core/result.hpp"

namespace kivo::pulse {

// "audio device unavailable: <reason>".
KivoError device_unavailable(IoKind kind, std::string_view reason);

class PulseConnection {
 public:
  struct Options {
    // As for pa_context_connect; empty: libpulse's own lookup.
    std::string server;
    std::string client_name;
    // The loop thread's name (at most 15 bytes are kept).
    std::string thread_name;
    std::chrono::milliseconds timeout{2'000};
  };

  // Holds the loop lock.
  class Lock {
   public:
    explicit Lock(PulseConnection& connection) : loop_(connection.loop_) {
      pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // A point in time on the loop's clock after which waits give up.
  using Deadline = pa_usec_t;

  // Connects within options.timeout. Never autospawns a server.
  static Result<std::unique_ptr<PulseConnection>> connect(Options options);

  // Disconnects and joins the loop thread. Every stream of this connection
  // must be gone; must not run on the loop thread.
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  Deadline deadline() const;

  // Wakes a wait(); callbacks that change what a wait looks at call it.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Inside a Lock: returns once `done()` holds, or fails when the
  // connection breaks or the deadline passes. `what` names the step in the
  // error text.
  Result<void> wait(const std::function<bool()>& done, Deadline deadline, std::string_view what);

  // Inside a Lock: waits for `operation` to complete (and unrefs it); on
  // failure the operation is cancelled, so its callback never runs.
  Result<void> await(pa_operation* operation, Deadline deadline, std::string_view what);

  // The server's last error as text.
  std::string last_error() const;

 private:
  PulseConnection() = default;

  std::chrono::milliseconds timeout_{};
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool loop_running_ = false;
  bool connected_ = false;
};

}  // namespace kivo::pulse
