/*
 * Copies every capture counter into a diagnostics record, together with the last source error.
 */
#include "kivo/capture/capture_counters.hpp"

namespace kivo::capture {

// Each counter is loaded separately, so values read while the stream is running may come from
// slightly different moments rather than from one consistent snapshot.
void CaptureCounters::fill(protocol::CaptureDiagnostics& d) const {
  d.source_callbacks = source_callbacks.load();
  d.source_usable_frames = source_usable_frames.load();
  d.source_status_complete = source_status_complete.load();
  d.source_status_started = source_status_started.load();
  d.source_status_idle = source_status_idle.load();
  d.source_status_blank = source_status_blank.load();
  d.source_status_suspended = source_status_suspended.load();
  d.source_status_stopped = source_status_stopped.load();
  d.source_status_missing = source_status_missing.load();
  d.source_null_image_buffers = source_null_image_buffers.load();
  d.raw_queue_overflows = raw_queue_overflows.load();
  d.last_source_error = last_source_error.get();
}

}  // namespace kivo::capture
