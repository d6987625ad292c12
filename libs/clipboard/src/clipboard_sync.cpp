/*
 * Keeps clipboard-sync state for each peer and connection lease. authorised_state creates it on
 * first use, and clear_peer or clear_all drops it. Each route call first checks that the route is
 * authorised, then re-evaluates whether sync is in effect. Pending sends are matched by sequence
 * number. Hashes and times of sent and applied content let is_echo recognise content that comes
 * back within the echo window, and maintenance ages those windows and expires stalled chunk
 * transfers.
 */
#include "kivo/clipboard/clipboard_sync.hpp"

#include <algorithm>

#include "kivo/core/utf8.hpp"

namespace kivo::clipboard {
namespace {

bool should_be_effective(const PeerClipboardState& state, const ClipboardRouteView& route) {
  if (!route.route_current || !route.clipboard_desired) return false;
  // The controlling side needs its own switch on and accepts a peer whose toggle is still unknown;
  // the other side waits until the peer says enabled.
  if (route.controller) return state.local_enabled && state.peer_toggle != PeerToggle::kDisabled;
  return state.peer_toggle == PeerToggle::kEnabled;
}

// A route is authorised only with a non-zero lease and a peer id that is valid UTF-8 and not all
// white space.
bool is_authorised(const ClipboardRouteView& route) {
  return route.connection_lease != 0 && is_utf8(route.peer_id) &&
         !trim_unicode_white_space(route.peer_id).empty();
}

Unexpected<ClipboardError> sequence_mismatch() {
  return fail(ClipboardError::invalid_data("clipboard send sequence mismatch"));
}

}  // namespace

std::string_view peer_toggle_name(PeerToggle toggle) {
  switch (toggle) {
    case PeerToggle::kUnknown:
      return "unknown";
    case PeerToggle::kEnabled:
      return "enabled";
    case PeerToggle::kDisabled:
      return "disabled";
  }
  return "unknown";
}

ClipboardSync::ClipboardSync(std::shared_ptr<Pasteboard> pasteboard,
                             std::shared_ptr<const Clock> clock)
    : pasteboard_(std::move(pasteboard)), clock_(std::move(clock)) {}

ClipboardResult<PeerClipboardState*> ClipboardSync::authorised_state(
    const ClipboardRouteView& route) {
  if (!is_authorised(route)) return fail(ClipboardError::route_not_authorized());
  Key key{route.peer_id, route.connection_lease};
  auto found = states_.find(key);
  if (found == states_.end()) found = states_.try_emplace(std::move(key), clock_).first;
  return &found->second;
}

// Returns true only when sync turns off, after dropping partial incoming chunks and any pending
// send. Either transition sets baseline_pending.
bool ClipboardSync::evaluate(PeerClipboardState& state, const ClipboardRouteView& route) {
  const bool effective = should_be_effective(state, route);
  if (effective == state.effective) return false;
  state.effective = effective;
  state.baseline_pending = true;
  if (effective) return false;
  state.reassembler.clear();
  state.pending.reset();
  return true;
}

void ClipboardSync::forget_old_echo_windows(PeerClipboardState& state) const {
  const Clock::time_point now = clock_->now();
  const auto old = [&](const std::optional<Clock::time_point>& at) {
    // Times in the future are kept, consistent with is_echo, which treats them as recent.
    return at && now > *at && now - *at > kEchoWindow;
  };
  if (old(state.sent_at)) state.sent_at.reset();
  if (old(state.applied_at)) state.applied_at.reset();
}

bool ClipboardSync::is_echo(const PeerClipboardState& state, std::uint64_t hash) const {
  const Clock::time_point now = clock_->now();
  const auto recent = [&](const std::optional<Clock::time_point>& at) {
    return at && (now <= *at || now - *at <= kEchoWindow);
  };
  return (recent(state.sent_at) && hash == state.sent_hash) ||
         (recent(state.applied_at) && hash == state.applied_hash);
}

// The per-peer sequence rises by at least one on each call and never falls below the shared
// counter. Example: counter 5 and last_sequence 9 give counter 6 and sequence max(6, 10) = 10.
std::uint64_t ClipboardSync::next_sequence(PeerClipboardState& state) {
  counter_ += 1;
  state.last_sequence = std::max(counter_, state.last_sequence + 1);
  return state.last_sequence;
}

ClipboardResult<EnableOutcome> ClipboardSync::enable_local(const ClipboardRouteView& route,
                                                           bool enabled) {
  auto state = authorised_state(route);
  if (!state) return fail(std::move(state).error());
  // Evaluated both before and after the change, so a turn-off caused by the route alone is
  // reported as well as one caused by the switch. The enable or disable packet is returned either
  // way.
  bool turned_off = evaluate(**state, route);
  (*state)->local_enabled = enabled;
  turned_off = evaluate(**state, route) || turned_off;
  const auto& packet = enabled ? kEnablePacket : kDisablePacket;
  return EnableOutcome{Bytes(std::begin(packet), std::end(packet)), turned_off};
}

ClipboardResult<void> ClipboardSync::set_send_cursor(const ClipboardRouteView& route,
                                                     std::uint64_t sequence, std::size_t cursor) {
  auto state = authorised_state(route);
  if (!state) return fail(std::move(state).error());
  evaluate(**state, route);
  auto& pending = (*state)->pending;
  // With nothing pending the call succeeds and does nothing; a different sequence is an error. The
  // cursor is clamped to the packet count.
  if (!pending) return {};
  if (pending->sequence != sequence) return sequence_mismatch();
  pending->cursor = std::min(cursor, pending->packets->size());
  return {};
}

ClipboardResult<void> ClipboardSync::mark_local_clipboard_sent(const ClipboardRouteView& route,
                                                               std::uint64_t sequence) {
  auto state = authorised_state(route);
  if (!state) return fail(std::move(state).error());
  PeerClipboardState& peer = **state;
  evaluate(peer, route);
  if (!peer.pending) return {};
  if (peer.pending->sequence != sequence) return sequence_mismatch();
  // Recording the hash and time lets is_echo drop this content if the peer sends it back.
  // seen_change_count records the pasteboard change the send came from.
  peer.sent_hash = peer.pending->content_hash;
  peer.sent_at = clock_->now();
  peer.seen_change_count = peer.pending->change_count;
  peer.pending.reset();
  return {};
}

std::size_t ClipboardSync::maintenance() {
  std::size_t dropped = 0;
  for (auto& [key, state] : states_) {
    forget_old_echo_windows(state);
    dropped += state.reassembler.expire_old();
  }
  return dropped;
}

// With no lease given, every lease of the peer is cleared.
void ClipboardSync::clear_peer(std::string_view peer_id, std::optional<std::uint64_t> lease) {
  std::erase_if(states_, [&](const auto& entry) {
    return entry.first.first == peer_id && (!lease || entry.first.second == *lease);
  });
}

void ClipboardSync::clear_all() {
  states_.clear();
}

void ClipboardSync::note_own_change(std::uint64_t change_count) {
  for (auto& [key, state] : states_) state.seen_change_count = change_count;
}

}  // namespace kivo::clipboard
