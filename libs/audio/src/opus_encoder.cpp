/*
 * Wraps a mono 48 kHz libopus encoder behind AudioFrameEncoder. create() sizes and zero-fills
 * memory for the libopus state, initialises it in place for general audio, then applies a fixed
 * list of settings, failing on the first request libopus refuses. encode() takes exactly one
 * 960-sample frame and writes at most kOutputBytes into a buffer the State owns; the span it
 * returns is overwritten by the next encode, so encode_audio_packet copies it out. settings()
 * reads the current configuration back, reset() clears the encoder's history, and
 * opus_encoder_factory adapts create() to the factory type the encoder worker takes.
 */
#include "kivo/audio/opus_encoder.hpp"

#include <opus/opus.h>

#include <array>
#include <cstring>
#include <vector>

#include "kivo/audio/pcm_accumulator.hpp"

namespace kivo::audio {
namespace {

constexpr opus_int32 kSampleRate = 48000;
// The output bound passed to opus_encode; a frame that needs more makes the call return a negative
// status.
constexpr std::size_t kOutputBytes = 4000;

}  // namespace

struct OpusEncoder::State {
  // The libopus state lives in memory of our own, zero-filled, of the size
  // libopus asks for; it holds no pointers of its own.
  std::vector<unsigned char> memory;
  std::array<std::uint8_t, kOutputBytes> output{};

  ::OpusEncoder* encoder() { return reinterpret_cast<::OpusEncoder*>(memory.data()); }
  ::OpusEncoder* encoder() const {
    // libopus ctl calls take a non-const encoder pointer, so the const overload used by settings()
    // casts constness away.
    return reinterpret_cast<::OpusEncoder*>(const_cast<unsigned char*>(memory.data()));
  }
};

AudioResult<std::unique_ptr<OpusEncoder>> OpusEncoder::create() {
  const int size = opus_encoder_get_size(1);
  if (size <= 0) return fail(AudioError::opus(size));
  auto state = std::make_unique<State>();
  state->memory.assign(static_cast<std::size_t>(size), 0);
  int status = opus_encoder_init(state->encoder(), kSampleRate, 1, OPUS_APPLICATION_AUDIO);
  if (status != OPUS_OK) return fail(AudioError::opus(status));

  // Each request with its argument of the type libopus reads for it.
  const std::array<std::pair<int, opus_int32>, 7> settings{{
      {OPUS_SET_BITRATE_REQUEST, 24000},
      {OPUS_SET_VBR_REQUEST, 1},
      {OPUS_SET_VBR_CONSTRAINT_REQUEST, 0},
      {OPUS_SET_COMPLEXITY_REQUEST, 5},
      {OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_MUSIC},
      {OPUS_SET_INBAND_FEC_REQUEST, 0},
      {OPUS_SET_DTX_REQUEST, 1},
  }};
  // The settings are 24 kb/s unconstrained VBR, complexity 5, music signal, no in-band FEC and DTX
  // on. Any status other than OPUS_OK aborts create, and the partly built state is freed with it.
  for (const auto& [request, value] : settings) {
    status = opus_encoder_ctl(state->encoder(), request, value);
    if (status != OPUS_OK) return fail(AudioError::opus(status));
  }
  return std::unique_ptr<OpusEncoder>(new OpusEncoder(std::move(state)));
}

OpusEncoder::OpusEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpusEncoder::~OpusEncoder() = default;

AudioResult<std::span<const std::uint8_t>> OpusEncoder::encode(
    std::span<const std::int16_t> frame) {
  // Only whole frames are accepted: 480 samples fails with "opus encoder requires 960 samples, got
  // 480".
  if (frame.size() != kFrameSamples) {
    return fail(AudioError::frame_size(kFrameSamples, frame.size()));
  }
  const opus_int32 length =
      opus_encode(state_->encoder(), frame.data(), static_cast<int>(kFrameSamples),
                  state_->output.data(), static_cast<opus_int32>(state_->output.size()));
  // A negative length is a libopus error code; with DTX on, a silent frame may encode to only a
  // byte or two.
  if (length < 0) return fail(AudioError::opus(length));
  return std::span<const std::uint8_t>(state_->output.data(), static_cast<std::size_t>(length));
}

void OpusEncoder::reset() {
  opus_encoder_ctl(state_->encoder(), OPUS_RESET_STATE);
}

OpusEncoderSettings OpusEncoder::settings() const {
  OpusEncoderSettings out;
  ::OpusEncoder* encoder = state_->encoder();
  // Each pair is a get request and the field that receives its answer.
  const std::array<std::pair<int, std::int32_t*>, 9> reads{{
      {OPUS_GET_SAMPLE_RATE_REQUEST, &out.sample_rate},
      {OPUS_GET_APPLICATION_REQUEST, &out.application},
      {OPUS_GET_BITRATE_REQUEST, &out.bitrate},
      {OPUS_GET_VBR_REQUEST, &out.vbr},
      {OPUS_GET_VBR_CONSTRAINT_REQUEST, &out.vbr_constraint},
      {OPUS_GET_COMPLEXITY_REQUEST, &out.complexity},
      {OPUS_GET_SIGNAL_REQUEST, &out.signal},
      {OPUS_GET_INBAND_FEC_REQUEST, &out.inband_fec},
      {OPUS_GET_DTX_REQUEST, &out.dtx},
  }};
  for (const auto& [request, target] : reads) {
    opus_int32 value = 0;
    // The status is not checked; a refused read leaves 0 in that field.
    opus_encoder_ctl(encoder, request, &value);
    *target = value;
  }
  return out;
}

AudioEncoderFactory opus_encoder_factory() {
  // Each call creates a fresh encoder; a creation error is passed on unchanged.
  return []() -> AudioResult<std::unique_ptr<AudioFrameEncoder>> {
    auto encoder = OpusEncoder::create();
    if (!encoder) return fail(std::move(encoder).error());
    return std::unique_ptr<AudioFrameEncoder>(std::move(*encoder));
  };
}

}  // namespace kivo::audio
