// JitterBuffer: the peer's packets ordered by sequence number, waiting for
// their turn to play. Owned by the playback worker alone (not synchronised).
//
// Sequence numbers are 32-bit and wrap: a comes before b when (a - b), as a
// signed 32-bit difference, is negative.
//
// Play-out starts once kPrefill packets are held, at the first of them; from
// then on every tick takes the next number, present or not, except that a
// tick finding the buffer empty conceals and waits for that number instead
// of passing it (an underrun, not a loss: the packet is late, not gone).
// After kDistanceLimit misses in a row the buffer starts over.
//
// Admission. A packet up to kDistanceLimit behind the next number is late
// and dropped; one more than kDistanceLimit ahead or behind is a jump (the
// sender restarted its numbering): the buffer starts over, rather than
// dropping the new stream as late until the misses run out. At most
// kMaxBuffered packets wait; a newcomer beyond that evicts the earliest to
// have arrived.
//
// Latency. The sender's clock may run faster than the worker's, and a
// stalled worker comes back to a full buffer; either way more packets wait
// than jitter needs. When more than kTrimAbove wait at a tick, play-out skips
// ahead so that kTrimTo are left: a short cut in the sound instead of a
// latency that only grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace kivo::audio {

class JitterBuffer {
 public:
  static constexpr std::size_t kPrefill = 3;
  static constexpr std::size_t kMaxBuffered = 15;
  static constexpr std::uint32_t kDistanceLimit = 100;
  static constexpr std::size_t kTrimAbove = 6;
  static constexpr std::size_t kTrimTo = kPrefill;

  enum class Admitted : std::uint8_t {
    kInserted,
    kReplaced,  // a packet of that number was waiting; the new one took its place
    kLate,      // dropped
    kJump,      // dropped; the buffer has started over
  };
  struct Admission {
    Admitted admitted = Admitted::kInserted;
    std::size_t evicted = 0;
  };
  Admission admit(std::uint32_t sequence, std::vector<std::uint8_t> packet);

  struct Turn {
    enum class Kind : std::uint8_t {
      kWaiting,    // not primed: nothing to play
      kPacket,     // `packet` is the next number's
      kMissing,    // the next number never came: conceal it
      kMissLimit,  // too many misses in a row: the buffer has started over
    };
    Kind kind = Kind::kWaiting;
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> packet;
    std::size_t trimmed = 0;  // numbers skipped to bound the latency
  };
  // One tick's play-out decision.
  Turn next();

  void reset();

  bool started() const { return started_; }
  std::uint32_t next_expected() const { return next_; }
  std::size_t size() const { return packets_.size(); }
  std::size_t arrivals() const { return arrival_.size(); }

 private:
  std::size_t trim();
  void forget_arrival(std::uint32_t sequence);

  std::map<std::uint32_t, std::vector<std::uint8_t>> packets_;
  std::deque<std::uint32_t> arrival_;
  bool primed_ = false;
  bool started_ = false;
  std::uint32_t next_ = 0;
  std::uint32_t misses_ = 0;
};

// (a - b) as a signed 32-bit difference.
inline std::int32_t sequence_distance(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b);
}

}  // namespace kivo::audio
