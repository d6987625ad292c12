#include "kivo/audio/testing/scripted_frame_codec.hpp"

#include "kivo/audio/pcm_accumulator.hpp"

namespace kivo::audio::testing {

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
  last_ = std::get<std::vector<std::uint8_t>>(std::move(outcome));
  return std::span<const std::uint8_t>(last_);
}

AudioEncoderFactory scripted_factory(std::shared_ptr<ScriptedFrameEncoder::Log> log) {
  return [log]() -> AudioResult<std::unique_ptr<AudioFrameEncoder>> {
    return std::unique_ptr<AudioFrameEncoder>(std::make_unique<ScriptedFrameEncoder>(log));
  };
}

}  // namespace kivo::audio::testing
