// SampleRing: one second of 48 kHz mono samples between the playback worker
// (the only writer) and the output device's callback (the only reader).
//
// Lock-free single producer, single consumer. The counters only grow; the
// sample at counter c lives at c mod kRingSamples. The writer stores a frame
// and then publishes the write counter (release); the reader loads both
// counters (acquire), copies, then publishes the read counter. The reset
// flag is set by the writer and taken by the reader with an exchange, so only
// the reader ever moves the read counter.
//
// Latency. The ring fills beyond a few frames only when the device falls
// behind the worker: a stalled device, or a device clock slower than the
// worker's. The reader therefore trims: when more than kRingTrimAbove
// samples would stay unread after a fill, it skips the oldest so that
// kRingTrimTo stay, instead of letting every later sample come that much late.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kivo::audio {

inline constexpr std::size_t kRingSamples = 48000;
// 60 ms and 20 ms: a frame written every 20 ms and pulled in periods of up
// to 20 ms leaves at most about 40 ms unread.
inline constexpr std::size_t kRingTrimAbove = 2880;
inline constexpr std::size_t kRingTrimTo = 960;

class SampleRing {
 public:
  SampleRing() = default;
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  // Writer. Stores `samples` when they fit in the free space and returns
  // true; otherwise drops them whole and returns false.
  bool write(std::span<const std::int16_t> samples);
  // Writer. The reader's next fill discards everything unread.
  void request_reset() { reset_.store(true, std::memory_order_release); }

  // Reader: the device callback's fill routine. Fills `out` completely:
  // unread samples first, silence for the rest. Never blocks or allocates.
  struct Filled {
    std::size_t samples = 0;  // taken from the ring; the rest is silence
    std::size_t trimmed = 0;  // skipped to bound the latency
    bool reset = false;       // a reset was taken; `out` is silence
  };
  Filled fill(std::span<std::int16_t> out);

  // Samples written and not yet read, as either side sees it now.
  std::size_t unread() const;

 private:
  std::array<std::int16_t, kRingSamples> samples_{};
  std::atomic<std::uint64_t> read_{0};
  std::atomic<std::uint64_t> write_{0};
  std::atomic<bool> reset_{false};
};

}  // namespace kivo::audio
