/*
 * Keeps the clipboard's unconfirmed outbound entries in a map keyed by bulk packet id; every
 * per-route or per-sequence query scans the whole map.
 */
#include "clipboard/outbound_entries.hpp"

#include <algorithm>

namespace kivo::agent {

OutboundClipboardEntry* OutboundClipboardEntries::find(std::uint64_t packet_id) {
  auto found = entries_.find(packet_id);
  return found == entries_.end() ? nullptr : &found->second;
}

bool OutboundClipboardEntries::awaiting(std::uint64_t route_id) const {
  return std::ranges::any_of(entries_,
                             [&](const auto& entry) { return entry.second.route_id == route_id; });
}

// Folds every entry of the route and sequence. For indexes 0, 1, 2 with only 1 unaccepted, the
// result is entries 3, end 3, first_unaccepted 1 and all_accepted false. With no matching entry,
// entries stays 0 and all_accepted stays true, so callers must check entries as well.
OutboundSequenceState OutboundClipboardEntries::sequence_state(std::uint64_t route_id,
                                                               std::uint64_t sequence) const {
  OutboundSequenceState state;
  for (const auto& [id, entry] : entries_) {
    if (entry.route_id != route_id || entry.sequence != sequence) continue;
    state.entries += 1;
    state.end = std::max(state.end, entry.index + 1);
    if (entry.accepted) continue;
    state.all_accepted = false;
    if (!state.first_unaccepted || entry.index < *state.first_unaccepted) {
      state.first_unaccepted = entry.index;
    }
  }
  return state;
}

std::size_t OutboundClipboardEntries::remove_sequence(std::uint64_t route_id,
                                                      std::uint64_t sequence) {
  return std::erase_if(entries_, [&](const auto& entry) {
    return entry.second.route_id == route_id && entry.second.sequence == sequence;
  });
}

std::size_t OutboundClipboardEntries::remove_route(std::uint64_t route_id) {
  return std::erase_if(entries_,
                       [&](const auto& entry) { return entry.second.route_id == route_id; });
}

}  // namespace kivo::agent
