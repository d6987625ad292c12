// Conversion of captured audio to what the encoder takes: signed 16-bit
// mono at 48 kHz. Pure functions, safe on any thread.
//
// Channels are mixed down by their average (summed in 64 bits); other rates
// are resampled by linear interpolation. The format is checked before a
// single sample is read: the bytes of a frame must hold its channels' samples,
// and the rate must lie within [kMinSampleRate, kMaxSampleRate], so that no
// description can make the converter read past a buffer or allocate without
// bound.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kivo/audio/raw_audio.hpp"
#include "kivo/core/result.hpp"

namespace kivo::audio {

inline constexpr double kTargetSampleRate = 48000.0;
inline constexpr double kMinSampleRate = 8000.0;
inline constexpr double kMaxSampleRate = 384000.0;

enum class PcmError : std::uint8_t {
  kNotLinearPcm,             // "audio format is not linear PCM"
  kUnsupportedSampleFormat,  // "unsupported sample format"
  kInvalidBufferLayout,      // "invalid audio buffer layout"
  kUnsupportedSampleRate,    // "unsupported sample rate"
};

std::string_view pcm_error_text(PcmError error);

// The block as 16-bit mono samples at 48 kHz (possibly none).
//
// Interleaved: the first buffer holds whole frames of `channels_per_frame`
// samples, `bytes_per_frame` apart. Non-interleaved: every buffer with
// channels holds its channels' samples interleaved among themselves; the
// shortest buffer decides the frame count.
Expected<std::vector<std::int16_t>, PcmError> convert_to_pcm16_mono_48k(
    const AudioStreamFormat& format, std::span<const AudioBuffer> buffers);

}  // namespace kivo::audio
