// WriterThreads: the two threads of one stream's writers (video or audio):
// the epoch thread, which stamps what the pipeline encoded with the capture
// epoch the agent publishes, and the media thread, which numbers and writes
// it. Each body runs guarded: an exception that escapes it is logged as
// `failure_message`, noted for join(), and `on_failure` runs, which ends the
// other thread (by closing the channel between them).
//
// The stop flag belongs to the bodies; this only starts and joins.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "kivo/core/result.hpp"

namespace kivo::agent {

class WriterThreads {
 public:
  struct Bodies {
    std::string_view failure_message;  // "video writer failed"
    std::string_view epoch_thread;
    std::function<void()> epoch;
    std::string_view media_thread;
    std::function<void()> media;
    std::function<void()> on_failure;
  };

  WriterThreads() = default;
  // Joins.
  ~WriterThreads() { (void)join(); }
  WriterThreads(const WriterThreads&) = delete;
  WriterThreads& operator=(const WriterThreads&) = delete;

  // Starts both; when the second cannot start, the first is joined by
  // join() or the destructor (the caller stops it).
  Result<void> start(Bodies bodies);
  // Waits for both threads; false when one of them ended by an exception.
  bool join();

 private:
  std::shared_ptr<std::atomic<bool>> abnormal_ = std::make_shared<std::atomic<bool>>(false);
  std::thread epoch_;
  std::thread media_;
};

}  // namespace kivo::agent
