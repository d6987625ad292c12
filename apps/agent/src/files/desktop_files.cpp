/*
 * Connects the transfer manager, chunk pump, activity registry and optional file clipboard to the
 * AgentState of each call. Every entry point that may reach the pump first binds link_ to the
 * state through a Bound guard. This lets the pump put FileData frames on that state's bulk writer
 * and resolve routes; between calls link_.state is null. Peer chunks go to the manager, which may
 * hand back a durable commit, and acknowledgements go to both manager and pump, which may yield
 * the next packet. Follow-ups collect in AgentMessages through FileFollowUps. The shutdown paths
 * cancel manager, pump and registry together.
 */
#include "files/desktop_files.hpp"

#include <utility>

#include "kivo/core/json_codec.hpp"
#include "kivo/core/json_convert.hpp"
#include "kivo/core/log.hpp"
#include "kivo/files/control_document.hpp"
#include "kivo/protocol/agent_error.hpp"
#include "runtime/agent_state.hpp"

namespace kivo::agent {
namespace {

constexpr std::string_view kLogTarget = "kivo_file";

// The routes of the table that hold a peer id under a lease, ascending.
std::vector<std::uint64_t> routes_of(const RouteTable& routes, const std::string& peer_id,
                                     std::uint64_t lease) {
  std::vector<std::uint64_t> found;
  for (const auto& [route_id, route] : routes.routes()) {
    // Matching the lease as well as the peer id keeps routes of another connection generation of
    // the same peer out of the result.
    if (route.peer_id == peer_id && route.connection_generation == lease) {
      found.push_back(route_id);
    }
  }
  return found;
}

}  // namespace

// The initialisers follow the declaration order: pump_ takes manager_ and link_, which are already
// built. ports.home is copied into the registry before it is moved into home_.
DesktopFiles::DesktopFiles(DesktopFilesPorts ports)
    : manager_(ports.received_root, ports.clock),
      link_(std::move(ports.packet_ids)),
      pump_(manager_, link_, ports.clock),
      clock_(ports.clock),
      activity_(ports.activity ? std::move(ports.activity)
                               : std::make_shared<files::TransferActivityRegistry>(
                                     ports.clock, ports.home, ports.received_root)),
      home_(std::move(ports.home)) {
  // The clipboard gets manager_.received_root(), the root the manager settled on, instead of the
  // raw port value.
  if (ports.pasteboard) {
    clipboard_.emplace(FileClipboardPorts{.pasteboard = std::move(ports.pasteboard),
                                          .clock = clock_,
                                          .received_root = manager_.received_root(),
                                          .home = home_});
  }
}

std::optional<FileClipboard::Call> DesktopFiles::clipboard_call(const Call& call) {
  if (!clipboard_) return std::nullopt;
  // state.features.clipboard is dereferenced whenever a file clipboard exists.
  return FileClipboard::Call{manager_, call.route, call.report, *call.state.features.clipboard};
}

Result<std::uint64_t> DesktopFiles::StateLink::enqueue_file_data(std::uint64_t route_id,
                                                                 const files::FileDataView& chunk) {
  // The id is drawn before the enqueue, so a failed enqueue still uses one up. The returned id is
  // what settle_receipt later passes to the pump to match the service's receipt.
  const std::uint64_t packet_id = packet_ids_->next();
  protocol::BulkFrame frame{
      protocol::BulkFrame::FileData{.route_id = route_id,
                                    .packet_id = packet_id,
                                    .task_id = chunk.task_id,
                                    .chunk_index = chunk.chunk_index,
                                    .data = protocol::Bytes(chunk.data.begin(), chunk.data.end())}};
  // The chunk bytes were copied into the frame above, so the view need not outlive this call.
  KIVO_TRY(enqueue_bulk_frame(state->bulk_writer.get(), frame, std::nullopt));
  return packet_id;
}

Result<AuthorizedRoute> DesktopFiles::StateLink::authorize(std::uint64_t route_id) {
  auto route = state->routes.resolve_route(route_id);
  if (!route) return fail(route.error());
  return file_lease(*route);
}

Result<void> DesktopFiles::send_chunk(const Call& call, std::string_view task_id,
                                      const files::FilePacket& packet) {
  auto sent = pump_.send(call.report.route_id(), task_id, packet);
  if (!sent) return files::fail_as_kivo(sent.error());
  return ok();
}

Result<AgentMessages> DesktopFiles::receive_data(AgentState& state, std::uint64_t route_id,
                                                 const AuthorizedRoute& route, std::string task_id,
                                                 std::uint32_t chunk_index, protocol::Bytes data) {
  // The guard keeps link_ bound until every return of this method, including the early failures.
  Bound bound(link_, state);
  AgentMessages messages;
  FileFollowUps report(route_id, messages);
  const Call call{state, route, report};

  auto outcome = manager_.handle_file_data(route, task_id, chunk_index, data);
  // A manager error fails the whole call with no follow-ups. A task-breaking chunk instead comes
  // back as outcome->failure with messages.
  if (!outcome) return files::fail_as_kivo(outcome.error());
  if (outcome->failure) {
    // The chunk broke the task (order, length, a failed write): the part
    // file is gone and the peer is told.
    activity_->fail(route_id, route.lease, task_id);
    report.progress(outcome->failure->snapshot);
    report.completion(outcome->failure->completed);
    return messages;
  }

  files::TransferSnapshot snapshot = std::move(outcome->snapshot);
  std::optional<files::FileChunkAck> ack = std::move(outcome->chunk_ack);
  std::optional<files::FileTransferCompleted> completed;
  // The commit exists only for the last chunk. finish runs the durable write, and
  // finish_receive_commit turns its result into the snapshot, last acknowledgement and completion
  // that replace those from handle_file_data.
  if (outcome->commit) {
    const auto commit_result = outcome->commit->finish();
    auto committed = manager_.finish_receive_commit(route, task_id, commit_result);
    if (!committed) return files::fail_as_kivo(committed.error());
    snapshot = std::move(committed->snapshot);
    ack = std::move(committed->last_chunk_ack);
    completed = std::move(committed->completed);
  }

  std::optional<KivoError> ack_failure;
  if (ack) {
    // The acknowledgement travels as a JSON document inside a FileAck frame, on the same bulk
    // writer as file data.
    const std::string document = json::encode_document(*ack);
    protocol::BulkFrame frame{protocol::BulkFrame::FileAck{
        .route_id = route_id, .payload = protocol::Bytes(document.begin(), document.end())}};
    if (auto queued = enqueue_bulk_frame(state.bulk_writer.get(), frame, std::nullopt); !queued) {
      // Without the acknowledgement the sender re-sends the chunk and is
      // answered from the receive's history. A file that has landed is
      // still reported, with the failure after its follow-ups.
      if (!completed) return fail(queued.error());
      ack_failure = queued.error();
    }
  }

  // The registry is updated even when the acknowledgement could not be queued, as long as the file
  // completed.
  activity_->update(route_id, route.lease, snapshot, completed.has_value());
  report.progress(snapshot);
  if (completed) report_receive_end(call, task_id, *completed);
  // The queued-ack error goes last, after progress and the receive's end, so the peer learns of
  // the landed file first.
  if (ack_failure) {
    report.message(protocol::agent_msg::Error{.error = protocol::agent_error_from(*ack_failure)});
  }
  return messages;
}

void DesktopFiles::report_receive_end(const Call& call, std::string_view task_id,
                                      const files::FileTransferCompleted& completed) {
  // Order: the registry entry ends, the completion goes to the peer, the clipboard is told, then
  // the local completed event.
  activity_->finish(call.report.route_id(), call.route.lease, task_id, completed.success);
  call.report.outbound(json::to_value(completed));
  if (auto file_clipboard = clipboard_call(call))
    clipboard_->receive_finished(*file_clipboard, completed);
  call.report.completed_event(completed);
}

Result<AgentMessages> DesktopFiles::receive_ack(AgentState& state, std::uint64_t route_id,
                                                const AuthorizedRoute& route,
                                                const protocol::Bytes& payload) {
  Bound bound(link_, state);
  AgentMessages messages;
  FileFollowUps report(route_id, messages);
  const Call call{state, route, report};

  auto ack = files::read_file_ack_payload(payload);
  if (!ack) return files::fail_as_kivo(ack.error());
  auto outcome = manager_.handle_chunk_ack(route, *ack);
  if (!outcome) return files::fail_as_kivo(outcome.error());
  // The pump hears of the acknowledgement only after the manager accepted it, and before any next
  // packet is sent.
  pump_.acknowledged(route_id, ack->send_task_id, ack->chunk_index);

  if (outcome->snapshot) report.progress(*outcome->snapshot);
  if (outcome->packet) KIVO_TRY(send_chunk(call, ack->send_task_id, *outcome->packet));
  if (outcome->end) {
    // A finished send is dropped from the pump so the tick no longer re-sends or fails it.
    pump_.forget_task(ack->send_task_id);
    report.completion(outcome->end->completed);
  }
  return messages;
}

std::vector<StampedMessage> DesktopFiles::maintenance_tick(AgentState& state) {
  Bound bound(link_, state);
  AgentMessages messages;
  // The tick runs with link_ bound, so its re-sends reach this state's bulk writer.
  files::FileChunkPump::TickReport ended = pump_.tick();

  // A send that failed in the pump is reported locally and marked failed in the registry; unlike
  // an idle removal, nothing is sent to the peer.
  for (const files::FileChunkPump::FailedTask& failed : ended.failed) {
    FileFollowUps report(failed.route_id, messages);
    activity_->fail(failed.route_id, failed.end.lease, failed.end.snapshot.task_id);
    report.progress(failed.end.snapshot);
    report.completed_event(failed.end.completed);
  }
  for (const files::IdleRemoval& idle : ended.idle) {
    const files::TaskEnd& end = idle.end;
    const auto route_ids = routes_of(state.routes, end.peer_id, end.lease);
    // With no route of that peer under that lease there is nowhere to address follow-ups, so only
    // a debug line is written.
    if (route_ids.empty()) {
      KIVO_DEBUG(kLogTarget, "idle file transfer removed without a route",
                 log::field("task_id", end.snapshot.task_id));
      continue;
    }
    // The peer is told on the first of its routes; the activity entry is
    // found under whichever route it was recorded.
    FileFollowUps report(route_ids.front(), messages);
    // Example: a peer holding routes 3 and 7 under lease 2 gets its messages on route 3, while the
    // registry entry is failed under both 3 and 7.
    for (std::uint64_t route_id : route_ids) {
      activity_->fail(route_id, end.lease, end.snapshot.task_id);
    }
    report.progress(end.snapshot);
    report.outbound(json::to_value(idle.peer_cancel));
    report.completed_event(end.completed);
  }

  // The clipboard's follow-ups join the same list, so they are stamped with the transfer messages.
  if (clipboard_) clipboard_->maintenance_tick(manager_, *state.features.clipboard, messages);

  std::vector<StampedMessage> stamped;
  stamped.reserve(messages.size());
  for (auto& message : messages) {
    // Each message gets its own stamp from state.stamp(), taken in list order.
    stamped.push_back(StampedMessage{.stamp = state.stamp(), .message = std::move(message)});
  }
  return stamped;
}

bool DesktopFiles::settle_receipt(AgentState& state, const protocol::OutboundReceipt& receipt) {
  Bound bound(link_, state);
  // The bool is the pump's answer for the packet id; the receipt's route, packet and acceptance go
  // to it unchanged.
  return pump_.on_receipt(receipt.route_id, receipt.packet_id, receipt.accepted);
}

void DesktopFiles::cancel_peer(const std::string& peer_id, std::uint64_t generation) {
  // The manager decides which tasks belonged to that peer generation; the pump and registry are
  // cleared by the ids it returns.
  const std::vector<std::string> removed = manager_.cancel_peer(peer_id, generation);
  for (const std::string& task_id : removed) pump_.forget_task(task_id);
  // The status item would otherwise show them running until the service
  // connection ends.
  activity_->cancel_tasks(generation, removed);
}

// Only the pump's per-route state is dropped here.
void DesktopFiles::forget_route(std::uint64_t route_id) {
  pump_.forget_route(route_id);
}

void DesktopFiles::revoke_clipboard_intents(std::uint64_t route_id) {
  if (clipboard_) clipboard_->forget_route(manager_, route_id);
}

void DesktopFiles::bulk_ended(AgentState&) {
  // The file clipboard is left running here; only shut_down closes it as well.
  KIVO_INFO(kLogTarget, "bulk socket ended: file transfers cancelled");
  shut_down_transfers();
}

void DesktopFiles::shut_down(AgentState&) {
  shut_down_transfers();
  if (clipboard_) clipboard_->shut_down(manager_);
}

void DesktopFiles::shut_down_transfers() {
  // The manager is cancelled first, then the pump's and registry's views of the same tasks are
  // cleared.
  manager_.cancel_all();  // part files go with their tasks
  pump_.forget_all();
  activity_->cancel_all();
}

}  // namespace kivo::agent
