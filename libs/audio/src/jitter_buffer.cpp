#include "kivo/audio/jitter_buffer.hpp"

#include <algorithm>

namespace kivo::audio {

JitterBuffer::Admission JitterBuffer::admit(std::uint32_t sequence,
                                            std::vector<std::uint8_t> packet) {
  Admission admission;
  if (started_) {
    const std::int32_t distance = sequence_distance(sequence, next_);
    const auto limit = static_cast<std::int32_t>(kDistanceLimit);
    if (distance < 0 && distance >= -limit) {
      admission.admitted = Admitted::kLate;
      return admission;
    }
    // Far ahead, or so far behind that it cannot be a late packet of this
    // stream (a sender that restarted its numbering): start over.
    if (distance > limit || distance < -limit) {
      reset();
      admission.admitted = Admitted::kJump;
      return admission;
    }
  }
  auto [slot, inserted] = packets_.insert_or_assign(sequence, std::move(packet));
  (void)slot;
  if (!inserted) {
    admission.admitted = Admitted::kReplaced;
    return admission;
  }
  arrival_.push_back(sequence);
  while (packets_.size() > kMaxBuffered && !arrival_.empty()) {
    admission.evicted += packets_.erase(arrival_.front());
    arrival_.pop_front();
  }
  return admission;
}

JitterBuffer::Turn JitterBuffer::next() {
  Turn turn;
  if (!primed_) {
    if (packets_.size() < kPrefill) return turn;
    primed_ = true;
    started_ = true;
    next_ = packets_.begin()->first;
    for (const auto& entry : packets_) {
      if (sequence_distance(entry.first, next_) < 0) next_ = entry.first;
    }
  }
  if (packets_.size() > kTrimAbove) turn.trimmed = trim();

  turn.sequence = next_;
  auto found = packets_.find(turn.sequence);
  if (found == packets_.end()) {
    if (++misses_ >= kDistanceLimit) {
      reset();
      turn.kind = Turn::Kind::kMissLimit;
      return turn;
    }
    turn.kind = Turn::Kind::kMissing;
    // With nothing buffered the packet is not lost yet, only late: a sender
    // whose clock runs slower than ours always ends up here. Waiting for it
    // (the concealed frame stretches the stream by 20 ms) keeps it playable;
    // moving on would make it, and every packet after it, arrive late.
    if (!packets_.empty()) ++next_;
    return turn;
  }
  ++next_;
  turn.kind = Turn::Kind::kPacket;
  turn.packet = std::move(found->second);
  packets_.erase(found);
  forget_arrival(turn.sequence);
  misses_ = 0;
  return turn;
}

std::size_t JitterBuffer::trim() {
  // Every waiting packet is at or after next_ (numbers are admitted only
  // from next_ on, and next_ passes each one), within the distance limit
  // plus what has been played since; the bound only guards the loop.
  std::size_t skipped = 0;
  while (packets_.size() > kTrimTo && skipped <= kDistanceLimit + kMaxBuffered) {
    if (packets_.erase(next_) != 0) forget_arrival(next_);
    ++next_;
    ++skipped;
  }
  return skipped;
}

void JitterBuffer::forget_arrival(std::uint32_t sequence) {
  auto at = std::find(arrival_.begin(), arrival_.end(), sequence);
  if (at != arrival_.end()) arrival_.erase(at);
}

void JitterBuffer::reset() {
  primed_ = false;
  started_ = false;
  misses_ = 0;
  packets_.clear();
  arrival_.clear();
}

}  // namespace kivo::audio
