/*
 * Wraps a mono 48 kHz libopus decoder behind AudioFrameDecoder. create() sizes and zero-fills
 * memory for the libopus state and initialises it in place. decode() and conceal() both write into
 * one scratch buffer and return a span over it, so each result stays valid only until the next
 * call. reset() clears the decoder's history, and opus_decoder_factory adapts create() to the
 * factory type the playback worker takes.
 */
#include "kivo/audio/opus_decoder.hpp"

#include <opus/opus.h>

#include <limits>
#include <vector>

#include "kivo/audio/pcm_accumulator.hpp"

namespace kivo::audio {

struct OpusDecoder::State {
  // The libopus state in zero-filled memory of the size libopus asks for.
  std::vector<unsigned char> memory;
  // Sized to kMaxDecodedSamples, the most any decode call is allowed to write.
  std::vector<opus_int16> scratch = std::vector<opus_int16>(kMaxDecodedSamples);

  ::OpusDecoder* decoder() { return reinterpret_cast<::OpusDecoder*>(memory.data()); }

  AudioResult<std::span<const std::int16_t>> result(int samples) {
    // A negative sample count from opus_decode is a libopus error code, kept in AudioError::opus.
    if (samples < 0) return fail(AudioError::opus(samples));
    return std::span<const std::int16_t>(scratch.data(), static_cast<std::size_t>(samples));
  }
};

AudioResult<std::unique_ptr<OpusDecoder>> OpusDecoder::create() {
  const int size = opus_decoder_get_size(1);
  if (size <= 0) return fail(AudioError::opus(size));
  auto state = std::make_unique<State>();
  state->memory.assign(static_cast<std::size_t>(size), 0);
  const int status = opus_decoder_init(state->decoder(), 48000, 1);
  if (status != OPUS_OK) return fail(AudioError::opus(status));
  return std::unique_ptr<OpusDecoder>(new OpusDecoder(std::move(state)));
}

OpusDecoder::OpusDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpusDecoder::~OpusDecoder() = default;

AudioResult<std::span<const std::int16_t>> OpusDecoder::decode(
    std::span<const std::uint8_t> packet) {
  // An audio packet's length field is 16 bits, so every packet fits.
  if (packet.empty() || packet.size() > std::numeric_limits<opus_int32>::max()) {
    // Lost frames go through conceal(); here an empty packet counts as a bad argument.
    return fail(AudioError::opus(OPUS_BAD_ARG));
  }
  return state_->result(opus_decode(state_->decoder(), packet.data(),
                                    static_cast<opus_int32>(packet.size()), state_->scratch.data(),
                                    static_cast<int>(kMaxDecodedSamples), 0));
}

AudioResult<std::span<const std::int16_t>> OpusDecoder::conceal() {
  // Null data asks libopus for loss concealment; a frame size of kFrameSamples makes it synthesise
  // exactly one 960-sample frame.
  return state_->result(opus_decode(state_->decoder(), nullptr, 0, state_->scratch.data(),
                                    static_cast<int>(kFrameSamples), 0));
}

void OpusDecoder::reset() {
  // The status of the reset request is not checked.
  opus_decoder_ctl(state_->decoder(), OPUS_RESET_STATE);
}

AudioDecoderFactory opus_decoder_factory() {
  return []() -> AudioResult<std::unique_ptr<AudioFrameDecoder>> {
    auto decoder = OpusDecoder::create();
    if (!decoder) return fail(std::move(decoder).error());
    return std::unique_ptr<AudioFrameDecoder>(std::move(*decoder));
  };
}

}  // namespace kivo::audio
