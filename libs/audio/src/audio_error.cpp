/*
 * Builds AudioError values of each kind and renders them as text; display() puts a prefix for the
 * kind before the stored text. For example, frame_size(960, 480) stores "960 samples, got 480" and
 * displays "opus encoder requires 960 samples, got 480".
 */
#include "kivo/audio/audio_error.hpp"

namespace kivo::audio {

AudioError AudioError::opus(int status) {
  // Keeps both the numeric libopus status and its decimal text.
  return AudioError(Kind::kOpus, std::to_string(status), status);
}
AudioError AudioError::pcm(std::string reason) {
  return AudioError(Kind::kPcm, std::move(reason));
}
AudioError AudioError::invalid_packet(std::string reason) {
  return AudioError(Kind::kInvalidPacket, std::move(reason));
}
AudioError AudioError::queue(std::string reason) {
  return AudioError(Kind::kQueue, std::move(reason));
}
AudioError AudioError::worker_stopped() {
  return AudioError(Kind::kWorkerStopped, "");
}
AudioError AudioError::frame_size(std::size_t required, std::size_t count) {
  return AudioError(Kind::kFrameSize, fmt::format("{} samples, got {}", required, count));
}

std::string AudioError::display() const {
  switch (kind_) {
    case Kind::kOpus:
      return fmt::format("opus error: {}", text_);
    case Kind::kPcm:
      return fmt::format("pcm conversion failed: {}", text_);
    case Kind::kInvalidPacket:
      return fmt::format("invalid audio packet: {}", text_);
    case Kind::kQueue:
      return fmt::format("audio queue error: {}", text_);
    case Kind::kWorkerStopped:
      return "audio worker stopped";
    case Kind::kFrameSize:
      return fmt::format("opus encoder requires {}", text_);
  }
  // Reached only when kind_ holds a value outside the listed enumerators.
  return text_;
}

}  // namespace kivo::audio
