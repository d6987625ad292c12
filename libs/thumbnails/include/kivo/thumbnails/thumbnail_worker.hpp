// ThumbnailWorker: the one consumer of the ThumbnailQueue. It takes failures
// before requests, checks that each is still current, captures without any
// lock held, checks again, and hands each outcome to its host for the bulk
// socket. Stale items produce nothing.
//
// step() is one pass, for tests; start() runs passes on the thread
// "kivo-agent-thumbnail-worker" until stop(). Log lines (target
// "kivo_agent"): TRACE "dropped stale display thumbnail request before
// capture" / "... after capture" (request_id, display_id); DEBUG "display
// thumbnail capture failed" (error, request_id, display_id); TRACE "dropped
// thumbnail response because bulk fd is unavailable"; WARN "failed to
// enqueue display thumbnail bulk frame" (error).
#pragma once

#include <atomic>
#include <memory>

#include "kivo/core/clock.hpp"
#include "kivo/core/threads.hpp"
#include "kivo/thumbnails/display_image_source.hpp"
#include "kivo/thumbnails/thumbnail_queue.hpp"

namespace kivo::thumbnails {

// How long an idle worker waits for work before it looks at its stop flag.
inline constexpr std::chrono::milliseconds kWorkerIdleWait{50};

// The agent's side of the worker: the facts an outcome must still match,
// and the bulk socket. Called from the worker thread.
class ThumbnailHost {
 public:
  virtual ~ThumbnailHost() = default;
  // The current facts, `arrived` being now.
  virtual ThumbnailStamp stamp_now() = 0;
  // Queues the frame on the bulk socket without waiting, to be written
  // within 2 s or dropped. false: there is no bulk socket.
  virtual Result<bool> send(const protocol::BulkFrame& frame) = 0;
};

class ThumbnailWorker {
 public:
  ThumbnailWorker(std::shared_ptr<ThumbnailQueue> queue, std::shared_ptr<DisplayImageSource> source,
                  std::shared_ptr<ThumbnailHost> host);
  ~ThumbnailWorker();
  ThumbnailWorker(const ThumbnailWorker&) = delete;
  ThumbnailWorker& operator=(const ThumbnailWorker&) = delete;

  // One pass: takes at most one item (waiting up to `idle` for it) and
  // finishes it. false when there was nothing to do.
  bool step(Clock::duration idle);

  Result<void> start();
  // Ends the thread after its current pass and joins it.
  void stop();

 private:
  void answer(const ThumbnailRequest& request);
  void deliver(const ThumbnailResult& result);

  std::shared_ptr<ThumbnailQueue> queue_;
  std::shared_ptr<DisplayImageSource> source_;
  std::shared_ptr<ThumbnailHost> host_;
  std::atomic<bool> stop_{false};
  OwnedThread thread_;
};

}  // namespace kivo::thumbnails
