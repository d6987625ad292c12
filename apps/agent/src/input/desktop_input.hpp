// DesktopInput: the input feature of a desktop whose events are posted by the
// input worker (InputSupervisor) and whose session lock is a call of its own.
#pragma once

#include <functional>

#include "input/input_feature.hpp"
#include "input/input_supervisor.hpp"

namespace kivo::agent {

class DesktopInput final : public InputFeature {
 public:
  // `lock_session` absent: locking is unbuilt.
  DesktopInput(InputSupervisorPorts ports, std::function<Result<void>()> lock_session);

  Expected<void, protocol::AgentError> enqueue(
      AgentState& state, const protocol::AgentStamp& stamp, const protocol::InjectInput& command,
      const std::optional<protocol::CaptureGeometry>& geometry) override;
  bool worker_running() const override;
  void flush_queue(AgentState& state) override;
  void stop_worker(AgentState& state) override;
  void capture_started(AgentState& state) override;
  InputWorkerReport report() const override;
  // Locks the session through the session manager; the remote side's key
  // chord would lock nothing on this desktop.
  Result<void> lock_screen() override;
  void maintenance_tick(AgentState& state) override;

 private:
  InputSupervisor supervisor_;
  std::function<Result<void>()> lock_session_;
};

}  // namespace kivo::agent
