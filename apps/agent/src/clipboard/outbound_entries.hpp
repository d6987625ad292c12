// The clipboard packets written to the service and not yet confirmed, by
// bulk packet id. A route's local snapshot goes out as one sequence of
// packets, possibly over several ticks when the bulk queue fills up; the
// entries of one tick's batch carry their position in the sequence so that a
// rejection can send again from the first packet not accepted.
//
// Not thread-safe: owned by the clipboard feature, used under the AgentState
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace kivo::agent {

struct OutboundClipboardEntry {
  std::uint64_t packet_id = 0;
  std::uint64_t route_id = 0;
  std::uint64_t sequence = 0;  // the sync engine's
  std::size_t index = 0;       // the packet's position in its sequence
  std::size_t packet_count = 0;
  bool accepted = false;
  friend bool operator==(const OutboundClipboardEntry&, const OutboundClipboardEntry&) = default;
};

// What the entries of one route and sequence say together.
struct OutboundSequenceState {
  std::size_t entries = 0;
  bool all_accepted = true;
  // The first packet (by index) not accepted yet, when there is one.
  std::optional<std::size_t> first_unaccepted;
  // One past the last packet written.
  std::size_t end = 0;
};

class OutboundClipboardEntries {
 public:
  void record(const OutboundClipboardEntry& entry) { entries_[entry.packet_id] = entry; }

  OutboundClipboardEntry* find(std::uint64_t packet_id);
  bool awaiting(std::uint64_t route_id) const;
  OutboundSequenceState sequence_state(std::uint64_t route_id, std::uint64_t sequence) const;

  // Each returns the number of entries removed.
  std::size_t remove_sequence(std::uint64_t route_id, std::uint64_t sequence);
  std::size_t remove_route(std::uint64_t route_id);
  void clear() { entries_.clear(); }

  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::uint64_t, OutboundClipboardEntry> entries_;
};

}  // namespace kivo::agent
