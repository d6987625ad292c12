/*
 * Rebuilds clipboard packets that arrive in chunks. push writes each piece into a buffer sized to
 * the transfer's announced total, records the written range, and returns the whole packet once
 * every byte has arrived. Open transfers are bounded in count, in bytes and in pieces. Ids of
 * finished transfers are kept for a while so late duplicates are ignored, and expire_old drops
 * transfers and remembered ids that have been idle past the timeout.
 */
#include "kivo/clipboard/chunk_reassembler.hpp"

#include <algorithm>
#include <iterator>
#include <variant>

namespace kivo::clipboard {
namespace {

using protocol::ProtocolError;

Unexpected<ProtocolError> frame_error(const char* text) {
  return fail(ProtocolError::invalid_clipboard_frame(text));
}

}  // namespace

ClipboardChunkReassembler::ClipboardChunkReassembler(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)) {}

// Counts each buffer's full announced size, which is allocated up front, not the bytes received so
// far.
std::uint64_t ClipboardChunkReassembler::bytes_in_progress() const {
  std::uint64_t sum = 0;
  for (const auto& [id, transfer] : transfers_) sum += transfer.buffer.size();
  return sum;
}

bool ClipboardChunkReassembler::recently_completed(std::uint32_t transfer_id) const {
  return std::any_of(completed_.begin(), completed_.end(),
                     [&](const auto& entry) { return entry.first == transfer_id; });
}

void ClipboardChunkReassembler::remember_completed(std::uint32_t transfer_id) {
  if (completed_.size() == kRememberedCompletedTransfers) completed_.pop_front();
  completed_.emplace_back(transfer_id, clock_->now());
}

// Example with covered {0→100}: 50 bytes at offset 50 that equal the held ones are a repeat, and
// different ones are an error. A piece at offset 100 is new. 40 bytes at offset 80, only partly
// held, are an error.
protocol::ProtocolResult<bool> ClipboardChunkReassembler::is_repeat(const Transfer& transfer,
                                                                    const ChunkPacket& chunk) {
  const std::uint32_t start = chunk.offset;
  const std::uint32_t end = chunk.offset + static_cast<std::uint32_t>(chunk.piece.size());
  auto after = transfer.covered.upper_bound(start);
  const bool touches_next = after != transfer.covered.end() && after->first < end;
  if (after != transfer.covered.begin()) {
    const auto before = std::prev(after);
    if (before->second > start) {
      // Bytes from `start` are held already: a repeat only when all of the
      // piece is held and equal to it.
      const bool inside = before->second >= end;
      if (inside &&
          std::equal(chunk.piece.begin(), chunk.piece.end(), transfer.buffer.begin() + start)) {
        return true;
      }
      return frame_error("overlapping clipboard chunk range");
    }
  }
  // The next held range must start at or after `end`, else the piece runs into bytes already held.
  if (touches_next) return frame_error("overlapping clipboard chunk range");
  return false;
}

// Keeps `covered` disjoint, with touching ranges merged. Example: {0→100, 200→300} and cover(100,
// 200) absorbs the range at 200 and stretches the one ending at 100, leaving {0→300}.
void ClipboardChunkReassembler::cover(Transfer& transfer, std::uint32_t start, std::uint32_t end) {
  auto& covered = transfer.covered;
  auto after = covered.lower_bound(end);
  if (after != covered.end() && after->first == end) {
    end = after->second;
    after = covered.erase(after);
  }
  if (after != covered.begin()) {
    const auto before = std::prev(after);
    if (before->second == start) {
      before->second = end;
      return;
    }
  }
  covered.emplace_hint(after, start, end);
}

protocol::ProtocolResult<std::optional<Bytes>> ClipboardChunkReassembler::push(
    const ClipboardPacket& packet) {
  const auto* chunk = std::get_if<ChunkPacket>(&packet);
  if (chunk == nullptr) return frame_error("expected chunk packet");
  // Chunks of a recently finished transfer are accepted and discarded.
  if (recently_completed(chunk->transfer_id)) return std::optional<Bytes>{};

  auto found = transfers_.find(chunk->transfer_id);
  if (found == transfers_.end()) {
    // These limits are checked only when a new id appears; failing them leaves the other transfers
    // untouched.
    if (transfers_.size() >= kMaxOpenTransfers) {
      return frame_error("too many clipboard chunk transfers");
    }
    if (bytes_in_progress() + chunk->total > kMaxBytesInProgress) {
      return fail(ProtocolError::payload_too_large(chunk->total));
    }
    Transfer transfer;
    transfer.buffer.resize(chunk->total);
    transfer.last_progress = clock_->now();
    found = transfers_.emplace(chunk->transfer_id, std::move(transfer)).first;
  }
  Transfer& transfer = found->second;

  // Any error from here on discards this transfer together with its bytes.
  const auto drop = [&](auto error) {
    transfers_.erase(found);
    return error;
  };
  if (transfer.buffer.size() != chunk->total) return drop(frame_error("chunk total size changed"));
  if (chunk->offset > chunk->total || chunk->total - chunk->offset < chunk->piece.size()) {
    return drop(frame_error("chunk range exceeds transfer buffer"));
  }
  auto repeat = is_repeat(transfer, *chunk);
  if (!repeat) return drop(fail(std::move(repeat).error()));
  if (*repeat) return std::optional<Bytes>{};
  if (transfer.pieces == kMaxPiecesPerTransfer)
    return drop(frame_error("too many clipboard chunks"));

  const auto length = static_cast<std::uint32_t>(chunk->piece.size());
  std::copy(chunk->piece.begin(), chunk->piece.end(), transfer.buffer.begin() + chunk->offset);
  cover(transfer, chunk->offset, chunk->offset + length);
  transfer.received += length;
  transfer.pieces += 1;
  transfer.last_progress = clock_->now();
  // Overlaps are rejected and repeats are not counted, so `received` equals the covered bytes;
  // reaching the buffer size means the buffer is full.
  if (transfer.received < transfer.buffer.size()) return std::optional<Bytes>{};

  Bytes whole = std::move(transfer.buffer);
  remember_completed(found->first);
  transfers_.erase(found);
  return std::optional<Bytes>{std::move(whole)};
}

std::size_t ClipboardChunkReassembler::expire_old() {
  const Clock::time_point now = clock_->now();
  // A stamp is stale only when the clock is strictly past it by more than the timeout, so a clock
  // that steps backwards expires nothing.
  const auto stale = [&](Clock::time_point since) {
    return now > since && now - since > kTransferIdleTimeout;
  };
  std::size_t dropped = 0;
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (stale(it->second.last_progress)) {
      it = transfers_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  std::erase_if(completed_, [&](const auto& entry) { return stale(entry.second); });
  // Counts only the open transfers dropped, not the completed ids forgotten.
  return dropped;
}

void ClipboardChunkReassembler::clear() {
  transfers_.clear();
  completed_.clear();
}

}  // namespace kivo::clipboard
