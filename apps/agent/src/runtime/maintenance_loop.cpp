/*
 * Runs the periodic feature tick under the shared lock, then sends its documents after the lock is
 * dropped so a slow link cannot stall other lock holders.
 */
#include "runtime/maintenance_loop.hpp"

#include <mutex>
#include <vector>

#include "kivo/core/log.hpp"

namespace kivo::agent {

bool run_maintenance_tick(const MaintenanceLoopContext& context) {
  std::vector<StampedMessage> documents;
  {
    std::lock_guard lock(context.shared.mutex);
    documents = context.shared.state.features.maintenance_tick(context.shared.state);
  }
  for (const StampedMessage& document : documents) {
    auto sent = context.sender.send(std::nullopt, document.stamp, document.message);
    if (sent) continue;
    KIVO_WARN("kivo_agent", "failed to send maintenance event over XPC",
              log::field("error", sent.error()));
    // The first failed send ends the tick and the remaining documents are dropped; the quitting
    // flag chooses between the xpc_quit and xpc_terminated reasons.
    context.shutdown.post(
        ShutdownRequest::xpc_terminated(context.quitting.load(), "maintenance_send_failed"));
    return false;
  }
  return true;
}

void run_maintenance_loop(const MaintenanceLoopContext& context) {
  while (!context.stop.is_set()) {
    // Waiting first means the first tick comes one period after the loop starts, not at once.
    if (context.stop.wait_for(context.period)) return;
    if (!run_maintenance_tick(context)) return;
  }
}

}  // namespace kivo::agent
