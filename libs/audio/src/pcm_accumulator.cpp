/*
 * Regroups samples of any chunk size into frames of kFrameSamples. push appends to held_, cuts off
 * as many whole frames as it can, and keeps the remainder for the next call.
 */
#include "kivo/audio/pcm_accumulator.hpp"

#include <iterator>

namespace kivo::audio {

std::vector<PcmFrame> PcmAccumulator::push(std::span<const std::int16_t> samples) {
  held_.insert(held_.end(), samples.begin(), samples.end());
  std::vector<PcmFrame> frames;
  std::size_t taken = 0;
  while (held_.size() - taken >= kFrameSamples) {
    const auto first = held_.begin() + static_cast<std::ptrdiff_t>(taken);
    frames.emplace_back(first, first + static_cast<std::ptrdiff_t>(kFrameSamples));
    taken += kFrameSamples;
  }
  // The taken samples are erased once, after the loop; with 960-sample frames, 2000 held samples
  // yield two frames and 80 stay held.
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(taken));
  return frames;
}

}  // namespace kivo::audio
