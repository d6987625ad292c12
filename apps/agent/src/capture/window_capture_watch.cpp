/*
 * Runs one watcher thread per window capture. While the pipeline's running flag stays set, the
 * thread sleeps in 100 ms steps; once the flag clears it sends a single closed-window failure,
 * unless the watch was disarmed, and exits. The thread shares the stop flag, its mutex and
 * condition variable, and the armed flag with the watch through shared pointers, so they outlive
 * the watch object.
 */
#include "capture/window_capture_watch.hpp"

#include <chrono>
#include <utility>

#include "kivo/core/log.hpp"

namespace kivo::agent {
namespace {

constexpr std::string_view kThreadName = "kivo-agent-window-capture-watch";
constexpr std::chrono::milliseconds kLookInterval{100};

}  // namespace

Result<std::unique_ptr<WindowCaptureWatch>> WindowCaptureWatch::start(Inputs inputs) {
  std::unique_ptr<WindowCaptureWatch> watch(new WindowCaptureWatch());
  auto thread = OwnedThread::spawn(
      kThreadName, [inputs = std::move(inputs), armed = watch->armed_, shared = watch->shared_] {
        std::unique_lock lock(shared->mutex);
        while (!shared->stop) {
          if (inputs.running->load()) {
            inputs.clock->wait_for(lock, shared->stop_requested, kLookInterval,
                                   [&] { return shared->stop; });
            continue;
          }
          lock.unlock();
          if (armed->load()) {
            auto sent = inputs.sender->send(std::nullopt, inputs.stamp,
                                            protocol::agent_msg::WindowCaptureFailed{"closed"});
            if (!sent) {
              KIVO_WARN("kivo_agent", "failed to report closed window capture",
                        log::field("error", sent.error()));
            }
          }
          return;
        }
      });
  if (!thread) return fail(thread.error());
  watch->thread_ = std::move(*thread);
  return watch;
}

WindowCaptureWatch::~WindowCaptureWatch() {
  {
    std::lock_guard lock(shared_->mutex);
    // Setting stop under the mutex means the thread's wait cannot miss the notify. A stop ends the
    // loop without any report.
    shared_->stop = true;
  }
  shared_->stop_requested.notify_all();
}

}  // namespace kivo::agent
