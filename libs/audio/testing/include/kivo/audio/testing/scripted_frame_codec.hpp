// Frame codecs and factories for tests that need failures libopus does not
// produce on demand: a factory that fails a number of times before it hands
// out real Opus encoders, an encoder whose calls follow a script, and a
// decoder that turns "stamped" packets into frames of a known value, so that
// a test can tell which packet it hears and how late.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <variant>
#include <vector>

#include "kivo/audio/opus_decoder.hpp"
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

// A packet that decodes to `samples` samples of the value `stamp`.
std::vector<std::uint8_t> stamped_packet(std::int16_t stamp, std::uint16_t samples = 960);
// A packet that fails to decode (OPUS_INVALID_PACKET).
std::vector<std::uint8_t> bad_packet();

class StampDecoder final : public AudioFrameDecoder {
 public:
  struct Log {
    int creations_to_fail = 0;
    int created = 0;
    int decodes = 0;
    int conceals = 0;
    int resets = 0;
  };
  explicit StampDecoder(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  AudioResult<std::span<const std::int16_t>> decode(std::span<const std::uint8_t> packet) override;
  // 960 samples of silence.
  AudioResult<std::span<const std::int16_t>> conceal() override;
  void reset() override { ++log_->resets; }

 private:
  std::shared_ptr<Log> log_;
  std::vector<std::int16_t> frame_;
};

AudioDecoderFactory stamp_decoders(std::shared_ptr<StampDecoder::Log> log);

}  // namespace kivo::audio::testing
