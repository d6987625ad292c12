// CaptureFeature: how this desktop starts a capture. The rest of a
// capture's life (stop, reconfiguration, key frames, bit rate, audio) goes
// through the pipeline::CapturePipeline that the start installs in
// AgentState, and through capture_session.hpp.
//
// Every method runs on the command loop with the AgentState lock held. The
// base class is the unbuilt feature: NotImplemented "capture".
#pragma once

#include <cstdint>
#include <string>

#include "kivo/core/result.hpp"
#include "kivo/protocol/capture_config.hpp"

namespace kivo::agent {

struct AgentState;

class CaptureFeature {
 public:
  virtual ~CaptureFeature() = default;

  // Replaces the running capture with a new one of `config` under
  // `capture_epoch` (the caller has made no checks); on success the state
  // holds the new pipeline.
  virtual Result<void> start_session(AgentState&, const protocol::CaptureConfig&,
                                     std::uint64_t /*capture_epoch*/) {
    return fail(KivoError::not_implemented("capture"));
  }
};

}  // namespace kivo::agent
