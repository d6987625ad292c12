// The peer's packets: its switch, and its snapshots written to the pasteboard.
#include <algorithm>

#include "kivo/clipboard/clipboard_formats.hpp"
#include "kivo/clipboard/clipboard_sync.hpp"

namespace kivo::clipboard {
namespace {

// Wraps a protocol error into the clipboard error type, so each decode or reassembly failure in
// this file returns in one expression.
Unexpected<ClipboardError> protocol_error(const protocol::ProtocolError& error) {
  return fail(ClipboardError::protocol(error));
}

}  // namespace

// The route is checked before the bytes are decoded. An enable or disable packet is answered with
// a status even while sharing is off. Data and chunks need the state to be effective. A single
// data packet is applied at once. Chunks go to this peer's reassembler until the whole inner
// packet is there; that packet is then decoded again and must be a data packet.
ClipboardResult<ClipboardRemoteOutcome> ClipboardSync::handle_remote_packet(
    const ClipboardRouteView& route, std::span<const std::uint8_t> packet) {
  auto found = authorised_state(route);
  if (!found) return fail(std::move(found).error());
  auto decoded = decode_packet(packet);
  if (!decoded) return protocol_error(decoded.error());
  PeerClipboardState& state = **found;
  // Evaluated before the toggle is applied, so a turn-off already caused by the route is reported
  // as well.
  bool turned_off = evaluate(state, route);

  if (std::holds_alternative<EnablePacket>(*decoded) ||
      std::holds_alternative<DisablePacket>(*decoded)) {
    state.peer_toggle = std::holds_alternative<EnablePacket>(*decoded) ? PeerToggle::kEnabled
                                                                       : PeerToggle::kDisabled;
    // Evaluated again after the peer's toggle changes. The OR keeps a turn-off found by either
    // evaluation.
    turned_off = evaluate(state, route) || turned_off;
    return ClipboardRemoteOutcome{
        ClipboardStatus{route.peer_id, route.connection_lease, state.local_enabled,
                        state.peer_toggle == PeerToggle::kEnabled, state.effective,
                        state.peer_toggle, state.last_sequence, turned_off}};
  }

  if (!state.effective) return fail(ClipboardError::route_not_authorized());
  if (auto* data = std::get_if<DataPacket>(&*decoded)) {
    // Hashed over the data packet's bytes as received, the same bytes a reassembled transfer
    // yields, so both paths record comparable hashes.
    return apply_snapshot(state, route, std::move(*data), content_hash(packet));
  }

  auto complete = state.reassembler.push(*decoded);
  if (!complete) return protocol_error(complete.error());
  // A chunk that leaves its transfer incomplete yields no outcome and no error.
  if (!*complete) return ClipboardRemoteOutcome{ClipboardNothing{}};
  Bytes whole = std::move(**complete);
  // Hashed before the reassembled bytes are released.
  const std::uint64_t hash = content_hash(whole);
  auto inner = decode_packet(whole);
  // The entries own copies of their data now; the reassembled bytes may go.
  Bytes().swap(whole);
  if (!inner) return protocol_error(inner.error());
  auto* data = std::get_if<DataPacket>(&*inner);
  if (data == nullptr) {
    return fail(ClipboardError::invalid_data("clipboard chunk did not reassemble to data"));
  }
  return apply_snapshot(state, route, std::move(*data), hash);
}

// Builds pasteboard content from the known entries, skipping unknown names and refused PNGs, and
// fails on text or HTML that will not decode. A later entry of a name replaces an earlier one,
// while formats lists each name once. The state changes only after a write that took at least one
// type.
ClipboardResult<ClipboardRemoteOutcome> ClipboardSync::apply_snapshot(
    PeerClipboardState& state, const ClipboardRouteView& route, DataPacket packet,
    std::uint64_t hash) {
  // Incremented before any check, so an apply that fails still uses up a number. Only a successful
  // apply copies it into last_sequence.
  counter_ += 1;
  PasteboardContent content;
  std::vector<std::string> formats;
  for (ClipboardEntry& entry : packet.entries) {
    if (entry.name == kFormatText) {
      auto text = decode_cf_unicodetext(entry.data);
      if (!text) return fail(std::move(text).error());
      content.text = std::move(*text);
    } else if (entry.name == kFormatPng) {
      // Checked before anything decodes it: its pixel count, not its size,
      // is what a reader of the pasteboard will allocate.
      if (!is_acceptable_peer_png(entry.data)) continue;
      content.png = std::move(entry.data);
    } else if (entry.name == kFormatRtf) {
      content.rtf = std::move(entry.data);
    } else if (entry.name == kFormatHtml) {
      auto html = unwrap_cf_html(entry.data);
      if (!html) return fail(std::move(html).error());
      content.html = std::move(*html);
    } else {
      continue;
    }
    if (std::find(formats.begin(), formats.end(), entry.name) == formats.end()) {
      formats.push_back(entry.name);
    }
  }
  // Empty when every entry had an unknown name or was a PNG that was refused.
  if (content.empty()) {
    return fail(ClipboardError::invalid_data("clipboard data has no supported MVP formats"));
  }

  const ClipboardApplied applied{route.peer_id,
                                 route.connection_lease,
                                 counter_,
                                 std::move(formats),
                                 content.text || content.rtf || content.html,
                                 content.png.has_value(),
                                 content.rtf.has_value(),
                                 content.html.has_value()};
  auto written = pasteboard_->write(std::move(content));
  if (!written) return fail(std::move(written).error());
  if (written->types_written == 0) {
    return fail(ClipboardError::system("no supported clipboard item was written"));
  }
  // These are what make this write our own to the poll side. Its change count equals
  // applied_change_count and seen_change_count, so the next poll returns nothing instead of
  // sending the snapshot back to the peer.
  state.applied_hash = hash;
  state.applied_at = clock_->now();
  state.applied_change_count = written->change_count;
  state.seen_change_count = written->change_count;
  state.last_sequence = counter_;
  return ClipboardRemoteOutcome{applied};
}

}  // namespace kivo::clipboard
