/*
 * Turns captured raw blocks into numbered, packetized Opus frames and hands them to a sender. Each
 * step() reads the shared running and audio_enabled flags. When audio turns on, enter_on creates
 * the encoder or resets the existing one. When audio turns off, enter_off clears the accumulator,
 * the encoder state and the raw queue. While audio is on, each popped block is converted to 16-bit
 * mono at 48 kHz, cut into 960-sample frames, encoded, numbered from the shared counter,
 * packetized and sent. A failed create or encode clears audio_enabled and records the failure; a
 * refused send stops the worker.
 */
#include "kivo/audio/audio_encoder_worker.hpp"

#include "kivo/audio/audio_packet.hpp"
#include "kivo/audio/pcm.hpp"
#include "kivo/core/log.hpp"

namespace kivo::audio {
namespace {
constexpr std::string_view kTarget = "kivo_audio";
}

AudioEncoderWorker::AudioEncoderWorker(AudioEncoderLinks links, AudioEncoderFactory factory)
    : links_(std::move(links)), factory_(std::move(factory)) {}

void AudioEncoderWorker::run() {
  while (step()) {
  }
}

bool AudioEncoderWorker::step() {
  // A cleared running flag makes step() return false, which ends run().
  if (!links_.running->load()) return false;

  if (!links_.audio_enabled->load()) {
    if (audio_ != Audio::kOff) enter_off();
    // Blocks that arrive while audio is off are never encoded; taking one
    // paces the turn.
    (void)links_.raw->pop_for(kRawAudioWait);
    return true;
  }

  if (audio_ != Audio::kOn) {
    enter_on();
    // A failed enter_on has cleared audio_enabled and set audio_ to kUnknown, so this turn ends
    // and the next one takes the off path.
    if (audio_ != Audio::kOn) return true;
  }

  auto block = links_.raw->pop_for(kRawAudioWait);
  if (!block) return true;
  // The counter is fetched again for each block; with no provider, or an empty result, the block
  // is discarded unencoded.
  const AudioPacketSequence sequence = links_.sequence ? links_.sequence() : nullptr;
  if (!sequence) return true;
  return encode_block(*block, *sequence);
}

void AudioEncoderWorker::enter_on() {
  accumulator_.clear();
  if (encoder_) {
    encoder_->reset();
  } else {
    auto created = factory_();
    if (!created) {
      disable_after("failed to create opus encoder", created.error());
      return;
    }
    encoder_ = std::move(*created);
  }
  audio_ = Audio::kOn;
}

void AudioEncoderWorker::enter_off() {
  accumulator_.clear();
  if (encoder_) encoder_->reset();
  links_.raw->clear();
  audio_ = Audio::kOff;
}

// Storing false into the shared flag is what sends the next step down the off path; the error also
// goes to record_failure when one is linked.
void AudioEncoderWorker::disable_after(const char* message, const AudioError& error) {
  KIVO_WARN(kTarget, message, log::field("error", error));
  links_.audio_enabled->store(false);
  if (links_.record_failure) links_.record_failure(error);
  // The next turn sees audio off and does the disable edge's work.
  audio_ = Audio::kUnknown;
}

bool AudioEncoderWorker::encode_block(const RawAudio& block, std::atomic<std::uint32_t>& sequence) {
  auto mono = convert_to_pcm16_mono_48k(block.format, block.buffers);
  // A block the converter refuses is dropped with a TRACE, and capture carries on.
  if (!mono) {
    KIVO_TRACE(kTarget, "dropping unsupported SCK audio sample",
               log::field("error", pcm_error_text(mono.error())));
    return true;
  }
  // One push may yield no frames or several; samples short of a frame wait in the accumulator for
  // the next block.
  for (const auto& frame : accumulator_.push(*mono)) {
    auto opus = encoder_->encode(frame);
    if (!opus) {
      disable_after("opus audio encode failed; disabling capture audio", opus.error());
      encoder_->reset();
      return true;
    }
    // The packet gets the value from before the increment. A packetizing failure below still uses
    // up that number, leaving a gap in the numbering.
    const std::uint32_t number = sequence.fetch_add(1);
    auto packet = encode_audio_packet(number, *opus);
    if (!packet) {
      KIVO_WARN(kTarget, "failed to packetize opus audio",
                log::field("error", packet.error().text()));
      continue;
    }
    // A refused send clears running, so this step and every later one return false.
    if (!links_.send(EncodedAudio{number, std::move(*packet)})) {
      links_.running->store(false);
      return false;
    }
  }
  return true;
}

}  // namespace kivo::audio
