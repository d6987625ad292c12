// ThumbnailQueue: the display thumbnail requests the dispatcher accepted and
// the failures waiting to be sent, between the dispatcher and the one
// thumbnail worker.
//
// At most 8 requests and 8 failures wait; a display with a request waiting
// or a capture in progress is busy, and a second request for it supersedes
// the waiting one or is refused as "thumbnail.display_busy". Every outcome
// goes to the service on the bulk socket, never as a reply; what the queue
// cannot hold is Congested for the dispatcher to answer.
//
// Thread-safe: one mutex, never held while capturing. The dispatcher calls
// queue_request and queue_failure with the agent's state lock held, so the
// queue's lock comes after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivo/core/clock.hpp"
#include "kivo/core/result.hpp"
#include "kivo/protocol/frames.hpp"

namespace kivo::thumbnails {

inline constexpr std::size_t kMaxQueuedRequests = 8;
inline constexpr std::size_t kMaxQueuedFailures = 8;
// A request or failure older than this when the worker reaches it is stale.
inline constexpr std::chrono::seconds kMaxThumbnailAge{10};

// Failure codes the service may receive.
inline constexpr std::string_view kSupersededCode = "thumbnail.superseded";
inline constexpr std::string_view kDisplayBusyCode = "thumbnail.display_busy";
inline constexpr std::string_view kQueueFullCode = "thumbnail.queue_full";
inline constexpr std::string_view kEmptyCode = "thumbnail.empty";
inline constexpr std::string_view kCaptureFailedCode = "thumbnail.capture_failed";

// (route id, connection generation) of every host route, in table order.
using HostRouteList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// What a request or failure was made under. An outcome is sent only while
// all of it still holds (is_current).
struct ThumbnailStamp {
  std::optional<HostRouteList> host_routes;  // absent: there was none
  Clock::time_point arrived{};
  std::uint64_t agent_generation = 0;
  std::uint64_t capture_epoch = 0;
  bool screen_access = false;
  friend bool operator==(const ThumbnailStamp&, const ThumbnailStamp&) = default;
};

// Whether an outcome made under `saved` may still be sent, `now` being the
// same facts as they are at `now.arrived`: the same host routes (none then,
// none now), generation, capture epoch and screen access, and at most 10 s
// old (exactly 10 s still passes).
bool is_current(const ThumbnailStamp& saved, const ThumbnailStamp& now);

struct ThumbnailRequest {
  ThumbnailStamp stamp;
  std::uint64_t request_id = 0;  // never 0
  std::uint32_t display_id = 0;  // never 0
  std::uint32_t index = 0;       // echoed back
};

// An outcome: the request's fields and the JPEG or the failure code.
struct ThumbnailResult {
  ThumbnailRequest request;
  std::variant<protocol::BulkFrame::ThumbnailImage, protocol::BulkFrame::ThumbnailFailure> outcome;

  static ThumbnailResult failure(ThumbnailRequest request, std::string_view code);
  // The DisplayThumbnail bulk frame that carries it.
  protocol::BulkFrame frame() const;
};

class ThumbnailQueue {
 public:
  explicit ThumbnailQueue(std::shared_ptr<const Clock> clock);

  // Accepts the request, answers it with a queued failure (superseding a
  // waiting request for the same display, busy display, full queue), or
  // Congested when that failure cannot be queued (nothing changes then).
  Result<void> queue_request(ThumbnailRequest request);
  // Queues a failure for `request`; Congested when 8 wait.
  Result<void> queue_failure(const ThumbnailRequest& request, std::string_view code);

  // The worker's next item: the oldest failure, else the oldest request
  // (whose display stays busy until finish). Waits up to `idle` for one to
  // arrive; nothing when none did or the queue was stopped.
  std::optional<std::variant<ThumbnailResult, ThumbnailRequest>> take(Clock::duration idle);
  // The worker is done with a request for `display_id`.
  void finish(std::uint32_t display_id);

  // Empties both queues and the busy set; nothing is delivered.
  void clear();
  // Ends every wait in take, now and later.
  void stop();

  std::size_t queued_requests() const;
  std::size_t queued_failures() const;

 private:
  bool push_failure_locked(ThumbnailResult result);

  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ThumbnailRequest> requests_;
  std::deque<ThumbnailResult> failures_;
  std::set<std::uint32_t> busy_displays_;
  bool stopped_ = false;
};

}  // namespace kivo::thumbnails
