// FilesFeature: file transfer both ways, file operations and listings,
// files on the clipboard and dropped on the Desktop; reached from
// "file_command", the bulk reader's file data and acknowledgements, the
// maintenance tick, the receipts of its chunks and the route clean-up.
//
// Every method runs with the AgentState lock held. The base class is the
// unbuilt feature: NotImplemented "files", nothing held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kivo/core/result.hpp"
#include "kivo/protocol/agent_message.hpp"
#include "kivo/protocol/frames.hpp"
#include "kivo/protocol/service_message.hpp"
#include "routes/routes.hpp"
#include "runtime/agent_documents.hpp"

namespace kivo::agent {

struct AgentState;

class FilesFeature {
 public:
  virtual ~FilesFeature() = default;

  // After the route and lease checks. The follow-ups are sent even when the
  // command fails.
  virtual Result<protocol::AgentMessage> command(AgentState&, std::uint64_t /*route_id*/,
                                                 const AuthorizedRoute&,
                                                 const protocol::FileCommandWire&,
                                                 AgentMessages& /*follow_ups*/) {
    return unbuilt();
  }
  // A chunk for the receiving side, after the bulk reader's route checks.
  virtual Result<AgentMessages> receive_data(AgentState&, std::uint64_t /*route_id*/,
                                             const AuthorizedRoute&, std::string /*task_id*/,
                                             std::uint32_t /*chunk_index*/, protocol::Bytes) {
    return unbuilt();
  }
  // A chunk acknowledgement for the sending side (the payload as it came).
  virtual Result<AgentMessages> receive_ack(AgentState&, std::uint64_t /*route_id*/,
                                            const AuthorizedRoute&, const protocol::Bytes&) {
    return unbuilt();
  }
  // One maintenance tick: chunk retries, publication of received clipboard
  // files, idle clean-up.
  virtual std::vector<StampedMessage> maintenance_tick(AgentState&) { return {}; }
  // Settles the chunk frame recorded under the receipt's packet id; false
  // when there is none.
  virtual bool settle_receipt(AgentState&, const protocol::OutboundReceipt&) { return false; }

  // Route clean-up.
  virtual void cancel_peer(const std::string& /*peer_id*/, std::uint64_t /*generation*/) {}
  // Drops the frames awaiting a receipt and the chunk timers of the route.
  virtual void forget_route(std::uint64_t /*route_id*/) {}
  // Revokes the route's receive intents of files on the clipboard.
  virtual void revoke_clipboard_intents(std::uint64_t /*route_id*/) {}
  // The bulk socket ended (it is never reopened): no chunk or
  // acknowledgement can come any more, so every transfer is cancelled.
  virtual void bulk_ended(AgentState&) {}
  // Shutdown: cancels the transfers.
  virtual void shut_down(AgentState&) {}

 private:
  static Unexpected<KivoError> unbuilt() { return fail(KivoError::not_implemented("files")); }
};

}  // namespace kivo::agent
