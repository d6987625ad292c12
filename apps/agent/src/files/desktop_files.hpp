// DesktopFiles: the file feature over the local file system. It owns the
// transfer manager and its chunk pump and connects them to the service:
// "file_command" sends local files, carries out or forwards file operations,
// asks the peer for listings and applies the peer's control documents; the
// bulk reader hands it the peer's chunks (FileData) and chunk
// acknowledgements (FileAck); the maintenance tick re-sends chunks, fails
// tasks that found no way out and removes idle ones; the service's receipts
// settle the chunk frames. Everything is reported as "file_event"s and the
// transfers as entries of the activity registry. Log target: kivo_file.
//
// Received files land below the manager's received root (a private folder
// in the temporary folder); a peer may only list, rename, delete and request
// files there.
//
// Every method runs with the AgentState lock held, on its caller's thread.
// A receive's durable commit (fsync of the file and its folder) runs there
// too, when its last chunk arrives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_clipboard.hpp"
#include "files/file_follow_ups.hpp"
#include "files/files_feature.hpp"
#include "kivo/core/clock.hpp"
#include "kivo/files/chunk_pump.hpp"
#include "kivo/files/transfer_activity.hpp"
#include "kivo/files/transfer_manager.hpp"
#include "sockets/bulk_writer.hpp"

namespace kivo::agent {

inline constexpr std::string_view kRemoteExecutionRefusal = "file.remote_execution_disabled";

struct DesktopFilesPorts {
  std::shared_ptr<const Clock> clock;  // required
  // The agent-wide bulk packet ids, shared with the other outbound frames.
  std::shared_ptr<BulkPacketIds> packet_ids;  // required
  // Where received files land (made private if missing).
  std::filesystem::path received_root;
  // The user's home folder, when known: the protected folders of a refused
  // send and the Desktop of the activity labels.
  std::optional<std::filesystem::path> home;
  // The registry the status item shows; one is made when empty.
  std::shared_ptr<files::TransferActivityRegistry> activity;
  // The desktop's clipboard, for the peer's copied files; without one the
  // file clipboard's documents answer NotImplemented "file clipboard".
  std::shared_ptr<clipboard::Pasteboard> pasteboard;
};

class DesktopFiles final : public FilesFeature {
 public:
  explicit DesktopFiles(DesktopFilesPorts ports);

  Result<protocol::AgentMessage> command(AgentState& state, std::uint64_t route_id,
                                         const AuthorizedRoute& route,
                                         const protocol::FileCommandWire& command,
                                         AgentMessages& follow_ups) override;
  Result<AgentMessages> receive_data(AgentState& state, std::uint64_t route_id,
                                     const AuthorizedRoute& route, std::string task_id,
                                     std::uint32_t chunk_index, protocol::Bytes data) override;
  Result<AgentMessages> receive_ack(AgentState& state, std::uint64_t route_id,
                                    const AuthorizedRoute& route,
                                    const protocol::Bytes& payload) override;
  std::vector<StampedMessage> maintenance_tick(AgentState& state) override;
  bool settle_receipt(AgentState& state, const protocol::OutboundReceipt& receipt) override;

  void cancel_peer(const std::string& peer_id, std::uint64_t generation) override;
  void forget_route(std::uint64_t route_id) override;
  void revoke_clipboard_intents(std::uint64_t route_id) override;
  void bulk_ended(AgentState& state) override;
  void shut_down(AgentState& state) override;

  const files::TransferActivityRegistry& activity() const { return *activity_; }

 private:
  // The pump's way to the bulk socket and the route table: those of the
  // state whose lock the current call holds.
  class StateLink final : public files::FileChunkLink {
   public:
    explicit StateLink(std::shared_ptr<BulkPacketIds> packet_ids)
        : packet_ids_(std::move(packet_ids)) {}
    Result<std::uint64_t> enqueue_file_data(std::uint64_t route_id,
                                            const files::FileDataView& chunk) override;
    Result<AuthorizedRoute> authorize(std::uint64_t route_id) override;

    AgentState* state = nullptr;

   private:
    std::shared_ptr<BulkPacketIds> packet_ids_;
  };
  // Binds the link to the state for the length of one call.
  class Bound {
   public:
    Bound(StateLink& link, AgentState& state) : link_(link) { link_.state = &state; }
    ~Bound() { link_.state = nullptr; }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

   private:
    StateLink& link_;
  };

  struct Call {
    AgentState& state;
    const AuthorizedRoute& route;
    FileFollowUps& report;
  };

  // "file_command" variants.
  Result<json::Value> send_local(const Call& call, const protocol::FileSendCommand& command);
  Result<json::Value> operation(const Call& call, const protocol::FileOperation& operation);
  Result<json::Value> list(const Call& call, const protocol::FileListCommand& command);
  Result<json::Value> control(const Call& call, const json::Value& document);

  // Control documents from the peer.
  Result<json::Value> incoming_request(const Call& call, const json::Value& document);
  Result<json::Value> transfer_ack(const Call& call, const json::Value& document);
  Result<json::Value> peer_completed(const Call& call, const json::Value& document);
  Result<json::Value> peer_control(const Call& call, const json::Value& document,
                                   std::string_view default_action);
  Result<json::Value> peer_operation(const Call& call, const json::Value& document);
  Result<json::Value> listing_for_peer(const Call& call, const json::Value& document);

  // Shared steps.
  files::FileResult<files::SendStart> send_from_received_root(
      const Call& call, std::string_view path, const std::optional<std::string>& session_id,
      const std::optional<std::string>& destination);
  // The session id of a new send: the command's when not blank, else the
  // route's, else "direct-<route id>".
  std::string send_session_id(const Call& call, const std::optional<std::string>& requested) const;
  Result<json::Value> apply_control(const Call& call, std::string_view task_id,
                                    std::string_view action, bool tell_peer);
  // Puts a packet of a send task on the bulk socket.
  Result<void> send_chunk(const Call& call, std::string_view task_id,
                          const files::FilePacket& packet);
  // Where a request without a destination lands: the Desktop, approved for
  // this one request under a fresh intent that becomes its "destDirectory"
  // (a drop must land there; anything else falls back to the received
  // root, answered as nothing). The caller revokes the intent once the
  // request is handled.
  struct DropTarget {
    std::filesystem::path folder;
    std::string intent;
  };
  Result<std::optional<DropTarget>> choose_drop_target(const Call& call,
                                                       files::FileTransferRequest& request);
  // The file clipboard's view of a call, when there is a file clipboard.
  std::optional<FileClipboard::Call> clipboard_call(const Call& call);
  // A receive that ended with the commit of its last chunk.
  void report_receive_end(const Call& call, std::string_view task_id,
                          const files::FileTransferCompleted& completed);

  // Every transfer cancelled, its part file removed.
  void shut_down_transfers();

  files::FileTransferManager manager_;
  StateLink link_;
  files::FileChunkPump pump_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<files::TransferActivityRegistry> activity_;
  std::optional<std::filesystem::path> home_;
  std::optional<FileClipboard> clipboard_;
};

}  // namespace kivo::agent
