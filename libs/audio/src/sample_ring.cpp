/*
 * A single-producer, single-consumer ring of samples whose read and write positions are
 * ever-growing 64-bit counters, reduced modulo kRingSamples to index the array. write stores
 * samples and then publishes the new write position with release ordering. fill, which the device
 * callback calls, acquires that position, copies what it can and pads the rest with silence. fill
 * also trims a large backlog and honours a pending reset request.
 */
#include "kivo/audio/sample_ring.hpp"

#include <algorithm>

namespace kivo::audio {
namespace {

std::size_t unread_between(std::uint64_t read, std::uint64_t write) {
  // A read counter ahead of the write counter counts as empty, and the unread count is capped at
  // the ring size.
  if (write < read) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(kRingSamples, write - read));
}

}  // namespace

bool SampleRing::write(std::span<const std::int16_t> samples) {
  const std::uint64_t write = write_.load(std::memory_order_relaxed);
  const std::uint64_t read = read_.load(std::memory_order_acquire);
  // All or nothing: if the free space is smaller than the input, no sample is written.
  if (kRingSamples - unread_between(read, write) < samples.size()) return false;
  std::size_t at = static_cast<std::size_t>(write % kRingSamples);
  for (const std::int16_t sample : samples) {
    samples_[at] = sample;
    at = at + 1 == kRingSamples ? 0 : at + 1;
  }
  write_.store(write + samples.size(), std::memory_order_release);
  return true;
}

SampleRing::Filled SampleRing::fill(std::span<std::int16_t> out) {
  Filled filled;
  const std::uint64_t write = write_.load(std::memory_order_acquire);
  std::uint64_t read = read_.load(std::memory_order_acquire);
  // A pending reset skips every unread sample and answers this fill with silence only.
  if (reset_.exchange(false, std::memory_order_acq_rel)) {
    read_.store(write, std::memory_order_release);
    std::fill(out.begin(), out.end(), std::int16_t{0});
    filled.reset = true;
    return filled;
  }

  std::size_t available = unread_between(read, write);
  // When the backlog exceeds the request by more than kRingTrimAbove, the oldest samples are
  // skipped so that out.size() + kRingTrimTo remain. out.size() of them are played now and
  // kRingTrimTo stay buffered.
  if (available > out.size() + kRingTrimAbove) {
    filled.trimmed = available - out.size() - kRingTrimTo;
    read += filled.trimmed;
    available -= filled.trimmed;
  }
  const std::size_t count = std::min(available, out.size());
  std::size_t at = static_cast<std::size_t>(read % kRingSamples);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = samples_[at];
    at = at + 1 == kRingSamples ? 0 : at + 1;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), std::int16_t{0});
  read_.store(read + count, std::memory_order_release);
  filled.samples = count;
  return filled;
}

std::size_t SampleRing::unread() const {
  return unread_between(read_.load(std::memory_order_acquire),
                        write_.load(std::memory_order_acquire));
}

}  // namespace kivo::audio
