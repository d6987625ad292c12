// What a capture delivered: the first channel of every float block, the
// same blocks as the encoder's converter makes them (16-bit mono), the
// formats seen, and whether anything arrived after the test said stop.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "kivo/audio/pcm.hpp"
#include "kivo/audio/raw_audio.hpp"
#include "kivo/audio/system_audio_source.hpp"

namespace kivo::pulse::testing {

class Recorder {
 public:
  audio::SystemAudioSource::Deliver deliver() {
    return [this](audio::RawAudio block) {
      if (stopped_.load()) after_stop_.store(true);
      std::lock_guard lock(mutex_);
      formats_.push_back(block.format);
      auto mono = audio::convert_to_pcm16_mono_48k(block.format, block.buffers);
      if (mono) {
        for (const std::int16_t sample : *mono) mono_.push_back(static_cast<float>(sample) / 32767);
      } else {
        ++rejected_;
      }
      const std::uint32_t channels = block.format.channels_per_frame;
      if (block.buffers.size() != 1 || channels == 0) return;
      const auto& bytes = block.buffers.front().bytes;
      for (std::size_t at = 0; at + 4 * channels <= bytes.size(); at += 4 * channels) {
        float sample = 0;
        std::memcpy(&sample, bytes.data() + at, sizeof sample);
        samples_.push_back(sample);
      }
    };
  }

  // From now on nothing may arrive.
  void stop() { stopped_.store(true); }
  bool delivered_after_stop() const { return after_stop_.load(); }

  std::vector<float> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::vector<float> mono() const {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  // Blocks the converter refused.
  std::size_t rejected() const {
    std::lock_guard lock(mutex_);
    return rejected_;
  }
  std::vector<audio::AudioStreamFormat> formats() const {
    std::lock_guard lock(mutex_);
    return formats_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<float> mono_;
  std::size_t rejected_ = 0;
  std::vector<audio::AudioStreamFormat> formats_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> after_stop_{false};
};

}  // namespace kivo::pulse::testing
