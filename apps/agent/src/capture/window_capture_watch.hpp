// WindowCaptureWatch: tells the service when a window capture ended by itself
// (the window closed or stopped delivering frames), with one
// "window_capture_failed" event, reason "closed", stamped with the capture's
// agent generation and capture epoch.
//
// Thread "kivo-agent-window-capture-watch" looks at the pipeline's running
// flag every 100 ms. The watch is armed from the start, before its thread
// runs, so a window that closes in between is still reported. A stop made
// through the agent disarms it first: that end is not reported.
//
// A failed send is logged WARN "failed to report closed window capture" with
// `error`. Destroying the watch ends and joins its thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "kivo/core/clock.hpp"
#include "kivo/core/result.hpp"
#include "kivo/core/threads.hpp"
#include "kivo/protocol/stamp.hpp"
#include "runtime/document_sender.hpp"

namespace kivo::agent {

class WindowCaptureWatch {
 public:
  struct Inputs {
    std::shared_ptr<const std::atomic<bool>> running;
    protocol::AgentStamp stamp;
    std::shared_ptr<DocumentSender> sender;
    std::shared_ptr<const Clock> clock;
  };

  static Result<std::unique_ptr<WindowCaptureWatch>> start(Inputs inputs);
  ~WindowCaptureWatch();
  WindowCaptureWatch(const WindowCaptureWatch&) = delete;
  WindowCaptureWatch& operator=(const WindowCaptureWatch&) = delete;

  // The capture ends through the agent: nothing is reported.
  void disarm() { armed_->store(false); }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable stop_requested;
    bool stop = false;
  };
  WindowCaptureWatch() = default;

  std::shared_ptr<std::atomic<bool>> armed_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  OwnedThread thread_;
};

}  // namespace kivo::agent
