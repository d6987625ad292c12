// CaptureCounters: the screen source's share of a capture pipeline's
// diagnostics, the counters of the samples the stream delivered and the
// last error it stopped with. The encoder keeps its own share
// (in the video module). They live as long as the pipeline and are shared
// by reference with the stream callbacks and the worker. Safe for concurrent
// use: the counters are sequentially consistent atomics and the error record
// has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "kivo/protocol/capture_status.hpp"
#include "kivo/protocol/last_failure.hpp"

namespace kivo::capture {

class CaptureCounters {
 public:
  using Counter = std::atomic<std::uint64_t>;

  Counter source_callbacks{0};
  Counter source_usable_frames{0};
  Counter source_status_complete{0};
  Counter source_status_started{0};
  Counter source_status_idle{0};
  Counter source_status_blank{0};
  Counter source_status_suspended{0};
  Counter source_status_stopped{0};
  Counter source_status_missing{0};
  Counter source_null_image_buffers{0};
  Counter raw_queue_overflows{0};

  protocol::LastFailure last_source_error;

  // The counters and the error record into `diagnostics`; every other
  // member of it is left as it was.
  void fill(protocol::CaptureDiagnostics& diagnostics) const;
};

}  // namespace kivo::capture
