/*
 * Keeps the clipboard's health record and two time gates based on the injected clock: one
 * postpones polls after a failure, the other limits how often the warning is logged.
 */
#include "clipboard/clipboard_health.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kivo/core/log.hpp"

namespace kivo::agent {

ClipboardHealth::ClipboardHealth(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), next_warning_not_before_(clock_->now()) {}

// With no failure since the last success there is no gate, so polling is allowed.
bool ClipboardHealth::may_poll() const {
  return !next_poll_not_before_ || clock_->now() >= *next_poll_not_before_;
}

void ClipboardHealth::record_success() {
  report_.state = protocol::CapabilityHealthState::kReady;
  report_.last_failure.reset();
  next_poll_not_before_.reset();
  backoff_ = kClipboardFirstBackoff;
}

void ClipboardHealth::record_failure(std::string_view operation, std::string detail) {
  const Clock::time_point now = clock_->now();
  report_.state = protocol::CapabilityHealthState::kUnavailable;
  // The count saturates at the maximum instead of wrapping to zero.
  if (report_.failure_count < std::numeric_limits<std::uint64_t>::max()) {
    report_.failure_count += 1;
  }
  // detail is copied into the record, not moved, because the warning below still logs it.
  report_.last_failure = protocol::CaptureErrorRecord{.domain = "clipboard",
                                                      .code = kClipboardFailureCode,
                                                      .detail = detail,
                                                      .observed_unix_ms = clock_->unix_ms()};
  // The wait applied now is the old back-off; only the next failure uses the doubled value.
  // Successive failures therefore wait 400, 800, 1600 and 3200 ms, then 5000 ms for every later
  // one.
  const std::chrono::milliseconds used = backoff_;
  next_poll_not_before_ = now + used;
  backoff_ = std::min(2 * backoff_, kClipboardMaxBackoff);
  if (now < next_warning_not_before_) return;
  KIVO_WARN("kivo_clipboard", "clipboard capability unavailable",
            log::field("operation", operation), log::field("detail", detail),
            log::field("failure_count", report_.failure_count),
            log::field("retry_after_ms", used.count()));
  next_warning_not_before_ = now + kClipboardWarningInterval;
}

}  // namespace kivo::agent
