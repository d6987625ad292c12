// LastFailure: the last failure of one capability or capture stage, as the
// status report carries it: each new failure replaces the one before, and
// any thread may read it at any time.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "kivo/protocol/capture_status.hpp"

namespace kivo::protocol {

class LastFailure {
 public:
  void record(CaptureErrorRecord record) {
    std::lock_guard guard(mutex_);
    record_ = std::move(record);
  }
  std::optional<CaptureErrorRecord> get() const {
    std::lock_guard guard(mutex_);
    return record_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<CaptureErrorRecord> record_;
};

}  // namespace kivo::protocol
