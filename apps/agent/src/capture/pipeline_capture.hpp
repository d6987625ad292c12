// PipelineCapture: the capture feature of a desktop whose screen is captured
// through pipeline::CapturePipeline: each start builds a pipeline with the
// desktop's factory and installs it as start_capture_session says.
#pragma once

#include <utility>

#include "capture/capture_feature.hpp"
#include "capture/capture_session.hpp"

namespace kivo::agent {

class PipelineCapture final : public CaptureFeature {
 public:
  explicit PipelineCapture(PipelineFactory create_pipeline)
      : create_pipeline_(std::move(create_pipeline)) {}

  Result<void> start_session(AgentState& state, const protocol::CaptureConfig& config,
                             std::uint64_t capture_epoch) override {
    return start_capture_session(state, config, capture_epoch, create_pipeline_);
  }

 private:
  PipelineFactory create_pipeline_;
};

}  // namespace kivo::agent
