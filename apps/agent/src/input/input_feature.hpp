// InputFeature: remote input on this desktop. The dispatcher runs its checks
// (permission, pipeline, input epoch, graphics, geometry epoch) and then
// hands an event here; the maintenance tick supervises the worker that posts
// the events.
//
// Every method runs with the AgentState lock held. The base class is the
// unbuilt feature: events are refused NotImplemented "input", no worker runs,
// nothing is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kivo/core/result.hpp"
#include "kivo/protocol/agent_error.hpp"
#include "kivo/protocol/capture_geometry.hpp"
#include "kivo/protocol/capture_status.hpp"
#include "kivo/protocol/service_message.hpp"
#include "kivo/protocol/stamp.hpp"

namespace kivo::agent {

struct AgentState;

// The input worker's figures for the status report.
struct InputWorkerReport {
  bool worker_running = false;  // a worker thread exists and has not finished
  std::uint64_t worker_generation = 0;
  std::uint64_t restart_count = 0;
  std::uint64_t failure_count = 0;
  std::uint64_t post_attempts = 0;
  std::optional<protocol::CaptureErrorRecord> last_failure;
  // The failure of the last worker exit, when that exit belongs to the
  // current worker generation.
  std::optional<protocol::CaptureErrorRecord> current_generation_exit_failure;
};

class InputFeature {
 public:
  virtual ~InputFeature() = default;

  // Queues an event that passed the dispatcher's checks, with the pipeline's
  // current geometry: for a positioned mouse event it is present and of the
  // command's geometry epoch.
  virtual Expected<void, protocol::AgentError> enqueue(
      AgentState&, const protocol::AgentStamp&, const protocol::InjectInput&,
      const std::optional<protocol::CaptureGeometry>&) {
    return fail(protocol::agent_error_from(KivoError::not_implemented("input")));
  }
  virtual bool worker_running() const { return false; }
  // Empties the queue and releases held keys and buttons.
  virtual void flush_queue(AgentState&) {}
  virtual void stop_worker(AgentState&) {}
  // A capture was installed: an earlier worker failure no longer counts
  // against it, and a worker starts now if it can.
  virtual void capture_started(AgentState&) {}
  virtual InputWorkerReport report() const { return {}; }
  // Locks the user's session.
  virtual Result<void> lock_screen() { return fail(KivoError::not_implemented("input")); }
  // One maintenance tick: the worker's supervision.
  virtual void maintenance_tick(AgentState&) {}
};

}  // namespace kivo::agent
