/*
 * Converts a linear PCM stream description and its buffers into 16-bit mono samples at the target
 * rate. convert_to_pcm16_mono_48k checks the format id, rate and channel count, picks a sample
 * kind from the flags and bit depth, then averages each frame's channels into one sample.
 * Interleaved input is read from the first buffer only; planar input is read across all buffers.
 * Every input sample goes through read_sample, which scales floats and keeps the upper 16 bits of
 * wider integers. The mono result is then resampled linearly, and failures come back as a PcmError
 * that pcm_error_text turns into a message.
 */
#include "kivo/audio/pcm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kivo::audio {
namespace {

enum class SampleKind : std::uint8_t { kFloat32, kFloat64, kInt16, kInt24, kInt32 };

// Big-endian data is rejected whatever its type. Float data must be 32 or 64 bits wide. Integer
// data must carry the signed flag and be 16, 24 or 32 bits wide, so unsigned integers always fail.
Expected<SampleKind, PcmError> sample_kind_of(const AudioStreamFormat& format) {
  const std::uint32_t flags = format.format_flags;
  if ((flags & kFormatFlagIsBigEndian) != 0) return fail(PcmError::kUnsupportedSampleFormat);
  if ((flags & kFormatFlagIsFloat) != 0) {
    if (format.bits_per_channel == 32) return SampleKind::kFloat32;
    if (format.bits_per_channel == 64) return SampleKind::kFloat64;
    return fail(PcmError::kUnsupportedSampleFormat);
  }
  if ((flags & kFormatFlagIsSignedInteger) == 0) return fail(PcmError::kUnsupportedSampleFormat);
  switch (format.bits_per_channel) {
    case 16:
      return SampleKind::kInt16;
    case 24:
      return SampleKind::kInt24;
    case 32:
      return SampleKind::kInt32;
    default:
      return fail(PcmError::kUnsupportedSampleFormat);
  }
}

std::int16_t clamp_to_i16(std::int64_t value) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(value, -32768, 32767));
}

std::int16_t float_to_i16(double value) {
  if (!std::isfinite(value)) return 0;
  const double scaled = std::round(std::clamp(value, -1.0, 1.0) * 32767.0);
  return clamp_to_i16(static_cast<std::int64_t>(scaled));
}

// The sample at `at`, which the caller has checked lies inside the buffer.
std::int16_t read_sample(SampleKind kind, const std::uint8_t* at) {
  switch (kind) {
    case SampleKind::kFloat32: {
      float value = 0;
      std::memcpy(&value, at, sizeof value);
      return float_to_i16(static_cast<double>(value));
    }
    case SampleKind::kFloat64: {
      double value = 0;
      std::memcpy(&value, at, sizeof value);
      return float_to_i16(value);
    }
    case SampleKind::kInt16: {
      std::int16_t value = 0;
      std::memcpy(&value, at, sizeof value);
      return value;
    }
    case SampleKind::kInt24:
      // The upper two bytes of the little-endian sample.
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[1] | (at[2] << 8)));
    case SampleKind::kInt32: {
      std::int32_t value = 0;
      std::memcpy(&value, at, sizeof value);
      // Keeps the upper 16 bits and drops the lower 16; for example 0x12345678 gives 0x1234.
      return static_cast<std::int16_t>(value >> 16);
    }
  }
  // Reached only for a kind value outside the enum.
  return 0;
}

// Only the first buffer is read; any further buffers are ignored.
Expected<std::vector<std::int16_t>, PcmError> mix_interleaved(const AudioStreamFormat& format,
                                                              std::span<const AudioBuffer> buffers,
                                                              SampleKind kind,
                                                              std::uint64_t bytes_per_sample) {
  if (buffers.empty()) return fail(PcmError::kInvalidBufferLayout);
  const std::uint64_t channels = format.channels_per_frame;
  // A zero bytes_per_frame is taken to mean tightly packed frames; for example 2 channels of
  // 4-byte floats give 8 bytes.
  const std::uint64_t bytes_per_frame =
      format.bytes_per_frame != 0 ? format.bytes_per_frame : bytes_per_sample * channels;
  // A frame must hold every channel's sample, or reading it runs into the
  // next frame or past the buffer.
  if (bytes_per_frame < bytes_per_sample * channels) return fail(PcmError::kInvalidBufferLayout);

  const auto& bytes = buffers.front().bytes;
  // A trailing partial frame is dropped; for example 100 bytes at 8 bytes per frame give 12
  // frames, and 4 bytes go unread.
  const std::uint64_t frames = bytes.size() / bytes_per_frame;
  std::vector<std::int16_t> mono;
  mono.reserve(frames);
  for (std::uint64_t frame = 0; frame < frames; ++frame) {
    const std::uint8_t* base = bytes.data() + frame * bytes_per_frame;
    std::int64_t sum = 0;
    for (std::uint64_t channel = 0; channel < channels; ++channel) {
      sum += read_sample(kind, base + channel * bytes_per_sample);
    }
    // Integer division truncates toward zero; for example channel samples 3 and -4 average to -1 /
    // 2 = 0.
    mono.push_back(clamp_to_i16(sum / static_cast<std::int64_t>(channels)));
  }
  return mono;
}

// Each buffer holds its own channels interleaved, and together the buffers make up one frame.
// format.bytes_per_frame plays no part here.
Expected<std::vector<std::int16_t>, PcmError> mix_planar(std::span<const AudioBuffer> buffers,
                                                         SampleKind kind,
                                                         std::uint64_t bytes_per_sample) {
  std::uint64_t total_channels = 0;
  std::uint64_t frames = std::numeric_limits<std::uint64_t>::max();
  for (const auto& buffer : buffers) {
    if (buffer.channels == 0) continue;
    total_channels += buffer.channels;
    // The frame count is the smallest over all buffers, so no buffer is read past its end; for
    // example 1-channel buffers of 400 and 392 bytes at 4 bytes per sample give min(100, 98) = 98
    // frames.
    frames =
        std::min<std::uint64_t>(frames, buffer.bytes.size() / (bytes_per_sample * buffer.channels));
  }
  // No buffers, or only zero-channel ones; without this check frames would still hold the uint64
  // maximum.
  if (total_channels == 0) return fail(PcmError::kInvalidBufferLayout);

  std::vector<std::int16_t> mono;
  mono.reserve(frames);
  for (std::uint64_t frame = 0; frame < frames; ++frame) {
    std::int64_t sum = 0;
    for (const auto& buffer : buffers) {
      const std::uint64_t step = bytes_per_sample * buffer.channels;
      for (std::uint64_t channel = 0; channel < buffer.channels; ++channel) {
        sum += read_sample(kind, buffer.bytes.data() + frame * step + channel * bytes_per_sample);
      }
    }
    mono.push_back(clamp_to_i16(sum / static_cast<std::int64_t>(total_channels)));
  }
  return mono;
}

// Resamples by linear interpolation between the two nearest input samples.
std::vector<std::int16_t> resample_to_48k(std::vector<std::int16_t> samples, double rate) {
  // A rate equal to the target, within double epsilon, passes through unchanged.
  if (std::fabs(rate - kTargetSampleRate) < std::numeric_limits<double>::epsilon()) {
    return samples;
  }
  const std::size_t count = samples.size();
  const auto out_count =
      static_cast<std::size_t>(std::llround(static_cast<double>(count) * kTargetSampleRate / rate));
  if (out_count == 0) return {};
  // With only one sample there is nothing to interpolate, so it is repeated.
  if (count == 1) return std::vector<std::int16_t>(out_count, samples.front());

  std::vector<std::int16_t> out;
  out.reserve(out_count);
  // Input samples advanced per output sample. At 44100 Hz into 48000 Hz this is 0.91875, so output
  // 3 sits at position 2.75625 and takes 0.75625 of the way from sample 2 to sample 3.
  const double step = rate / kTargetSampleRate;
  for (std::size_t i = 0; i < out_count; ++i) {
    const double position = step * static_cast<double>(i);
    const double floor = std::floor(position);
    const auto k = static_cast<std::size_t>(floor);
    // Both indices are clamped to the last sample, so positions past the end repeat the final
    // value.
    const double a = samples[std::min(k, count - 1)];
    const double b = samples[std::min(k + 1, count - 1)];
    const double value = std::round(a + (position - floor) * (b - a));
    out.push_back(clamp_to_i16(static_cast<std::int64_t>(value)));
  }
  return out;
}

}  // namespace

std::string_view pcm_error_text(PcmError error) {
  switch (error) {
    case PcmError::kNotLinearPcm:
      return "audio format is not linear PCM";
    case PcmError::kUnsupportedSampleFormat:
      return "unsupported sample format";
    case PcmError::kInvalidBufferLayout:
      return "invalid audio buffer layout";
    case PcmError::kUnsupportedSampleRate:
      return "unsupported sample rate";
  }
  // Reached only for a value outside the enum.
  return "unsupported sample format";
}

Expected<std::vector<std::int16_t>, PcmError> convert_to_pcm16_mono_48k(
    const AudioStreamFormat& format, std::span<const AudioBuffer> buffers) {
  if (format.format_id != kFormatLinearPcm) return fail(PcmError::kNotLinearPcm);
  const double rate = format.sample_rate;
  // The rate is checked before the buffers are touched; NaN fails the isfinite test.
  if (!std::isfinite(rate) || rate < kMinSampleRate || rate > kMaxSampleRate) {
    return fail(PcmError::kUnsupportedSampleRate);
  }
  if (format.channels_per_frame == 0) return fail(PcmError::kInvalidBufferLayout);
  const auto kind = sample_kind_of(format);
  if (!kind) return fail(kind.error());
  // For example, a 24-bit depth gives 3 bytes per sample.
  const std::uint64_t bytes_per_sample = format.bits_per_channel / 8;

  const bool planar = (format.format_flags & kFormatFlagIsNonInterleaved) != 0;
  auto mono = planar ? mix_planar(buffers, *kind, bytes_per_sample)
                     : mix_interleaved(format, buffers, *kind, bytes_per_sample);
  // A layout error from either mixer is returned as it is, and nothing is resampled.
  if (!mono) return mono;
  return resample_to_48k(std::move(*mono), rate);
}

}  // namespace kivo::audio
