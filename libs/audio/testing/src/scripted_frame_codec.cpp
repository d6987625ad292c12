/*
 * Scripted codecs for tests. failing_then_opus fails a set number of creations before delegating
 * to the real Opus factory. ScriptedFrameEncoder plays back outcomes queued in a shared Log.
 * StampDecoder turns four-byte stamped packets back into frames of one repeated value. Each
 * factory captures its shared Log or script, so the test can steer and read counters after the
 * codecs exist.
 */
#include "kivo/audio/testing/scripted_frame_codec.hpp"

#include "kivo/audio/pcm_accumulator.hpp"

namespace kivo::audio::testing {

// attempts counts every call, created counts only Opus encoders actually made, and each scripted
// failure uses up one of failures.
AudioEncoderFactory failing_then_opus(std::shared_ptr<FactoryScript> script) {
  return [script]() -> AudioResult<std::unique_ptr<AudioFrameEncoder>> {
    ++script->attempts;
    if (script->failures > 0) {
      --script->failures;
      return fail(AudioError::opus(script->status));
    }
    auto encoder = opus_encoder_factory()();
    if (encoder) ++script->created;
    return encoder;
  };
}

// Every call is counted as an encode, even one rejected for its size; with nothing queued it
// returns the bytes 1, 2, 3, and a queued AudioError comes back as a failure.
AudioResult<std::span<const std::uint8_t>> ScriptedFrameEncoder::encode(
    std::span<const std::int16_t> frame) {
  ++log_->encodes;
  if (frame.size() != kFrameSamples) {
    return fail(AudioError::frame_size(kFrameSamples, frame.size()));
  }
  Outcome outcome = std::vector<std::uint8_t>{1, 2, 3};
  if (!log_->outcomes.empty()) {
    outcome = std::move(log_->outcomes.front());
    log_->outcomes.pop_front();
  }
  if (auto* error = std::get_if<AudioError>(&outcome)) return fail(*error);
  // The returned span points into last_, so it is valid only until this encoder's next encode.
  last_ = std::get<std::vector<std::uint8_t>>(std::move(outcome));
  return std::span<const std::uint8_t>(last_);
}

AudioEncoderFactory scripted_factory(std::shared_ptr<ScriptedFrameEncoder::Log> log) {
  return [log]() -> AudioResult<std::unique_ptr<AudioFrameEncoder>> {
    return std::unique_ptr<AudioFrameEncoder>(std::make_unique<ScriptedFrameEncoder>(log));
  };
}

namespace {
constexpr std::uint8_t kBadMark = 0xBD;
}

// Packs the stamp and the sample count little-endian into four bytes; stamp -2 with 960 samples
// gives FE FF C0 03.
std::vector<std::uint8_t> stamped_packet(std::int16_t stamp, std::uint16_t samples) {
  const auto value = static_cast<std::uint16_t>(stamp);
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(samples), static_cast<std::uint8_t>(samples >> 8)};
}

// A single byte, so StampDecoder rejects it on size.
std::vector<std::uint8_t> bad_packet() {
  return {kBadMark};
}

// Reverses stamped_packet: any size other than four fails, otherwise the frame is samples copies
// of the stamp, valid until the next decode or conceal.
AudioResult<std::span<const std::int16_t>> StampDecoder::decode(
    std::span<const std::uint8_t> packet) {
  ++log_->decodes;
  if (packet.size() != 4) return fail(AudioError::opus(-4));
  const auto stamp = static_cast<std::int16_t>(packet[0] | (packet[1] << 8));
  const auto samples = static_cast<std::size_t>(packet[2] | (packet[3] << 8));
  frame_.assign(samples, stamp);
  return std::span<const std::int16_t>(frame_);
}

// Concealment gives kFrameSamples zeros and is counted apart from decodes.
AudioResult<std::span<const std::int16_t>> StampDecoder::conceal() {
  ++log_->conceals;
  frame_.assign(kFrameSamples, 0);
  return std::span<const std::int16_t>(frame_);
}

// Each creation fails while creations_to_fail is positive and uses one of them up; created counts
// only decoders actually made.
AudioDecoderFactory stamp_decoders(std::shared_ptr<StampDecoder::Log> log) {
  return [log]() -> AudioResult<std::unique_ptr<AudioFrameDecoder>> {
    if (log->creations_to_fail > 0) {
      --log->creations_to_fail;
      return fail(AudioError::opus(-7));
    }
    ++log->created;
    return std::unique_ptr<AudioFrameDecoder>(std::make_unique<StampDecoder>(log));
  };
}

}  // namespace kivo::audio::testing
