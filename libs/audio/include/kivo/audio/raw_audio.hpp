// RawAudio: one block of captured system audio as the capture device
// delivered it, bytes copied once, format described field by field.
//
// The format record and its flag bits follow the Core Audio stream
// description, which is also the vocabulary the capture side of the agent
// speaks; a backend describes its own device format in these terms.
#pragma once

#include <cstdint>
#include <vector>

namespace kivo::audio {

// 'lpcm': linear PCM, the only format identifier the converter reads.
inline constexpr std::uint32_t kFormatLinearPcm = 0x6C70636D;

// Format flags.
inline constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

struct AudioStreamFormat {
  double sample_rate = 0;
  std::uint32_t format_id = 0;
  std::uint32_t format_flags = 0;
  std::uint32_t bytes_per_packet = 0;
  std::uint32_t frames_per_packet = 0;
  // 0: derived from the bits and the channel count.
  std::uint32_t bytes_per_frame = 0;
  std::uint32_t channels_per_frame = 0;
  std::uint32_t bits_per_channel = 0;
  friend bool operator==(const AudioStreamFormat&, const AudioStreamFormat&) = default;
};

// One buffer of a block: interleaved, it holds every channel; non-interleaved,
// one buffer per channel (or per group of channels).
struct AudioBuffer {
  std::vector<std::uint8_t> bytes;
  std::uint32_t channels = 0;
  friend bool operator==(const AudioBuffer&, const AudioBuffer&) = default;
};

struct RawAudio {
  AudioStreamFormat format;
  std::vector<AudioBuffer> buffers;
  friend bool operator==(const RawAudio&, const RawAudio&) = default;
};

// How many raw blocks wait for the encoder; older ones are dropped first, so
// audio is lost rather than delayed.
inline constexpr std::size_t kRawAudioQueueLimit = 24;

}  // namespace kivo::audio
