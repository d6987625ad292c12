/*
 * Builds the JSON payloads of clipboard results and events from the clipboard engine's packets and
 * states. Each call builds a fresh value and keeps no state.
 */
#include "clipboard/clipboard_documents.hpp"

#include <string>

namespace kivo::agent {

// Every byte becomes an unsigned number, so a packet with bytes 1 and 255 appears as [1, 255], and
// two packets appear as an array of two such arrays. An empty span gives an empty array.
json::Value inner_packets(std::span<const clipboard::Bytes> packets) {
  json::Array inner;
  inner.reserve(packets.size());
  for (const auto& packet : packets) {
    json::Array bytes;
    bytes.reserve(packet.size());
    for (const std::uint8_t byte : packet) bytes.emplace_back(static_cast<unsigned>(byte));
    inner.emplace_back(std::move(bytes));
  }
  return inner;
}

json::Value set_enabled_payload(bool enabled, std::string_view peer_id, std::uint64_t lease,
                                std::span<const clipboard::Bytes> packets) {
  return json::Object{{"enabled", enabled},
                      {"peer", peer_id},
                      {"connectionLease", lease},
                      {"inner", inner_packets(packets)}};
}

json::Value sent_payload(std::span<const clipboard::Bytes> packets) {
  return json::Object{{"sent", true}, {"inner", inner_packets(packets)}};
}

protocol::agent_msg::ClipboardEvent status_event(std::uint64_t route_id,
                                                 const clipboard::ClipboardStatus& status) {
  // peerToggleState carries the name that peer_toggle_name gives the toggle, not its numeric
  // value. effectiveEnabled is the engine's own result and is not derived here from the two flags.
  return {.route_id = route_id,
          .event_type = std::string(kClipboardStatusEvent),
          .payload = json::Object{
              {"peerId", status.peer_id},
              {"connectionLease", status.connection_lease},
              {"enabled", status.local_enabled},
              {"peerEnabled", status.peer_enabled},
              {"effectiveEnabled", status.effective},
              {"peerToggleState", clipboard::peer_toggle_name(status.peer_toggle)},
              {"lastSequence", status.last_sequence},
          }};
}

protocol::agent_msg::ClipboardEvent data_event(std::uint64_t route_id,
                                               const clipboard::ClipboardApplied& applied) {
  // formats is copied one string per entry, keeping the order of applied.formats. The has* flags
  // come from the engine and are not worked out from that list.
  json::Array formats;
  formats.reserve(applied.formats.size());
  for (const auto& format : applied.formats) formats.emplace_back(format);
  return {.route_id = route_id,
          .event_type = std::string(kClipboardDataEvent),
          .payload = json::Object{
              {"peerId", applied.peer_id},
              {"connectionLease", applied.connection_lease},
              {"formats", std::move(formats)},
              {"hasText", applied.has_text},
              {"hasPng", applied.has_png},
              {"hasRtf", applied.has_rtf},
              {"hasHtml", applied.has_html},
              {"sequence", applied.sequence},
          }};
}

}  // namespace kivo::agent
