/*
 * Implements the input feature by delegating to an owned InputSupervisor. On capture start and on
 * each maintenance tick it passes along the AgentState's graphics snapshot and a reference to its
 * input epoch. Session locking goes through an injected callback.
 */
#include "input/desktop_input.hpp"

#include <utility>

#include "runtime/agent_state.hpp"

namespace kivo::agent {

DesktopInput::DesktopInput(InputSupervisorPorts ports, std::function<Result<void>()> lock_session)
    : supervisor_(std::move(ports)), lock_session_(std::move(lock_session)) {}

Expected<void, protocol::AgentError> DesktopInput::enqueue(
    AgentState&, const protocol::AgentStamp& stamp, const protocol::InjectInput& command,
    const std::optional<protocol::CaptureGeometry>& geometry) {
  return supervisor_.enqueue(stamp, command, geometry);
}

bool DesktopInput::worker_running() const {
  return supervisor_.worker_running();
}

void DesktopInput::flush_queue(AgentState&) {
  supervisor_.flush_with_reset();
}

void DesktopInput::stop_worker(AgentState&) {
  supervisor_.stop_worker();
}

void DesktopInput::capture_started(AgentState& state) {
  supervisor_.capture_started(state.graphics_snapshot(), state.input_epoch);
}

InputWorkerReport DesktopInput::report() const {
  return supervisor_.report();
}

Result<void> DesktopInput::lock_screen() {
  // With no lock callback, the base class's NotImplemented "input" failure is returned.
  if (!lock_session_) return InputFeature::lock_screen();
  return lock_session_();
}

void DesktopInput::maintenance_tick(AgentState& state) {
  // The supervisor is told on each tick whether a capture pipeline exists and already has
  // geometry, because a worker is started only when it does.
  const bool capture_has_geometry =
      state.capture_pipeline != nullptr && state.capture_pipeline->geometry().has_value();
  supervisor_.maintenance_step(state.graphics_snapshot(), capture_has_geometry, state.input_epoch);
}

}  // namespace kivo::agent
