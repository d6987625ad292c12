/*
 * Passes display thumbnail work between the dispatcher and the worker under one mutex.
 * queue_request either appends a request, supersedes a waiting one for the same display, or
 * refuses it. Refusals become failures in the failures queue. take hands out failures before
 * requests. busy_displays_ holds each display with a request waiting or taken but not yet
 * finished, so the worker must call finish after handling each request it takes.
 */
#include "kivo/thumbnails/thumbnail_queue.hpp"

#include <algorithm>

namespace kivo::thumbnails {

bool is_current(const ThumbnailStamp& saved, const ThumbnailStamp& now) {
  // The age check uses <=, so exactly 10 s passes. Optional host routes compare equal only if both
  // are absent or both hold equal lists.
  return saved.host_routes == now.host_routes && now.arrived - saved.arrived <= kMaxThumbnailAge &&
         saved.agent_generation == now.agent_generation &&
         saved.capture_epoch == now.capture_epoch && saved.screen_access == now.screen_access;
}

ThumbnailResult ThumbnailResult::failure(ThumbnailRequest request, std::string_view code) {
  return ThumbnailResult{std::move(request),
                         protocol::BulkFrame::ThumbnailFailure{std::string(code)}};
}

protocol::BulkFrame ThumbnailResult::frame() const {
  protocol::BulkFrame::DisplayThumbnail thumbnail{
      .request_id = request.request_id,
      .display_id = request.display_id,
      .index = request.index,
      .result = std::visit(
          [](const auto& value) {
            // Whichever alternative outcome holds is copied into the frame's result variant.
            return std::variant<protocol::BulkFrame::ThumbnailImage,
                                protocol::BulkFrame::ThumbnailFailure>(value);
          },
          outcome)};
  return protocol::BulkFrame{std::move(thumbnail)};
}

ThumbnailQueue::ThumbnailQueue(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

// The caller must hold mutex_. A full queue returns false with nothing added, so callers can
// answer Congested without having changed anything.
bool ThumbnailQueue::push_failure_locked(ThumbnailResult result) {
  if (failures_.size() >= kMaxQueuedFailures) return false;
  failures_.push_back(std::move(result));
  changed_.notify_all();
  return true;
}

Result<void> ThumbnailQueue::queue_request(ThumbnailRequest request) {
  std::lock_guard lock(mutex_);
  const auto waiting = std::find_if(
      requests_.begin(), requests_.end(),
      [&](const ThumbnailRequest& queued) { return queued.display_id == request.display_id; });
  // Example: request A for display 3 waits and B arrives. A is answered "superseded", removed, and
  // B joins the back. If the failures queue is full, A stays and B gets Congested.
  if (waiting != requests_.end()) {
    // The newer request takes the older one's turn at the back; the display
    // stays busy.
    if (!push_failure_locked(ThumbnailResult::failure(*waiting, kSupersededCode))) {
      return fail(KivoError::congested());
    }
    requests_.erase(waiting);
    requests_.push_back(std::move(request));
    changed_.notify_all();
    return {};
  }
  std::string_view refusal;
  // Busy with no waiting request means the worker is capturing that display. Busy is tested before
  // fullness, so such a request gets display_busy even when the queue is full.
  if (busy_displays_.contains(request.display_id)) {
    refusal = kDisplayBusyCode;
  } else if (requests_.size() >= kMaxQueuedRequests) {
    refusal = kQueueFullCode;
  } else {
    busy_displays_.insert(request.display_id);
    requests_.push_back(std::move(request));
    changed_.notify_all();
    return {};
  }
  if (!push_failure_locked(ThumbnailResult::failure(std::move(request), refusal))) {
    return fail(KivoError::congested());
  }
  return {};
}

Result<void> ThumbnailQueue::queue_failure(const ThumbnailRequest& request, std::string_view code) {
  std::lock_guard lock(mutex_);
  if (!push_failure_locked(ThumbnailResult::failure(request, code))) {
    return fail(KivoError::congested());
  }
  return {};
}

std::optional<std::variant<ThumbnailResult, ThumbnailRequest>> ThumbnailQueue::take(
    Clock::duration idle) {
  std::unique_lock lock(mutex_);
  // The wait can end with nothing queued when idle runs out; taken then stays empty. Once stopped,
  // nothing is handed out even if items wait.
  clock_->wait_for(lock, changed_, idle,
                   [&] { return stopped_ || !failures_.empty() || !requests_.empty(); });
  // Built in place: gcc 12 at -O3 takes a moved-from optional inside the
  // stamp for uninitialised when a local is moved into the variant.
  std::optional<std::variant<ThumbnailResult, ThumbnailRequest>> taken;
  if (stopped_) return taken;
  if (!failures_.empty()) {
    taken.emplace(std::in_place_type<ThumbnailResult>, std::move(failures_.front()));
    failures_.pop_front();
  } else if (!requests_.empty()) {
    // The display stays in busy_displays_ after its request is taken, until finish.
    taken.emplace(std::in_place_type<ThumbnailRequest>, std::move(requests_.front()));
    requests_.pop_front();
  }
  return taken;
}

void ThumbnailQueue::finish(std::uint32_t display_id) {
  std::lock_guard lock(mutex_);
  // A newer request for the display, queued while this one was captured,
  // keeps it busy.
  const bool still_waiting =
      std::any_of(requests_.begin(), requests_.end(),
                  [&](const ThumbnailRequest& queued) { return queued.display_id == display_id; });
  // Example: while display 3 is captured, request B for it is queued. finish(3) leaves 3 busy
  // until B is itself finished.
  if (!still_waiting) busy_displays_.erase(display_id);
}

void ThumbnailQueue::clear() {
  std::lock_guard lock(mutex_);
  // stopped_ is left as it is, so a stopped queue stays stopped after clear.
  requests_.clear();
  failures_.clear();
  busy_displays_.clear();
}

void ThumbnailQueue::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

std::size_t ThumbnailQueue::queued_requests() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t ThumbnailQueue::queued_failures() const {
  std::lock_guard lock(mutex_);
  return failures_.size();
}

}  // namespace kivo::thumbnails
