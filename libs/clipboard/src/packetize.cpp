/*
 * Splits an encoded inner packet into chunk packets of at most kMaxChunkBytes each when it is a
 * data packet larger than that. Any other packet comes back as the only element. The chunks of one
 * packet share a nonzero transfer id drawn from the given source; random_transfer_id fills that id
 * from the kernel's getrandom.
 */
#include "kivo/clipboard/packetize.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <variant>

namespace kivo::clipboard {

std::uint32_t random_transfer_id() {
  std::uint8_t bytes[4];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, so the loop runs until all four are filled,
  // and a call cut short by EINTR is retried.
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without a random source two transfers could share an id on the
      // peer's side; there is no sound fallback.
      std::terminate();
    }
    filled += static_cast<std::size_t>(got);
  }
  std::uint32_t id = 0;
  std::memcpy(&id, bytes, sizeof id);
  return id;
}

protocol::ProtocolResult<std::vector<Bytes>> packetize_inner_packet(
    std::span<const std::uint8_t> packet, const TransferIdSource& draw_id) {
  auto decoded = decode_packet(packet);
  if (!decoded) return fail(std::move(decoded).error());
  if (!std::holds_alternative<DataPacket>(*decoded) || packet.size() <= kMaxChunkBytes) {
    return std::vector<Bytes>{Bytes(packet.begin(), packet.end())};
  }

  // Zero is drawn again, so no chunked transfer carries id 0.
  std::uint32_t transfer_id = 0;
  while (transfer_id == 0) transfer_id = draw_id();
  // decode_packet refused anything over 24 MiB, so the size fits in 32 bits.
  const auto total = static_cast<std::uint32_t>(packet.size());
  std::vector<Bytes> chunks;
  // Rounds up: a packet two and a half chunks long gives three chunks, and the last one holds the
  // remainder.
  chunks.reserve((packet.size() + kMaxChunkBytes - 1) / kMaxChunkBytes);
  for (std::size_t offset = 0; offset < packet.size(); offset += kMaxChunkBytes) {
    const auto piece = packet.subspan(offset, std::min(kMaxChunkBytes, packet.size() - offset));
    auto chunk = encode_chunk_packet(transfer_id, total, static_cast<std::uint32_t>(offset), piece);
    if (!chunk) return fail(std::move(chunk).error());
    chunks.push_back(std::move(*chunk));
  }
  return chunks;
}

}  // namespace kivo::clipboard
