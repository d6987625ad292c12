// The local pasteboard's changes turned into packets for the peer.
#include "kivo/clipboard/clipboard_formats.hpp"
#include "kivo/clipboard/clipboard_sync.hpp"
#include "kivo/clipboard/packetize.hpp"

namespace kivo::clipboard {

ClipboardResult<ClipboardPollOutcome> ClipboardSync::poll_local_clipboard(
    const ClipboardRouteView& route) {
  auto found = authorised_state(route);
  if (!found) return fail(std::move(found).error());
  PeerClipboardState& state = **found;
  evaluate(state, route);
  if (!state.effective) return ClipboardPollOutcome{nullptr, 0, state.last_sequence, false};

  forget_old_echo_windows(state);
  auto change_count = pasteboard_->change_count();
  if (state.pending) {
    PendingSend& pending = *state.pending;
    if (!change_count || *change_count == pending.change_count) {
      // Polled with nothing awaiting a receipt, yet all handed over: the
      // receipts were lost with the entries, so it all goes again.
      if (pending.cursor >= pending.packets->size()) pending.cursor = 0;
      return ClipboardPollOutcome{pending.packets, pending.cursor, pending.sequence,
                                  change_count.has_value()};
    }
    // The pasteboard moved on: what the service did not take is stale, and
    // must not hold newer content back.
    state.pending.reset();
  }
  if (!change_count) return fail(std::move(change_count).error());

  const ClipboardPollOutcome nothing{nullptr, 0, state.last_sequence, true};
  if (state.baseline_pending) {
    state.baseline_pending = false;
    state.seen_change_count = *change_count;
    return nothing;
  }
  if (*change_count == state.applied_change_count || *change_count == state.seen_change_count) {
    state.seen_change_count = *change_count;
    return nothing;
  }
  return read_and_encode(state, *change_count);
}

ClipboardResult<ClipboardPollOutcome> ClipboardSync::read_and_encode(PeerClipboardState& state,
                                                                     std::uint64_t change_count) {
  auto snapshot = pasteboard_->read(kMaxPacketBytes);
  if (!snapshot) return fail(std::move(snapshot).error());
  // From here on this content counts as dealt with, sent or not: content
  // that cannot be sent is not read and encoded again on every poll.
  change_count = snapshot->change_count;
  state.seen_change_count = change_count;
  const ClipboardPollOutcome nothing{nullptr, 0, state.last_sequence, true};
  if (snapshot->oversize_bytes) {
    return fail(ClipboardError::protocol(
        protocol::ProtocolError::payload_too_large(*snapshot->oversize_bytes)));
  }

  PasteboardContent& content = snapshot->content;
  std::vector<ClipboardEntry> entries;
  if (content.text)
    entries.push_back({std::string(kFormatText), encode_cf_unicodetext(*content.text)});
  const bool has_png = content.png && has_png_signature(*content.png);
  if (has_png) entries.push_back({std::string(kFormatPng), std::move(*content.png)});
  if (content.rtf) entries.push_back({std::string(kFormatRtf), std::move(*content.rtf)});
  if (content.html) entries.push_back({std::string(kFormatHtml), wrap_cf_html(*content.html)});
  if (entries.empty()) return nothing;

  auto packet = encode_data_packet(entries, has_png);
  if (!packet) return fail(ClipboardError::protocol(packet.error()));
  entries.clear();
  const std::uint64_t hash = content_hash(*packet);
  forget_old_echo_windows(state);
  if (is_echo(state, hash)) return nothing;

  auto packets = packetize_inner_packet(*packet);
  if (!packets) return fail(ClipboardError::protocol(packets.error()));
  const std::uint64_t sequence = next_sequence(state);
  auto shared = std::make_shared<const PacketList>(std::move(*packets));
  state.pending = PendingSend{shared, change_count, hash, sequence, 0};
  return ClipboardPollOutcome{std::move(shared), 0, sequence, true};
}

}  // namespace kivo::clipboard
