// AudioError: the error value of the audio library. Its display texts are
// fixed; the agent turns one into KivoError::InvalidMessage with that text
// as the reason (to_kivo_error).
//
//   kOpus           "opus error: {status}"       a libopus status code
//   kPcm            "pcm conversion failed: {}"  a PcmError text (pcm.hpp)
//   kInvalidPacket  "invalid audio packet: {}"
//   kQueue          "audio queue error: {}"      the output device failed
//   kWorkerStopped  "audio worker stopped"
//   kFrameSize      "opus encoder requires 960 samples, got {count}"
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "kivo/core/error.hpp"
#include "kivo/core/result.hpp"

namespace kivo::audio {

class AudioError {
 public:
  enum class Kind : std::uint8_t {
    kOpus,
    kPcm,
    kInvalidPacket,
    kQueue,
    kWorkerStopped,
    kFrameSize,
  };

  static AudioError opus(int status);
  static AudioError pcm(std::string reason);
  static AudioError invalid_packet(std::string reason);
  static AudioError queue(std::string reason);
  static AudioError worker_stopped();
  // A frame of `count` samples given to an encoder that takes `required`.
  static AudioError frame_size(std::size_t required, std::size_t count);

  Kind kind() const { return kind_; }
  // The libopus status of kOpus; 0 otherwise.
  int opus_status() const { return status_; }
  std::string display() const;
  KivoError to_kivo_error() const { return KivoError::invalid_message(display()); }

  friend bool operator==(const AudioError&, const AudioError&) = default;

 private:
  AudioError(Kind kind, std::string text, int status = 0)
      : kind_(kind), text_(std::move(text)), status_(status) {}

  Kind kind_;
  std::string text_;
  int status_ = 0;
};

template <class T>
using AudioResult = Expected<T, AudioError>;

}  // namespace kivo::audio

template <>
struct fmt::formatter<kivo::audio::AudioError> : fmt::formatter<std::string_view> {
  auto format(const kivo::audio::AudioError& error, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
