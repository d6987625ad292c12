// The threads of the process: every one is started through here, carries a
// name, and reports its end.
//
// Names. Logs carry a thread's full name ("kivo-agent-bulk-writer"); Linux
// keeps at most 15 bytes of a thread's name, so the operating system gets a
// short name from the one table of every thread of the project
// (threads.cpp).
//
// Ending. A body that throws ends its thread, not the process: the exception
// is logged ERROR "agent thread ended by an exception" (target "kivo_agent":
// every thread is the agent's; fields `thread` and `error`) and the thread
// counts as panicked. An OwnedThread can
// be waited for with a time limit and left behind when it does not end in
// time; what its body uses it must then hold by shared ownership.
//
// Urgent threads. A few threads answer the service at once and do little
// each time: the agent's end of the service link, its command loop and the
// input worker. On a machine that the encoder and the desktop's own programs
// keep busy, an ordinary thread that wakes can wait out another's whole time
// slice, several milliseconds, before it runs. make_current_thread_urgent
// asks for the lowest real-time priority (round robin, priority 1), which
// runs a woken thread at once, ahead of every ordinary one. The threads it
// starts begin ordinary (SCHED_RESET_ON_FORK), so the encoder that the
// command loop starts does not inherit it. Only a process allowed real-time
// scheduling gets it (root, or an RLIMIT_RTPRIO above 0); otherwise the
// thread stays as it was, which is no fault: DEBUG "thread stays at ordinary
// priority" (target "kivo_agent", fields `thread` and `error`).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "kivo/core/clock.hpp"
#include "kivo/core/result.hpp"

namespace kivo {

// The name the operating system shows for the thread of this full name: the
// table's short name, or the first 15 bytes of a name the table lacks.
std::string_view os_thread_name(std::string_view full_name);

// Names the calling thread by the short form of `full_name`.
void name_current_thread(std::string_view full_name);
// Names `thread` from outside: named before the call returns.
void name_thread(std::thread& thread, std::string_view full_name);

// Asks that the calling thread run as soon as it wakes; see Urgent threads.
// True when granted.
bool make_current_thread_urgent();

// Starts a thread that names itself and runs `body`; see Ending. Failing to
// start is an I/O error.
Result<std::thread> spawn_named_thread(std::string_view full_name, std::function<void()> body);

class OwnedThread {
 public:
  enum class Ended : std::uint8_t {
    kJoined,     // the body returned and the thread is joined
    kPanicked,   // the body threw; the thread is joined
    kAbandoned,  // the body did not return in time; the thread runs on, detached
  };

  OwnedThread() = default;
  // Starts `body` on a thread named `full_name`.
  static Result<OwnedThread> spawn(std::string_view full_name, std::function<void()> body);

  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  // Joins a thread still held: an owner that needs a bound calls
  // join_within first.
  ~OwnedThread();

  bool running() const { return thread_.joinable(); }
  // The body has returned (or thrown).
  bool finished() const;
  // Waits until the body has returned, up to `limit` on `clock`.
  bool wait_finished(const Clock& clock, Clock::duration limit) const;

  // Waits up to `limit` for the body, then joins the thread, or detaches it
  // when the body has not returned by then. A thread no longer held counts
  // as joined.
  Ended join_within(const Clock& clock, Clock::duration limit);
  // Joins without a limit.
  Ended join();

 private:
  struct End {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool panicked = false;
  };

  std::thread thread_;
  std::shared_ptr<End> end_;
};

}  // namespace kivo
