// How a failure of the audio capture is kept for the status report: domain
// "audio", the libopus status (or 0) as the code, the text as the detail,
// observed now.
#pragma once

#include <cstdint>
#include <string>

#include "kivo/core/clock.hpp"
#include "kivo/protocol/capture_status.hpp"

namespace kivo::pipeline {

inline constexpr std::string_view kAudioFailureDomain = "audio";

inline protocol::CaptureErrorRecord audio_failure_record(std::string detail, std::int64_t code) {
  return protocol::CaptureErrorRecord{.domain = std::string(kAudioFailureDomain),
                                      .code = code,
                                      .detail = std::move(detail),
                                      .observed_unix_ms = unix_ms_now()};
}

}  // namespace kivo::pipeline
