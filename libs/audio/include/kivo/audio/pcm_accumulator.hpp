// PcmAccumulator: cuts a stream of 48 kHz mono samples into 20 ms frames of
// kFrameSamples. Not synchronised: one owner (the audio encoder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivo::audio {

// 20 ms at 48 kHz: the size of every encoded and decoded frame.
inline constexpr std::size_t kFrameSamples = 960;

using PcmFrame = std::vector<std::int16_t>;

class PcmAccumulator {
 public:
  // Appends `samples` and returns the complete frames now available, oldest
  // first (possibly none); the remainder waits for the next push.
  std::vector<PcmFrame> push(std::span<const std::int16_t> samples);

  // Forgets the held remainder.
  void clear() { held_.clear(); }
  std::size_t held() const { return held_.size(); }

 private:
  std::vector<std::int16_t> held_;
};

}  // namespace kivo::audio
