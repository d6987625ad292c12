// ClipboardFeature: the clipboard synchronised with each peer, reached from
// "clipboard_command", the bulk reader's clipboard packets, the maintenance
// tick's poll, the receipts of its outbound packets and the route clean-up.
//
// Every method runs with the AgentState lock held. The base class is the
// unbuilt feature: NotImplemented "clipboard", health unknown, nothing held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/core/result.hpp"
#include "kivo/protocol/agent_message.hpp"
#include "kivo/protocol/capture_status.hpp"
#include "kivo/protocol/frames.hpp"
#include "kivo/protocol/service_message.hpp"
#include "routes/routes.hpp"
#include "runtime/agent_documents.hpp"

namespace kivo::agent {

struct AgentState;

// The clipboard's health for the status report; unknown until it has run.
struct ClipboardHealthReport {
  protocol::CapabilityHealthState state = protocol::CapabilityHealthState::kUnknown;
  std::uint64_t failure_count = 0;
  std::optional<protocol::CaptureErrorRecord> last_failure;
};

class ClipboardFeature {
 public:
  virtual ~ClipboardFeature() = default;

  // After the route and lease checks.
  virtual Result<protocol::AgentMessage> command(AgentState&, std::uint64_t /*route_id*/,
                                                 const ClipboardRouteView&,
                                                 const protocol::ClipboardCommandWire&) {
    return unbuilt();
  }
  // A clipboard packet from the bulk socket, after the route checks.
  virtual Result<AgentMessages> receive_packet(AgentState&, std::uint64_t /*route_id*/,
                                               const ClipboardRouteView&, protocol::Bytes) {
    return unbuilt();
  }
  virtual ClipboardHealthReport health() const { return {}; }
  // One maintenance tick: the poll of every route.
  virtual std::vector<StampedMessage> maintenance_tick(AgentState&) { return {}; }
  // Settles the outbound entry recorded under the receipt's packet id;
  // false when there is none.
  virtual bool settle_receipt(const protocol::OutboundReceipt&) { return false; }

  // The file clipboard's pasteboard work: a failure goes to the same
  // health record as the clipboard's own ("file_url_write",
  // "file_url_query"), and the agent's own publication of files is never
  // offered back to a peer as a copy of the user's.
  virtual void record_pasteboard_failure(std::string_view /*operation*/, std::string /*detail*/) {}
  virtual void note_own_pasteboard_change(std::uint64_t /*change_count*/) {}

  // Route clean-up.
  virtual void clear_peer(const std::string& /*peer_id*/, std::uint64_t /*generation*/) {}
  // Drops the outbound entries awaiting a receipt.
  virtual void forget_route(std::uint64_t /*route_id*/) {}
  // Shutdown: clears the clipboard state.
  virtual void shut_down(AgentState&) {}

 private:
  static Unexpected<KivoError> unbuilt() { return fail(KivoError::not_implemented("clipboard")); }
};

}  // namespace kivo::agent
