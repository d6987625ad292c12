// The Opus encoder of captured audio: 48 kHz mono, 20 ms frames, set up
// for system audio (music-like, 24 kbit/s unconstrained VBR, complexity 5,
// no in-band FEC, DTX on so that silence costs almost nothing).
//
// AudioFrameEncoder is the seam the encoder worker takes, so that tests can
// script failures libopus never shows on demand. An encoder is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "kivo/audio/audio_error.hpp"

namespace kivo::audio {

class AudioFrameEncoder {
 public:
  virtual ~AudioFrameEncoder() = default;
  // One packet for one 20 ms frame. The bytes stay valid until the next
  // call. A frame of another size than 960 samples is kFrameSize.
  virtual AudioResult<std::span<const std::uint8_t>> encode(
      std::span<const std::int16_t> frame) = 0;
  // Forgets the stream so far (the next frame starts a new one).
  virtual void reset() = 0;
};

using AudioEncoderFactory = std::function<AudioResult<std::unique_ptr<AudioFrameEncoder>>()>;

// What the encoder was told, read back from libopus.
struct OpusEncoderSettings {
  std::int32_t sample_rate = 0;
  std::int32_t application = 0;
  std::int32_t bitrate = 0;
  std::int32_t vbr = 0;
  std::int32_t vbr_constraint = 0;
  std::int32_t complexity = 0;
  std::int32_t signal = 0;
  std::int32_t inband_fec = 0;
  std::int32_t dtx = 0;
  friend bool operator==(const OpusEncoderSettings&, const OpusEncoderSettings&) = default;
};

class OpusEncoder final : public AudioFrameEncoder {
 public:
  // kOpus with the status of the first call that failed (the state's size,
  // the init, or one of the settings in order).
  static AudioResult<std::unique_ptr<OpusEncoder>> create();
  ~OpusEncoder() override;
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  // kOpus with a negative libopus result.
  AudioResult<std::span<const std::uint8_t>> encode(std::span<const std::int16_t> frame) override;
  void reset() override;

  OpusEncoderSettings settings() const;

 private:
  struct State;
  explicit OpusEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// OpusEncoder::create, as the encoder worker takes it.
AudioEncoderFactory opus_encoder_factory();

}  // namespace kivo::audio
