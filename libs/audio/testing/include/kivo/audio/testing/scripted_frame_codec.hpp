// Frame encoders and factories for tests that need failures libopus does not
// produce on demand: a factory that fails a number of times before it hands
// out real Opus encoders, and an encoder whose calls follow a script.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <variant>
#include <vector>

#include "kivo/audio/opus_encoder.hpp"

namespace kivo::audio::testing {

struct FactoryScript {
  // Creations left to fail, with this status, before real encoders follow.
  int failures = 0;
  int status = -7;
  int created = 0;
  int attempts = 0;
};

// A factory over `script` (shared, so the test reads the counts).
AudioEncoderFactory failing_then_opus(std::shared_ptr<FactoryScript> script);

class ScriptedFrameEncoder final : public AudioFrameEncoder {
 public:
  // Each call takes the next outcome; with none left, a 3-byte packet.
  using Outcome = std::variant<std::vector<std::uint8_t>, AudioError>;
  struct Log {
    std::deque<Outcome> outcomes;
    int encodes = 0;
    int resets = 0;
  };

  explicit ScriptedFrameEncoder(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  AudioResult<std::span<const std::uint8_t>> encode(std::span<const std::int16_t> frame) override;
  void reset() override { ++log_->resets; }

 private:
  std::shared_ptr<Log> log_;
  std::vector<std::uint8_t> last_;
};

AudioEncoderFactory scripted_factory(std::shared_ptr<ScriptedFrameEncoder::Log> log);

}  // namespace kivo::audio::testing
