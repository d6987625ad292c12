/*
 * Builds and parses the file data frame: a one-byte task id length, the task id bytes, a four-byte
 * little-endian chunk index and then the chunk itself. Both encoders share encode_with_room, which
 * reserves leading bytes so the packet form can put kFileDataPacketId in front without copying the
 * payload. The decoder returns a view whose data span points into the caller's buffer, so that
 * buffer must outlive the view.
 */
#include "kivo/files/file_data.hpp"

#include "kivo/core/utf8.hpp"

namespace kivo::files {

using protocol::ProtocolError;
using protocol::ProtocolResult;

namespace {

// Writes the payload, preceded by `prefix` bytes of room, sizing it once.
ProtocolResult<std::vector<std::uint8_t>> encode_with_room(std::size_t prefix,
                                                           std::string_view task_id,
                                                           std::uint32_t chunk_index,
                                                           std::span<const std::uint8_t> data) {
  // An empty id, or one longer than kMaxFileDataTaskIdLength, is refused before any allocation.
  if (task_id.empty() || task_id.size() > kMaxFileDataTaskIdLength) {
    return fail(ProtocolError::invalid_file_frame("task id length must be 1..=255"));
  }
  if (data.size() > kMaxFileChunkLength) return fail(ProtocolError::payload_too_large(data.size()));
  std::vector<std::uint8_t> out;
  out.reserve(prefix + 1 + task_id.size() + 4 + data.size());
  out.resize(prefix);
  out.push_back(static_cast<std::uint8_t>(task_id.size()));
  out.insert(out.end(), task_id.begin(), task_id.end());
  // Low byte first: chunk 258 is written as 02 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>(chunk_index >> shift));
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

ProtocolResult<std::vector<std::uint8_t>> encode_file_data_payload(
    std::string_view task_id, std::uint32_t chunk_index, std::span<const std::uint8_t> data) {
  return encode_with_room(0, task_id, chunk_index, data);
}

ProtocolResult<std::vector<std::uint8_t>> encode_file_data_packet(
    std::string_view task_id, std::uint32_t chunk_index, std::span<const std::uint8_t> data) {
  auto packet = encode_with_room(1, task_id, chunk_index, data);
  if (packet) (*packet)[0] = kFileDataPacketId;
  return packet;
}

ProtocolResult<FileDataView> decode_file_data_payload(std::span<const std::uint8_t> payload) {
  // Five bytes is the smallest header: the length byte plus the four index bytes. With a length of
  // 3, the chunk starts at offset 8.
  if (payload.size() < 5) return fail(ProtocolError::packet_too_short());
  const std::size_t length = payload[0];
  if (length == 0) return fail(ProtocolError::invalid_file_frame("empty recv task id"));
  if (payload.size() < length + 5) return fail(ProtocolError::packet_too_short());
  std::span<const std::uint8_t> id = payload.subspan(1, length);
  if (auto bad = find_utf8_error(id))
    return fail(ProtocolError::invalid_file_frame(bad->message()));
  std::span<const std::uint8_t> data = payload.subspan(length + 5);
  if (data.size() > kMaxFileChunkLength) return fail(ProtocolError::payload_too_large(data.size()));

  FileDataView view;
  view.task_id.assign(id.begin(), id.end());
  for (std::size_t i = 0; i < 4; ++i) {
    // Reassembles the little-endian index written by encode_with_room, with byte i shifted by 8*i.
    view.chunk_index |= static_cast<std::uint32_t>(payload[1 + length + i]) << (8 * i);
  }
  view.data = data;
  return view;
}

}  // namespace kivo::files
