// The JSON the clipboard bridge answers with: the payloads of
// "clipboard_result" and the "clipboard_event" documents, members in the
// order the service reads them. Packets appear as "inner": one array of byte
// values (0 to 255) per packet. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kivo/clipboard/clipboard_packet.hpp"
#include "kivo/clipboard/clipboard_sync.hpp"
#include "kivo/core/json_value.hpp"
#include "kivo/protocol/agent_message.hpp"

namespace kivo::agent {

inline constexpr std::string_view kClipboardStatusEvent = "clipboard.status";
inline constexpr std::string_view kClipboardDataEvent = "clipboard.data";

json::Value inner_packets(std::span<const clipboard::Bytes> packets);

// {"enabled", "peer", "connectionLease", "inner"}.
json::Value set_enabled_payload(bool enabled, std::string_view peer_id, std::uint64_t lease,
                                std::span<const clipboard::Bytes> packets);

// {"sent": true, "inner"}.
json::Value sent_payload(std::span<const clipboard::Bytes> packets);

// "clipboard.status": {"peerId", "connectionLease", "enabled", "peerEnabled",
// "effectiveEnabled", "peerToggleState", "lastSequence"}.
protocol::agent_msg::ClipboardEvent status_event(std::uint64_t route_id,
                                                 const clipboard::ClipboardStatus& status);

// "clipboard.data": {"peerId", "connectionLease", "formats", "hasText",
// "hasPng", "hasRtf", "hasHtml", "sequence"}.
protocol::agent_msg::ClipboardEvent data_event(std::uint64_t route_id,
                                               const clipboard::ClipboardApplied& applied);

}  // namespace kivo::agent
