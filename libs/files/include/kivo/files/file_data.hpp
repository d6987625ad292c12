// The FILE_DATA packet: one chunk of a file on its way to the receiver.
//
//   0x11 | L (1 byte, 1..255) | task id (L bytes, UTF-8) | chunk index (u32 LE) | data
//
// The task id is the receiver's ("recvTaskId"). The data length is not
// stored: it is whatever follows the chunk index, at most 132096 bytes. The
// payload is the packet without its leading 0x11, as the bulk frame carries it.
//
// Errors are protocol::ProtocolError values: "packet too short",
// "invalid file frame: {reason}" and "payload too large: {n} bytes".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/protocol/protocol_error.hpp"

namespace kivo::files {

inline constexpr std::uint8_t kFileDataPacketId = 0x11;
inline constexpr std::uint8_t kFileAckPacketId = 0x12;
inline constexpr std::uint8_t kControlPacketId = 0x05;
inline constexpr std::size_t kMaxFileChunkLength = 132096;  // 129 KiB
inline constexpr std::size_t kMaxFileDataTaskIdLength = 255;

// A decoded payload. `data` points into the decoded input and lives as long
// as it does.
struct FileDataView {
  std::string task_id;
  std::uint32_t chunk_index = 0;
  std::span<const std::uint8_t> data;
};

// Errors: "invalid file frame: task id length must be 1..=255",
// "payload too large: {n} bytes".
protocol::ProtocolResult<std::vector<std::uint8_t>> encode_file_data_payload(
    std::string_view task_id, std::uint32_t chunk_index, std::span<const std::uint8_t> data);
// The byte 0x11 followed by the payload; the same errors.
protocol::ProtocolResult<std::vector<std::uint8_t>> encode_file_data_packet(
    std::string_view task_id, std::uint32_t chunk_index, std::span<const std::uint8_t> data);

// Checks, in order: at least 5 bytes, L > 0 ("empty recv task id"), L + 5
// bytes present, the task id is UTF-8 (the decoder's own text), at most
// 132096 data bytes.
protocol::ProtocolResult<FileDataView> decode_file_data_payload(
    std::span<const std::uint8_t> payload);

}  // namespace kivo::files
