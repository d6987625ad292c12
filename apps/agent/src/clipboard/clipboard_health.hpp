// ClipboardHealth: whether the desktop's pasteboard can be reached, for the
// status report, and the back-off that keeps a missing pasteboard from being
// asked again on every maintenance tick.
//
// A failure makes the state unavailable and postpones polling by the current
// back-off, which then doubles from 400 ms up to 5 s; a successful read makes
// the state ready and resets the back-off (not the failure count). The
// warning "clipboard capability unavailable" (target kivo_clipboard) is
// logged at most once per 30 s however often the pasteboard fails.
//
// Not thread-safe: owned by the clipboard feature, used under the AgentState
// lock. Time comes from the injected clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/clipboard_feature.hpp"
#include "kivo/core/clock.hpp"

namespace kivo::agent {

inline constexpr std::chrono::milliseconds kClipboardFirstBackoff{400};
inline constexpr std::chrono::milliseconds kClipboardMaxBackoff{5000};
inline constexpr std::chrono::seconds kClipboardWarningInterval{30};
// The "code" of the failure record.
inline constexpr std::int64_t kClipboardFailureCode = 5;

class ClipboardHealth {
 public:
  // The first failure warns: the next warning is due from construction on.
  explicit ClipboardHealth(std::shared_ptr<const Clock> clock);

  // Whether the back-off of the last failure has run out.
  bool may_poll() const;

  // The pasteboard answered.
  void record_success();

  // The pasteboard could not be reached by `operation` ("poll",
  // "remote_packet", ...); `detail` is the error's text.
  void record_failure(std::string_view operation, std::string detail);

  ClipboardHealthReport report() const { return report_; }
  std::chrono::milliseconds backoff() const { return backoff_; }

 private:
  std::shared_ptr<const Clock> clock_;
  ClipboardHealthReport report_;
  std::chrono::milliseconds backoff_ = kClipboardFirstBackoff;
  std::optional<Clock::time_point> next_poll_not_before_;
  Clock::time_point next_warning_not_before_;
};

}  // namespace kivo::agent
