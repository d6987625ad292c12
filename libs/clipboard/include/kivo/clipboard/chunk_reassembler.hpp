// ClipboardChunkReassembler: puts the chunk packets of one peer's transfers
// back together into the data packets they carry, whatever order the pieces
// come in.
//
// Memory is bounded by what the peer announces, not by how it cuts: at most
// 8 transfers whose announced totals add up to at most 24 MiB. A transfer
// holds one buffer of its total, allocated when its first chunk arrives,
// and the byte ranges covered so far, merged as they meet (pieces in order
// keep a single range); at most 4,096 pieces fill one transfer.
//
// A transfer that gets no new bytes for 15 s is dropped by expire_old. The
// ids of the last 64 completed transfers are remembered for 15 s, so that a
// late or retransmitted chunk of a transfer already delivered is ignored
// instead of opening it again.
//
// Errors (protocol::ProtocolError, "invalid clipboard frame: " + text unless
// said otherwise) leave the reassembler consistent: the failing transfer is
// untouched by the first two and dropped by the others.
//   "expected chunk packet"                    not a chunk
//   "too many clipboard chunk transfers"       a ninth transfer
//   "payload too large: N bytes"               the totals would pass 24 MiB
//   "chunk total size changed"                 another total for a known id
//   "chunk range exceeds transfer buffer"      a piece past the total
//   "overlapping clipboard chunk range"        a piece over bytes received,
//                                              unless it repeats them exactly
//   "too many clipboard chunks"                a 4,097th piece
//
// Not thread-safe: owned by one peer's clipboard state, used under its
// owner's lock. Time comes from the injected clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "kivo/clipboard/clipboard_packet.hpp"
#include "kivo/core/clock.hpp"

namespace kivo::clipboard {

inline constexpr std::size_t kMaxOpenTransfers = 8;
inline constexpr std::uint64_t kMaxBytesInProgress = kMaxPacketBytes;
inline constexpr std::chrono::seconds kTransferIdleTimeout{15};
inline constexpr std::size_t kMaxPiecesPerTransfer = 4'096;
inline constexpr std::size_t kRememberedCompletedTransfers = 64;

class ClipboardChunkReassembler {
 public:
  explicit ClipboardChunkReassembler(std::shared_ptr<const Clock> clock);

  // The whole data packet once `packet` completes its transfer; nothing
  // while pieces are missing, for an exact repeat of bytes received, and
  // for a chunk of a recently completed transfer.
  protocol::ProtocolResult<std::optional<Bytes>> push(const ClipboardPacket& packet);

  // Drops every transfer that received no new bytes for more than 15 s
  // (a clock reading before the last bytes never expires one) and forgets
  // completed ids older than that; returns the number of transfers dropped.
  std::size_t expire_old();

  // Drops every transfer and every remembered id.
  void clear();

  std::size_t open_transfers() const { return transfers_.size(); }
  // The sum of the open transfers' announced totals: the bytes allocated.
  std::uint64_t bytes_in_progress() const;

 private:
  struct Transfer {
    Bytes buffer;  // the announced total, zero until covered
    // start -> end of each covered range; ranges never touch or overlap.
    std::map<std::uint32_t, std::uint32_t> covered;
    std::uint32_t received = 0;
    std::size_t pieces = 0;
    Clock::time_point last_progress;
  };

  bool recently_completed(std::uint32_t transfer_id) const;
  void remember_completed(std::uint32_t transfer_id);
  // Whether the piece repeats bytes already held; an error when it touches
  // held bytes otherwise.
  static protocol::ProtocolResult<bool> is_repeat(const Transfer& transfer,
                                                  const ChunkPacket& chunk);
  static void cover(Transfer& transfer, std::uint32_t start, std::uint32_t end);

  std::shared_ptr<const Clock> clock_;
  std::map<std::uint32_t, Transfer> transfers_;
  std::deque<std::pair<std::uint32_t, Clock::time_point>> completed_;
};

}  // namespace kivo::clipboard
