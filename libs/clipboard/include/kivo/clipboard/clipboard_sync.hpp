// ClipboardSync: the clipboard relationship with each remote peer, one
// state per (peer id, connection lease). It decides whether
// synchronisation is in effect, turns local pasteboard changes into packets,
// writes the peer's snapshots into the pasteboard, and keeps the two from
// bouncing the same content back and forth.
//
// Effect. A route view is authorised when its peer id (Unicode white space
// trimmed) is not empty and its lease is not 0; every operation checks it
// first (RouteNotAuthorized). Synchronisation is in effect only while the
// route is current and wants the clipboard, and then: on a controller route
// while the local switch is on and the peer has not announced "disabled";
// on a host route once the peer announced "enabled". Coming into effect
// makes the next poll a baseline (it records the change count and sends
// nothing, so what was on the pasteboard before stays here); going out of
// effect clears the reassembler and the pending send and is reported as
// turned off.
//
// Echoes. Content is hashed (content_hash of the data packet). A local
// change is not sent when it equals what was sent or written from the peer
// within the last 5 s, nor when its change count is the one our own write
// produced.
//
// Sending. A poll that finds new content encodes it once into a pending
// send: its packets, shared and never copied by the engine, a sequence
// number and a send cursor. The agent writes packets from the cursor on,
// tells the engine how far it got (set_send_cursor), and calls
// mark_local_clipboard_sent once every packet was accepted. Until then each
// poll offers the pending send again from its cursor, unless the
// pasteboard's change count has moved since: newer content replaces it.
// Content that cannot be sent (over 24 MiB) fails its poll once and is then
// taken as dealt with until the pasteboard changes again. The agent's side,
// per route:
//
//   tick, none of the route's packets awaiting a receipt:
//     outcome = poll_local_clipboard(route)
//     write packets from outcome.next_packet until done or Congested
//     set_send_cursor(route, outcome.sequence, index reached)
//   every written packet accepted:
//     the cursor was at the end: mark_local_clipboard_sent(route, sequence)
//     else the next tick writes the following packets
//   one rejected: set_send_cursor(route, sequence, first packet not
//     accepted), so the next tick sends again from there
//
// A poll that finds every packet handed over yet the send not marked sent
// (its receipts were lost) offers it whole again.
//
// Not thread-safe and without threads of its own: owned by the agent state
// and used under its lock. The pasteboard is called on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivo/clipboard/chunk_reassembler.hpp"
#include "kivo/clipboard/clipboard_error.hpp"
#include "kivo/clipboard/clipboard_packet.hpp"
#include "kivo/clipboard/pasteboard.hpp"
#include "kivo/core/clock.hpp"

namespace kivo::clipboard {

// Sent or written content is an echo for this long.
inline constexpr std::chrono::seconds kEchoWindow{5};

// What an operation is told about the route, built by the agent from its
// route table.
struct ClipboardRouteView {
  std::string peer_id;
  std::uint64_t connection_lease = 0;  // 0: none
  bool controller = false;             // role "controller"; false for "host"
  bool clipboard_desired = false;
  // The table still holds this very grant under the route's id.
  bool route_current = false;
  friend bool operator==(const ClipboardRouteView&, const ClipboardRouteView&) = default;
};

enum class PeerToggle : std::uint8_t { kUnknown, kEnabled, kDisabled };

// "unknown", "enabled", "disabled".
std::string_view peer_toggle_name(PeerToggle toggle);

using PacketList = std::vector<Bytes>;

// A local snapshot on its way to the peer.
struct PendingSend {
  std::shared_ptr<const PacketList> packets;  // never empty
  std::uint64_t change_count = 0;
  std::uint64_t content_hash = 0;
  std::uint64_t sequence = 0;
  std::size_t cursor = 0;  // the first packet not yet handed to the service
};

struct PeerClipboardState {
  std::optional<std::uint64_t> seen_change_count;     // the last change dealt with
  std::optional<std::uint64_t> applied_change_count;  // right after our last write
  std::optional<PendingSend> pending;
  ClipboardChunkReassembler reassembler;
  std::uint64_t sent_hash = 0;
  std::optional<Clock::time_point> sent_at;
  std::uint64_t applied_hash = 0;
  std::optional<Clock::time_point> applied_at;
  std::uint64_t last_sequence = 0;
  bool local_enabled = false;
  bool effective = false;
  bool baseline_pending = true;
  PeerToggle peer_toggle = PeerToggle::kUnknown;

  explicit PeerClipboardState(std::shared_ptr<const Clock> clock) : reassembler(std::move(clock)) {}
};

struct EnableOutcome {
  Bytes packet;  // the state packet for the peer: 33 01 01 00 or 33 01 02 00
  bool turned_off = false;
};

// The peer announced its switch.
struct ClipboardStatus {
  std::string peer_id;
  std::uint64_t connection_lease = 0;
  bool local_enabled = false;
  bool peer_enabled = false;
  bool effective = false;
  PeerToggle peer_toggle = PeerToggle::kUnknown;
  std::uint64_t last_sequence = 0;
  bool turned_off = false;
  friend bool operator==(const ClipboardStatus&, const ClipboardStatus&) = default;
};

// A snapshot of the peer was written to the pasteboard.
struct ClipboardApplied {
  std::string peer_id;
  std::uint64_t connection_lease = 0;
  std::uint64_t sequence = 0;
  std::vector<std::string> formats;  // the wire names written, in packet order
  bool has_text = false;             // text, RTF or HTML
  bool has_png = false;
  bool has_rtf = false;
  bool has_html = false;
  friend bool operator==(const ClipboardApplied&, const ClipboardApplied&) = default;
};

// A chunk that completed nothing.
struct ClipboardNothing {
  friend bool operator==(const ClipboardNothing&, const ClipboardNothing&) = default;
};

using ClipboardRemoteOutcome = std::variant<ClipboardStatus, ClipboardApplied, ClipboardNothing>;

struct ClipboardPollOutcome {
  // The pending send's packets, or null when there is nothing to send.
  // Write (*packets)[next_packet] onwards, in order.
  std::shared_ptr<const PacketList> packets;
  std::size_t next_packet = 0;
  std::uint64_t sequence = 0;  // the pending send's, else the last sequence
  bool checked = false;        // the pasteboard answered (health is ready)
};

class ClipboardSync {
 public:
  // `pasteboard` is never null; a desktop without one gives a Pasteboard
  // that answers Unavailable. It is shared with whoever else writes it.
  ClipboardSync(std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<const Clock> clock);

  // Sets the local switch of the route's peer state.
  ClipboardResult<EnableOutcome> enable_local(const ClipboardRouteView& route, bool enabled);

  // A clipboard packet from the peer. A state packet answers status; a data
  // packet, or a chunk that completes one, is written to the pasteboard
  // (applied), only while in effect (else RouteNotAuthorized). Bad packets
  // are Protocol; a snapshot without a usable format, bad text or CF_HTML
  // are InvalidData ("clipboard data has no supported MVP formats",
  // "clipboard chunk did not reassemble to data"); a pasteboard that took
  // nothing is System "no supported clipboard item was written".
  ClipboardResult<ClipboardRemoteOutcome> handle_remote_packet(
      const ClipboardRouteView& route, std::span<const std::uint8_t> packet);

  // Reads the change count and, when it moved, the content; see Sending.
  // Unavailable when there is no pasteboard (a pending send is offered
  // without it); Protocol for content that cannot be encoded.
  ClipboardResult<ClipboardPollOutcome> poll_local_clipboard(const ClipboardRouteView& route);

  // The packets of `sequence` before `cursor` are with the service (after
  // writing them), or must be sent again from `cursor` (after a rejection).
  // A cursor past the end is the end. InvalidData "clipboard send sequence
  // mismatch" for another sequence than the pending one; nothing pending is
  // no error.
  ClipboardResult<void> set_send_cursor(const ClipboardRouteView& route, std::uint64_t sequence,
                                        std::size_t cursor);

  // The service accepted every packet of `sequence`: it becomes the sent
  // content. InvalidData "clipboard send sequence mismatch" (the pending
  // send stays) for another sequence; nothing pending is no error.
  ClipboardResult<void> mark_local_clipboard_sent(const ClipboardRouteView& route,
                                                  std::uint64_t sequence);

  // The agent itself changed the pasteboard (it published the peer's
  // files): no route's poll takes that change for a copy of the user's.
  void note_own_change(std::uint64_t change_count);

  // Forgets echo windows past 5 s and expires idle chunk transfers;
  // returns the number of transfers dropped.
  std::size_t maintenance();

  // Forgets the states of `peer_id` (of that lease only, when given).
  void clear_peer(std::string_view peer_id, std::optional<std::uint64_t> lease);
  void clear_all();

  std::size_t peer_count() const { return states_.size(); }

 private:
  using Key = std::pair<std::string, std::uint64_t>;

  // The route's state, made on first use; RouteNotAuthorized for a route
  // without a peer id or lease.
  ClipboardResult<PeerClipboardState*> authorised_state(const ClipboardRouteView& route);
  // Brings `effective` up to date; true when it went off.
  static bool evaluate(PeerClipboardState& state, const ClipboardRouteView& route);
  void forget_old_echo_windows(PeerClipboardState& state) const;
  bool is_echo(const PeerClipboardState& state, std::uint64_t hash) const;
  std::uint64_t next_sequence(PeerClipboardState& state);

  // `hash` is the content hash of the packet's bytes.
  ClipboardResult<ClipboardRemoteOutcome> apply_snapshot(PeerClipboardState& state,
                                                         const ClipboardRouteView& route,
                                                         DataPacket packet, std::uint64_t hash);
  ClipboardResult<ClipboardPollOutcome> read_and_encode(PeerClipboardState& state,
                                                        std::uint64_t change_count);

  std::shared_ptr<Pasteboard> pasteboard_;
  std::shared_ptr<const Clock> clock_;
  std::map<Key, PeerClipboardState> states_;
  std::uint64_t counter_ = 0;  // sequences of every peer
};

}  // namespace kivo::clipboard
