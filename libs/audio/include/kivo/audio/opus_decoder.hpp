// The Opus decoder of the peer's audio: 48 kHz mono, with loss concealment.
//
// AudioFrameDecoder is the seam the playback worker takes, so that tests can
// script decoders (a creation that fails, frames of chosen sizes) without
// libopus. A decoder is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "kivo/audio/audio_error.hpp"

namespace kivo::audio {

// 120 ms at 48 kHz: the longest frame an Opus packet can hold.
inline constexpr std::size_t kMaxDecodedSamples = 5760;

class AudioFrameDecoder {
 public:
  virtual ~AudioFrameDecoder() = default;
  // The samples of one non-empty packet (up to kMaxDecodedSamples), valid
  // until the next call; kOpus with a negative libopus result.
  virtual AudioResult<std::span<const std::int16_t>> decode(
      std::span<const std::uint8_t> packet) = 0;
  // 960 samples standing in for one lost 20 ms packet.
  virtual AudioResult<std::span<const std::int16_t>> conceal() = 0;
  // Forgets the stream so far.
  virtual void reset() = 0;
};

using AudioDecoderFactory = std::function<AudioResult<std::unique_ptr<AudioFrameDecoder>>()>;

class OpusDecoder final : public AudioFrameDecoder {
 public:
  // kOpus "opus error: {status}" with the size libopus reported (when not
  // positive) or the status of the init.
  static AudioResult<std::unique_ptr<OpusDecoder>> create();
  ~OpusDecoder() override;
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  AudioResult<std::span<const std::int16_t>> decode(std::span<const std::uint8_t> packet) override;
  AudioResult<std::span<const std::int16_t>> conceal() override;
  void reset() override;

 private:
  struct State;
  explicit OpusDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

AudioDecoderFactory opus_decoder_factory();

}  // namespace kivo::audio
