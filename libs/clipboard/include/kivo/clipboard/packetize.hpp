// Cutting a clipboard packet too large for one bulk frame into chunk packets
// of 61,440 bytes, all under one transfer id that the receiver's
// ClipboardChunkReassembler puts back together.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kivo/clipboard/clipboard_packet.hpp"

namespace kivo::clipboard {

// Draws a transfer id; may return 0, which is drawn again.
using TransferIdSource = std::function<std::uint32_t()>;

// Four bytes of the system's secure random source (getrandom).
std::uint32_t random_transfer_id();

// The packets that carry `packet`: the packet itself when it is not a data
// packet or fits in one piece, else its chunks in order of offset. A packet
// that does not decode fails with the decode error.
protocol::ProtocolResult<std::vector<Bytes>> packetize_inner_packet(
    std::span<const std::uint8_t> packet, const TransferIdSource& draw_id = random_transfer_id);

}  // namespace kivo::clipboard
