// DesktopClipboard: the clipboard feature over the desktop's pasteboard. It
// owns one ClipboardSync (a state per peer and lease) and connects it to the
// service: the maintenance tick polls the pasteboard for every route that
// wants the clipboard and writes a new snapshot as ClipboardOutbound bulk
// frames; the service's receipts settle those frames; the peer's packets from
// the bulk socket are applied and reported as "clipboard_event"s;
// "clipboard_command" turns a route's switch or cuts a packet for the
// service. Log target: kivo_clipboard.
//
// A route sends one sequence at a time: while any of its frames awaits a
// receipt it is not polled. A snapshot longer than the bulk queue goes out
// over several ticks from the engine's send cursor; a rejected frame sends
// its sequence again from the first packet not accepted.
//
// Only Unavailable (no pasteboard) counts as a failure of the capability
// (ClipboardHealth: back-off, one warning per 30 s, the status report's
// health). Errors become KivoError as ClipboardError::to_kivo_error says.
//
// Every method runs with the AgentState lock held, on the thread of its
// caller; the pasteboard is called there too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clipboard/clipboard_feature.hpp"
#include "clipboard/clipboard_health.hpp"
#include "clipboard/outbound_entries.hpp"
#include "kivo/clipboard/clipboard_sync.hpp"
#include "kivo/clipboard/packetize.hpp"
#include "kivo/clipboard/pasteboard.hpp"
#include "kivo/core/clock.hpp"
#include "sockets/bulk_writer.hpp"

namespace kivo::agent {

inline constexpr std::string_view kClipboardSendRefusal =
    "clipboard Send does not accept Enable/Disable; use SetEnabled";

struct DesktopClipboardPorts {
  std::shared_ptr<clipboard::Pasteboard> pasteboard;  // required
  std::shared_ptr<const Clock> clock;                 // required
  // The agent-wide bulk packet ids, shared with the other outbound frames.
  std::shared_ptr<BulkPacketIds> packet_ids;  // required
  // Transfer ids of the chunks that "send" cuts; random when empty.
  clipboard::TransferIdSource transfer_ids;
};

class DesktopClipboard final : public ClipboardFeature {
 public:
  explicit DesktopClipboard(DesktopClipboardPorts ports);

  Result<protocol::AgentMessage> command(AgentState& state, std::uint64_t route_id,
                                         const ClipboardRouteView& route,
                                         const protocol::ClipboardCommandWire& command) override;
  Result<AgentMessages> receive_packet(AgentState& state, std::uint64_t route_id,
                                       const ClipboardRouteView& route,
                                       protocol::Bytes packet) override;
  ClipboardHealthReport health() const override { return health_.report(); }
  void record_pasteboard_failure(std::string_view operation, std::string detail) override {
    health_.record_failure(operation, std::move(detail));
  }
  void note_own_pasteboard_change(std::uint64_t change_count) override {
    sync_.note_own_change(change_count);
  }
  std::vector<StampedMessage> maintenance_tick(AgentState& state) override;
  bool settle_receipt(const protocol::OutboundReceipt& receipt) override;

  void clear_peer(const std::string& peer_id, std::uint64_t generation) override;
  void forget_route(std::uint64_t route_id) override;
  void shut_down(AgentState& state) override;

  // Outbound entries held, accepted or not, until their sequence settles.
  std::size_t outbound_entries() const { return entries_.size(); }

 private:
  enum class PollStep { kNextRoute, kEndTick };

  PollStep poll_route(AgentState& state, std::uint64_t route_id);
  PollStep write_packets(AgentState& state, std::uint64_t route_id,
                         const clipboard::ClipboardRouteView& view,
                         const clipboard::ClipboardPollOutcome& outcome);
  void drop_route_entries(std::uint64_t route_id, std::string_view why);
  void forget_view_when_idle(std::uint64_t route_id);

  clipboard::ClipboardSync sync_;
  ClipboardHealth health_;
  std::shared_ptr<BulkPacketIds> packet_ids_;
  clipboard::TransferIdSource transfer_ids_;
  OutboundClipboardEntries entries_;
  // The view each route's frames were written under. Entries never outlive
  // their grant (the route clean-up drops them), so it is the route's view
  // for as long as the route has entries.
  std::map<std::uint64_t, clipboard::ClipboardRouteView> sending_views_;
};

}  // namespace kivo::agent
