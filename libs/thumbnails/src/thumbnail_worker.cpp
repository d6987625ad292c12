/*
 * Takes items from a shared ThumbnailQueue and turns each one into a bulk frame sent through the
 * host. An item is either a failure that is already made, which is delivered only if its stamp is
 * still current, or a request. A request is checked for currency, captured and encoded, checked
 * again, and released with finish before its outcome is sent. start runs step in a loop on an
 * owned thread until stop sets the flag and stops the queue. The destructor calls stop, so the
 * thread is joined before the members it reads go away.
 */
#include "kivo/thumbnails/thumbnail_worker.hpp"

#include "kivo/core/log.hpp"
#include "kivo/thumbnails/thumbnail_image.hpp"

namespace kivo::thumbnails {

ThumbnailWorker::ThumbnailWorker(std::shared_ptr<ThumbnailQueue> queue,
                                 std::shared_ptr<DisplayImageSource> source,
                                 std::shared_ptr<ThumbnailHost> host)
    : queue_(std::move(queue)), source_(std::move(source)), host_(std::move(host)) {}

ThumbnailWorker::~ThumbnailWorker() {
  stop();
}

// Returns false only when take yields no item within `idle`. The thread's loop ignores the result,
// while callers such as tests use it to drain the queue.
bool ThumbnailWorker::step(Clock::duration idle) {
  auto item = queue_->take(idle);
  if (!item) return false;
  if (auto* failure = std::get_if<ThumbnailResult>(&*item)) {
    // A failure made under other routes, epochs or access means nothing now.
    if (is_current(failure->request.stamp, host_->stamp_now())) deliver(*failure);
    return true;
  }
  answer(std::get<ThumbnailRequest>(*item));
  return true;
}

void ThumbnailWorker::answer(const ThumbnailRequest& request) {
  // The check comes before capture so that a stale request costs no capture. finish still runs, so
  // the display is free for the next request.
  if (!is_current(request.stamp, host_->stamp_now())) {
    KIVO_TRACE("kivo_agent", "dropped stale display thumbnail request before capture",
               log::field("request_id", request.request_id),
               log::field("display_id", request.display_id));
    queue_->finish(request.display_id);
    return;
  }
  // Stays empty when the request turns stale during capture, and then nothing is sent for it.
  std::optional<ThumbnailResult> outcome;
  auto jpeg = capture_display_thumbnail(*source_, request.display_id, kThumbnailMaxWidth,
                                        kThumbnailMaxHeight);
  if (!jpeg) {
    KIVO_DEBUG("kivo_agent", "display thumbnail capture failed",
               log::field("error", jpeg.error().display()),
               log::field("request_id", request.request_id),
               log::field("display_id", request.display_id));
    outcome = ThumbnailResult::failure(request, kCaptureFailedCode);
  } else if (jpeg->empty()) {
    outcome = ThumbnailResult::failure(request, kEmptyCode);
  } else if (is_current(request.stamp, host_->stamp_now())) {
    outcome = ThumbnailResult{request, protocol::BulkFrame::ThumbnailImage{std::move(*jpeg)}};
  } else {
    KIVO_TRACE("kivo_agent", "dropped stale display thumbnail request after capture",
               log::field("request_id", request.request_id),
               log::field("display_id", request.display_id));
  }
  // Runs on every path after capture and before deliver, so the display is released even when
  // nothing is sent or sending fails.
  queue_->finish(request.display_id);
  if (outcome) deliver(*outcome);
}

void ThumbnailWorker::deliver(const ThumbnailResult& result) {
  auto sent = host_->send(result.frame());
  // An error means the frame could not be queued, and false means there was no bulk fd to send on.
  // Neither case is retried.
  if (!sent) {
    KIVO_WARN("kivo_agent", "failed to enqueue display thumbnail bulk frame",
              log::field("error", sent.error().display()));
  } else if (!*sent) {
    KIVO_TRACE("kivo_agent", "dropped thumbnail response because bulk fd is unavailable");
  }
}

Result<void> ThumbnailWorker::start() {
  if (thread_.running()) return {};
  // Cleared before the thread spawns, so a start that follows a stop does not end the new loop at
  // once.
  stop_.store(false);
  auto thread = OwnedThread::spawn("kivo-agent-thumbnail-worker", [this] {
    while (!stop_.load()) step(kWorkerIdleWait);
  });
  if (!thread) return fail(thread.error());
  thread_ = std::move(*thread);
  return {};
}

void ThumbnailWorker::stop() {
  // The flag is set before the queue is stopped, so a take woken by queue stop returns and the
  // loop then sees the flag.
  stop_.store(true);
  queue_->stop();
  (void)thread_.join();
}

}  // namespace kivo::thumbnails
