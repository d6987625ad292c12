/*
 * Implements thread naming, urgent scheduling and named-thread spawning. Names go through one
 * table from full name to a short OS name, checked at compile time to fit Linux's 15 bytes. Every
 * spawned body runs inside run_named, which names the thread and turns an escaping exception into
 * an ERROR log and a false result. OwnedThread shares an End record with its thread: the thread
 * sets finished and panicked under End's mutex and notifies, and the owner waits on that to join,
 * or, past a time limit, detach.
 */
#include "kivo/core/threads.hpp"

#include <pthread.h>
#include <sched.h>

#include <array>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "kivo/core/log.hpp"

namespace kivo {
namespace {

constexpr std::size_t kMaxOsNameLength = 15;

struct ThreadName {
  std::string_view full;
  std::string_view os;
};

// Every thread of the project whose full name Linux would cut.
constexpr std::array kThreadNames{
    // The agent.
    ThreadName{"kivo-agent-runtime", "kivo-runtime"},
    ThreadName{"kivo-agent-async", "kivo-async"},
    ThreadName{"kivo-agent-xpc-runtime", "kivo-xpc-rt"},
    ThreadName{"kivo-agent-clipboard-poll", "kivo-clip-poll"},
    ThreadName{"kivo-agent-bulk-writer", "kivo-bulk-write"},
    ThreadName{"kivo-agent-bulk-reader", "kivo-bulk-read"},
    ThreadName{"kivo-agent-media-playback", "kivo-media-play"},
    ThreadName{"kivo-audio-playback", "kivo-audio-play"},
    ThreadName{"kivo-agent-thumbnail-worker", "kivo-thumbnail"},
    ThreadName{"kivo-agent-graphics-supervisor", "kivo-gfx-watch"},
    ThreadName{"kivo-agent-video-epoch", "kivo-vid-epoch"},
    ThreadName{"kivo-agent-video-media", "kivo-vid-media"},
    ThreadName{"kivo-agent-audio-epoch", "kivo-aud-epoch"},
    ThreadName{"kivo-agent-audio-media", "kivo-aud-media"},
    ThreadName{"kivo-agent-window-capture-watch", "kivo-win-watch"},
    ThreadName{"kivo-agent-cursor", "kivo-cursor"},
    // The libraries.
    ThreadName{"kivo-capture-worker", "kivo-capture"},
    ThreadName{"kivo-capture-audio-encoder", "kivo-aud-encode"},
    ThreadName{"kivo-input-worker", "kivo-input"},
    ThreadName{"kivo-log-writer", "kivo-log-writer"},
    ThreadName{"kivo-xpc-read", "kivo-xpc-read"},
    ThreadName{"kivo-xpc-write", "kivo-xpc-write"},
    // The platform backends.
    ThreadName{"kivo-x11-screen-stream", "kivo-x11-screen"},
    ThreadName{"kivo-x11-shareable-content", "kivo-x11-list"},
    ThreadName{"kivo-x11-clipboard", "kivo-x11-clip"},
    // The stand-in service.
    ThreadName{"kivo-standin-media-reader", "standin-media"},
    ThreadName{"kivo-standin-bulk-reader", "standin-bulk"},
};

constexpr bool short_names_fit() {
  for (const ThreadName& name : kThreadNames) {
    if (name.os.size() > kMaxOsNameLength) return false;
  }
  return true;
}
// A short name that is too long stops the build instead of being cut or refused at run time.
static_assert(short_names_fit(), "a short thread name is longer than Linux keeps");

}  // namespace

std::string_view os_thread_name(std::string_view full_name) {
  for (const ThreadName& name : kThreadNames) {
    if (name.full == full_name) return name.os;
  }
  // A name outside the table is cut: "kivo-some-new-thread" becomes "kivo-some-new-t".
  return full_name.substr(0, kMaxOsNameLength);
}

void name_current_thread(std::string_view full_name) {
  // pthread_setname_np needs a NUL-terminated string, which a string_view need not end in.
  const std::string os_name(os_thread_name(full_name));
  // Naming is cosmetic; a failure leaves the inherited name.
  (void)::pthread_setname_np(::pthread_self(), os_name.c_str());
}

bool make_current_thread_urgent() {
  sched_param param{};
  param.sched_priority = 1;
  // 0 is the calling thread: Linux schedules threads, not processes.
  if (::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) return true;
  // Saved before the name lookup and the logging can overwrite errno.
  const int error = errno;
  std::array<char, 16> name{};
  (void)::pthread_getname_np(::pthread_self(), name.data(), name.size());
  KIVO_DEBUG("kivo_agent", "thread stays at ordinary priority", log::field("thread", name.data()),
             log::field("error", KivoError::io_errno(error).display()));
  return false;
}

void name_thread(std::thread& thread, std::string_view full_name) {
  const std::string os_name(os_thread_name(full_name));
  (void)::pthread_setname_np(thread.native_handle(), os_name.c_str());
}

namespace {

// Runs `body` on the calling thread as a named thread does; false when it
// threw.
bool run_named(const std::string& name, const std::function<void()>& body) {
  name_current_thread(name);
  try {
    // A thrown value that is not a std::exception is logged without an error field, having no text
    // to show.
    body();
    return true;
  } catch (const std::exception& error) {
    KIVO_ERROR("kivo_agent", "agent thread ended by an exception", log::field("thread", name),
               log::field("error", error.what()));
  } catch (...) {
    KIVO_ERROR("kivo_agent", "agent thread ended by an exception", log::field("thread", name));
  }
  return false;
}

}  // namespace

Result<std::thread> spawn_named_thread(std::string_view full_name, std::function<void()> body) {
  try {
    // The name is copied because full_name need not outlive this call; the returned std::thread
    // must still be joined or detached by its holder.
    return std::thread(
        [name = std::string(full_name), run = std::move(body)] { (void)run_named(name, run); });
  } catch (const std::system_error& error) {
    return fail(KivoError::io_errno(error.code().value()));
  }
}

Result<OwnedThread> OwnedThread::spawn(std::string_view full_name, std::function<void()> body) {
  OwnedThread owned;
  // Shared by the owner and the thread, so a detached thread can still set its flags after the
  // OwnedThread is gone.
  owned.end_ = std::make_shared<End>();
  auto thread = spawn_named_thread(
      full_name, [end = owned.end_, name = std::string(full_name), run = std::move(body)] {
        const bool returned = run_named(name, run);
        {
          std::lock_guard guard(end->mutex);
          end->finished = true;
          end->panicked = !returned;
        }
        end->changed.notify_all();
      });
  if (!thread) return fail(std::move(thread).error());
  owned.thread_ = std::move(*thread);
  return owned;
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  // The thread held now is joined without a limit before being replaced, so it is never dropped
  // while joinable.
  if (this != &other) {
    (void)join();
    thread_ = std::move(other.thread_);
    end_ = std::move(other.end_);
  }
  return *this;
}

OwnedThread::~OwnedThread() {
  (void)join();
}

bool OwnedThread::finished() const {
  // A default-constructed OwnedThread has no End and counts as finished.
  if (!end_) return true;
  std::lock_guard guard(end_->mutex);
  return end_->finished;
}

bool OwnedThread::wait_finished(const Clock& clock, Clock::duration limit) const {
  if (!end_) return true;
  std::unique_lock lock(end_->mutex);
  // True once the body has finished, false when the limit passes first; the predicate is what
  // decides, not the wakeup.
  return clock.wait_for(lock, end_->changed, limit, [this] { return end_->finished; });
}

OwnedThread::Ended OwnedThread::join_within(const Clock& clock, Clock::duration limit) {
  // Also the case after a detach or an earlier join, so join_within and join can be called again.
  if (!thread_.joinable()) return Ended::kJoined;
  if (!wait_finished(clock, limit)) {
    // Detaching leaves thread_ empty, so the destructor will not join it; end_ is still held, so
    // finished() keeps reporting on the body.
    thread_.detach();
    return Ended::kAbandoned;
  }
  return join();
}

OwnedThread::Ended OwnedThread::join() {
  if (!thread_.joinable()) return Ended::kJoined;
  thread_.join();
  // thread_ only comes from spawn, which also sets end_, and panicked was written before the
  // joined thread ended.
  std::lock_guard guard(end_->mutex);
  return end_->panicked ? Ended::kPanicked : Ended::kJoined;
}

}  // namespace kivo
