#include "graphics/graphics_supervisor.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kivo/core/log.hpp"

namespace kivo::agent {

using std::chrono::milliseconds;

// Everything the thread touches. The thread holds its own reference, so a
// thread left behind by a timed-out stop never outlives what it uses.
struct GraphicsSupervisor::Shared {
  Shared(std::unique_ptr<WindowServerProbe> p, std::shared_ptr<const Clock> c)
      : probe(std::move(p)), clock(std::move(c)) {}

  std::unique_ptr<WindowServerProbe> probe;
  std::shared_ptr<const Clock> clock;
  std::atomic<bool> stop{false};

  mutable std::mutex mutex;
  GraphicsSnapshot state;
  // Notified (under `mutex`) when `stop` is set: it ends a pause at once.
  std::condition_variable stopped;
};

namespace {

constexpr std::string_view kTarget = "kivo_agent";
constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kBackoffAfterLoss{200};
constexpr milliseconds kMaxBackoff{1000};
constexpr milliseconds kPauseAfterLoss{100};
constexpr milliseconds kWatchPeriod{250};
constexpr milliseconds kPollSlice{50};
constexpr std::chrono::seconds kProbeWarningInterval{30};

using Shared = GraphicsSupervisor::Shared;

void mark_not_ready(Shared& shared, const std::string& reason) {
  std::lock_guard lock(shared.mutex);
  shared.state.state = GraphicsState::kNotReady;
  ++shared.state.failure_count;
  shared.state.failure_text = reason;
}

void mark_lost(Shared& shared, const std::string& reason) {
  bool newly_lost = false;
  {
    std::lock_guard lock(shared.mutex);
    newly_lost = shared.state.state != GraphicsState::kLost;
    shared.state.state = GraphicsState::kLost;
    shared.state.failure_text = reason;
    if (newly_lost) {
      ++shared.state.loss_count;
      ++shared.state.failure_count;
    }
  }
  if (newly_lost) {
    KIVO_WARN(kTarget, "window server port lost", log::field("detail", reason));
  }
}

void mark_ready(Shared& shared) {
  bool newly_ready = false;
  {
    std::lock_guard lock(shared.mutex);
    newly_ready = shared.state.state != GraphicsState::kReady;
    shared.state.state = GraphicsState::kReady;
    shared.state.failure_text.reset();
  }
  if (newly_ready) KIVO_INFO(kTarget, "window server port ready");
}

class Supervision {
 public:
  explicit Supervision(Shared& shared) : shared_(shared) {}

  void run() {
    while (!stopping()) {
      if (Expected<void, std::string> opened = probe().open(); !opened) {
        probe_failed(opened.error(), /*warn=*/true);
        continue;
      }
      if (Expected<void, std::string> alive = probe().check_alive(); !alive) {
        probe().close();
        probe_failed(alive.error(), /*warn=*/false);
        continue;
      }
      mark_ready(shared_);
      ready_before_ = true;

      const std::optional<std::string> lost = watch();
      if (!lost) break;
      mark_lost(shared_, *lost);
      pause(kPauseAfterLoss);
      probe().close();
      backoff_ = kBackoffAfterLoss;
    }
    probe().close();
  }

 private:
  bool stopping() const { return shared_.stop.load(); }
  WindowServerProbe& probe() { return *shared_.probe; }
  const Clock& clock() const { return *shared_.clock; }

  // Waits `length`, or less when the supervisor stops.
  void pause(milliseconds length) {
    std::unique_lock lock(shared_.mutex);
    clock().wait_for(lock, shared_.stopped, length, [this] { return stopping(); });
  }

  // Returns when `fd` turns readable or hangs up, after `timeout` on the
  // clock, or soon after the supervisor stops. A negative `fd` is a pause.
  void wait_readable(int fd, milliseconds timeout) {
    if (fd < 0) return pause(timeout);
    const Clock::time_point deadline = clock().now() + timeout;
    while (!stopping()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock().now());
      if (left <= milliseconds::zero()) return;
      pollfd entry{fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kPollSlice).count()));
      if (ready > 0 || (ready < 0 && errno != EINTR)) return;
    }
  }

  void probe_failed(const std::string& reason, bool warn) {
    if (ready_before_) {
      mark_lost(shared_, reason);
    } else {
      mark_not_ready(shared_, reason);
      // Early in a session the server may stay away for long; say so twice
      // a minute, not at every probe.
      const Clock::time_point now = clock().now();
      if (warn && (!last_warning_ || now - *last_warning_ >= kProbeWarningInterval)) {
        KIVO_WARN(kTarget, "window server port probe returned NULL", log::field("error", reason));
        last_warning_ = now;
      }
    }
    pause(backoff_);
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  }

  // Watches the open connection; the reason it was lost, or none on stop.
  std::optional<std::string> watch() {
    while (!stopping()) {
      wait_readable(probe().watch_fd(), kWatchPeriod);
      if (stopping()) break;
      if (Expected<void, std::string> alive = probe().check_alive(); !alive) return alive.error();
    }
    return std::nullopt;
  }

  Shared& shared_;
  bool ready_before_ = false;
  milliseconds backoff_ = kFirstBackoff;
  std::optional<Clock::time_point> last_warning_;
};

}  // namespace

GraphicsSupervisor::GraphicsSupervisor(std::unique_ptr<WindowServerProbe> probe)
    : GraphicsSupervisor(std::move(probe), Options{}) {}

GraphicsSupervisor::GraphicsSupervisor(std::unique_ptr<WindowServerProbe> probe, Options options)
    : shared_(std::make_shared<Shared>(std::move(probe), options.clock)),
      options_(std::move(options)) {
  if (!options_.spawn) options_.spawn = OwnedThread::spawn;
}

GraphicsSupervisor::~GraphicsSupervisor() {
  stop();
}

void GraphicsSupervisor::start() {
  if (started_) return;
  started_ = true;
  // An exception ends the thread; stop() reports it, and the agent runs on
  // without supervision.
  Result<OwnedThread> thread =
      options_.spawn(kGraphicsSupervisorThread, [shared = shared_] { Supervision(*shared).run(); });
  if (!thread) {
    std::lock_guard lock(shared_->mutex);
    shared_->state.state = GraphicsState::kLost;
    ++shared_->state.failure_count;
    shared_->state.failure_text =
        "failed to start graphics supervisor: " + thread.error().display();
    return;
  }
  thread_ = std::move(*thread);
}

void GraphicsSupervisor::stop() {
  if (!thread_.running()) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop.store(true);
  }
  shared_->stopped.notify_all();
  // A teardown bound, in real time whatever clock paces the probing.
  switch (thread_.join_within(*Clock::system(), options_.stop_timeout)) {
    case OwnedThread::Ended::kJoined:
      break;
    case OwnedThread::Ended::kPanicked:
      KIVO_WARN(kTarget, "graphics supervisor thread panicked");
      break;
    case OwnedThread::Ended::kAbandoned:
      KIVO_WARN(kTarget, "graphics supervisor shutdown timeout; thread detached",
                log::field("timeout_ms", options_.stop_timeout.count()));
      break;
  }
}

GraphicsSnapshot GraphicsSupervisor::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

std::uint64_t GraphicsSupervisor::loss_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.loss_count;
}

}  // namespace kivo::agent
