/*
 * Implements the clipboard feature on the desktop. A sync engine holds each route's clipboard
 * state, a health gate spaces out polls after the pasteboard fails, and an outbound ledger tracks
 * packets written to the bulk socket until their receipts return. Maintenance ticks poll each
 * route that wants sync and queue the resulting packets; settle_receipt then moves the engine's
 * send cursor or marks the sequence sent. While a route has packets awaiting receipts, its view is
 * kept in sending_views_ so receipts can reach the engine; route clean-up, disabling and shutdown
 * drop both.
 */
#include "clipboard/desktop_clipboard.hpp"

#include <utility>
#include <variant>

#include "clipboard/clipboard_documents.hpp"
#include "kivo/core/log.hpp"
#include "runtime/agent_state.hpp"

namespace kivo::agent {
namespace {

constexpr std::string_view kTarget = "kivo_clipboard";

// The engine's own copy of the route view; the two types carry the same
// members.
Unexpected<KivoError> fail_with(const clipboard::ClipboardError& error) {
  // Every engine error leaves this feature as the KivoError the engine maps it to.
  return fail(error.to_kivo_error());
}

}  // namespace

// Without an injected transfer-id source, random_transfer_id is used.
DesktopClipboard::DesktopClipboard(DesktopClipboardPorts ports)
    : sync_(std::move(ports.pasteboard), ports.clock),
      health_(ports.clock),
      packet_ids_(std::move(ports.packet_ids)),
      transfer_ids_(ports.transfer_ids
                        ? std::move(ports.transfer_ids)
                        : clipboard::TransferIdSource(clipboard::random_transfer_id)) {}

Result<protocol::AgentMessage> DesktopClipboard::command(
    AgentState&, std::uint64_t route_id, const ClipboardRouteView& route,
    const protocol::ClipboardCommandWire& command) {
  if (const auto* set = std::get_if<protocol::ClipboardSetEnabledCommand>(&command)) {
    auto outcome = sync_.enable_local(route, set->enabled);
    if (!outcome) return fail_with(outcome.error());
    // Once local sync is off, packets still awaiting receipts for this route no longer matter, so
    // their entries and the kept view are dropped.
    if (outcome->turned_off) {
      drop_route_entries(route_id, "cleared pending clipboard sends after local sync disabled");
    }
    // The engine's single enable or disable packet goes back to the service in "inner" as an array
    // of one.
    const clipboard::Bytes packets[] = {std::move(outcome->packet)};
    return protocol::agent_msg::ClipboardResult{
        .route_id = route_id,
        .payload =
            set_enabled_payload(set->enabled, route.peer_id, route.connection_lease, packets)};
  }
  // "send": the packet goes back to the service in the reply, cut for the
  // bulk socket; nothing is written here.
  const std::string& payload = std::get<protocol::ClipboardSendCommand>(command).payload;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                            payload.size());
  auto packet = clipboard::decode_packet(bytes);
  if (!packet) return fail_with(clipboard::ClipboardError::protocol(packet.error()));
  // The payload must decode as a clipboard packet. Enable and disable packets are refused here
  // because they come only from the set-enabled command.
  if (std::holds_alternative<clipboard::EnablePacket>(*packet) ||
      std::holds_alternative<clipboard::DisablePacket>(*packet)) {
    return fail(KivoError::invalid_message(std::string(kClipboardSendRefusal)));
  }
  // The raw bytes, not the decoded packet, are cut into pieces tagged with a transfer id from
  // transfer_ids_.
  auto packets = clipboard::packetize_inner_packet(bytes, transfer_ids_);
  if (!packets) return fail_with(clipboard::ClipboardError::protocol(packets.error()));
  return protocol::agent_msg::ClipboardResult{.route_id = route_id,
                                              .payload = sent_payload(*packets)};
}

Result<AgentMessages> DesktopClipboard::receive_packet(AgentState&, std::uint64_t route_id,
                                                       const ClipboardRouteView& route,
                                                       protocol::Bytes packet) {
  auto outcome = sync_.handle_remote_packet(route, packet);
  if (!outcome) {
    // Only an unreachable pasteboard counts against health. Other errors, such as a malformed
    // packet, are returned without touching the back-off.
    if (outcome.error().kind() == clipboard::ClipboardError::Kind::kUnavailable) {
      health_.record_failure("remote_packet", outcome.error().display());
    }
    return fail_with(outcome.error());
  }
  if (const auto* status = std::get_if<clipboard::ClipboardStatus>(&*outcome)) {
    if (status->turned_off) {
      drop_route_entries(route_id, "cleared pending clipboard sends after effective sync disabled");
    }
    return AgentMessages{status_event(route_id, *status)};
  }
  if (const auto* applied = std::get_if<clipboard::ClipboardApplied>(&*outcome)) {
    return AgentMessages{data_event(route_id, *applied)};
  }
  // An outcome that is neither a status nor an applied change yields no event.
  return AgentMessages{};
}

std::vector<StampedMessage> DesktopClipboard::maintenance_tick(AgentState& state) {
  // While the back-off runs no route is polled, but the engine's maintenance still runs every
  // tick. The tick returns no messages because packets go out through the bulk writer.
  if (health_.may_poll()) {
    for (const auto& [route_id, route] : state.routes.routes()) {
      if (!route.clipboard_desired) continue;
      // kEndTick stops the loop and leaves the remaining routes for the next tick.
      if (poll_route(state, route_id) == PollStep::kEndTick) break;
    }
  }
  sync_.maintenance();
  return {};
}

DesktopClipboard::PollStep DesktopClipboard::poll_route(AgentState& state, std::uint64_t route_id) {
  // No new batch starts while the previous one awaits receipts; settle_receipt decides where
  // sending resumes.
  if (entries_.awaiting(route_id)) {
    KIVO_TRACE(kTarget, "clipboard poll skipped while outbound packets await receipt",
               log::field("route_id", route_id));
    return PollStep::kNextRoute;
  }
  auto resolved = state.routes.resolve_route(route_id);
  auto lease = resolved ? state.routes.clipboard_lease(*resolved)
                        : Result<ClipboardRouteView>(fail(resolved.error()));
  if (!lease) {
    KIVO_TRACE(kTarget, "clipboard poll route rejected", log::field("error", lease.error()));
    return PollStep::kNextRoute;
  }
  const clipboard::ClipboardRouteView view = *lease;
  auto outcome = sync_.poll_local_clipboard(view);
  if (!outcome) {
    // All routes share one pasteboard, so one unreachable read ends the tick instead of failing
    // again for each route.
    if (outcome.error().kind() == clipboard::ClipboardError::Kind::kUnavailable) {
      health_.record_failure("poll", outcome.error().display());
      return PollStep::kEndTick;
    }
    KIVO_TRACE(kTarget, "clipboard poll skipped", log::field("error", outcome.error().display()));
    return PollStep::kNextRoute;
  }
  if (outcome->checked) health_.record_success();
  // Nothing was produced, or the cursor is already past the last packet.
  if (!outcome->packets || outcome->next_packet >= outcome->packets->size()) {
    return PollStep::kNextRoute;
  }
  return write_packets(state, route_id, view, *outcome);
}

DesktopClipboard::PollStep DesktopClipboard::write_packets(
    AgentState& state, std::uint64_t route_id, const clipboard::ClipboardRouteView& view,
    const clipboard::ClipboardPollOutcome& outcome) {
  const clipboard::PacketList& packets = *outcome.packets;
  const std::size_t start = outcome.next_packet;
  std::size_t index = start;
  std::optional<KivoError> failure;
  // Each packet gets a fresh packet id, which is the key settle_receipt looks entries up by. On a
  // write failure, index stays at the packet that failed.
  for (; index < packets.size(); ++index) {
    const std::uint64_t packet_id = packet_ids_->next();
    protocol::BulkFrame frame{protocol::BulkFrame::ClipboardOutbound{
        .route_id = route_id, .packet_id = packet_id, .packet = packets[index]}};
    if (auto written = enqueue_bulk_frame(state.bulk_writer.get(), frame, std::nullopt); !written) {
      failure = written.error();
      break;
    }
    // Sequence 0 is written without ledger entries, so no receipt settles anything for it.
    if (outcome.sequence == 0) continue;
    entries_.record(OutboundClipboardEntry{.packet_id = packet_id,
                                           .route_id = route_id,
                                           .sequence = outcome.sequence,
                                           .index = index,
                                           .packet_count = packets.size(),
                                           .accepted = false});
  }

  // Example: packets 0 to 4, cursor at 1, queue full at packet 3. Packets 1 and 2 keep their
  // entries and the cursor moves to 3. Any other failure removes the sequence's entries and leaves
  // the cursor at 1.
  const bool congested = failure && failure->kind() == KivoError::Kind::kCongested;
  if (failure && !congested) {
    // The frames handed over may never be confirmed: forget them, and send
    // the whole batch again on a later tick.
    KIVO_WARN(kTarget, "failed to write clipboard poll packet to service",
              log::field("error", *failure));
    entries_.remove_sequence(route_id, outcome.sequence);
    index = start;
  } else if (congested) {
    // A full queue is no fault: what was queued awaits its receipts, the
    // rest follows from the cursor once they are in.
    KIVO_TRACE(kTarget, "clipboard poll paused on a full bulk queue",
               log::field("route_id", route_id), log::field("written", index - start));
  }
  // The view is kept only while entries await receipts, so settle_receipt can move the cursor
  // later.
  if (entries_.awaiting(route_id)) sending_views_[route_id] = view;
  if (auto moved = sync_.set_send_cursor(view, outcome.sequence, index); !moved) {
    KIVO_WARN(kTarget, "failed to move clipboard send cursor", log::field("route_id", route_id),
              log::field("error", moved.error().display()));
  }
  // Any failure, congestion included, ends the tick because the same bulk writer serves every
  // route.
  return failure ? PollStep::kEndTick : PollStep::kNextRoute;
}

bool DesktopClipboard::settle_receipt(const protocol::OutboundReceipt& receipt) {
  OutboundClipboardEntry* entry = entries_.find(receipt.packet_id);
  if (!entry) return false;
  if (entry->route_id != receipt.route_id) {
    KIVO_TRACE(kTarget, "ignored outbound clipboard receipt for mismatched route",
               log::field("route_id", receipt.route_id),
               log::field("expected_route_id", entry->route_id),
               log::field("packet_id", receipt.packet_id));
    // A receipt naming another route is consumed but changes nothing.
    return true;
  }
  // These fields are copied because remove_sequence below may drop the entry this pointer refers
  // to.
  const std::uint64_t route_id = entry->route_id;
  const std::uint64_t sequence = entry->sequence;
  const std::size_t packet_count = entry->packet_count;
  entry->accepted = receipt.accepted;
  // The sequence state is read after this entry's acceptance has been stored.
  const OutboundSequenceState settled = entries_.sequence_state(route_id, sequence);
  const auto found_view = sending_views_.find(route_id);

  if (!receipt.accepted) {
    // A rejection drops the whole sequence and rewinds the cursor to the first packet not
    // accepted, or to 0 when there is none, so the next poll resends from there.
    const std::size_t removed = entries_.remove_sequence(route_id, sequence);
    KIVO_WARN(kTarget, "cleared rejected outbound clipboard sequence",
              log::field("route_id", route_id), log::field("sequence", sequence),
              log::field("removed", removed));
    if (found_view != sending_views_.end()) {
      // Packets before the first one not accepted are with the service.
      auto moved =
          sync_.set_send_cursor(found_view->second, sequence, settled.first_unaccepted.value_or(0));
      if (!moved) {
        KIVO_WARN(kTarget, "failed to move clipboard send cursor", log::field("route_id", route_id),
                  log::field("error", moved.error().display()));
      }
    }
    forget_view_when_idle(route_id);
    return true;
  }
  // Some receipts for the sequence are still outstanding: wait for them.
  if (!settled.all_accepted) return true;

  entries_.remove_sequence(route_id, sequence);
  // A batch cut short by a full queue leaves the rest to the next tick.
  if (settled.end >= packet_count) {
    if (found_view == sending_views_.end()) {
      KIVO_WARN(kTarget, "failed to resolve route for accepted outbound clipboard sequence",
                log::field("route_id", route_id), log::field("sequence", sequence));
    } else if (auto sent = sync_.mark_local_clipboard_sent(found_view->second, sequence); !sent) {
      KIVO_WARN(kTarget, "failed to mark clipboard sequence sent", log::field("route_id", route_id),
                log::field("sequence", sequence), log::field("error", sent.error().display()));
    }
  }
  forget_view_when_idle(route_id);
  return true;
}

void DesktopClipboard::clear_peer(const std::string& peer_id, std::uint64_t generation) {
  sync_.clear_peer(peer_id, generation);
}

// Unlike drop_route_entries, this logs nothing and leaves the engine's state alone.
void DesktopClipboard::forget_route(std::uint64_t route_id) {
  entries_.remove_route(route_id);
  sending_views_.erase(route_id);
}

void DesktopClipboard::shut_down(AgentState&) {
  // Engine state, ledger and kept views are all cleared, so receipts arriving afterwards find no
  // entry and return false.
  sync_.clear_all();
  entries_.clear();
  sending_views_.clear();
}

void DesktopClipboard::drop_route_entries(std::uint64_t route_id, std::string_view why) {
  const std::size_t removed = entries_.remove_route(route_id);
  sending_views_.erase(route_id);
  KIVO_TRACE(kTarget, why, log::field("route_id", route_id), log::field("removed", removed));
}

// Called after each settled receipt: the view is dropped once the route has no entries left.
void DesktopClipboard::forget_view_when_idle(std::uint64_t route_id) {
  if (!entries_.awaiting(route_id)) sending_views_.erase(route_id);
}

}  // namespace kivo::agent
