// Fakes for the dispatcher's tests: a pipeline that records what it was
// asked, and features whose answers a test sets.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo/pipeline/capture_pipeline.hpp"
#include "runtime/agent_state.hpp"

namespace kivo::agent::testing {

// Shared between the test and every FakePipeline it hands out, so the calls stay readable after
// the state drops or replaces a pipeline.
struct PipelineLog {
  std::vector<std::string> calls;
  // The next this many reconfigure calls fail.
  int failing_reconfigures = 0;
};

// A capture pipeline that logs each command as a text line, fails reconfigures on request and
// reports a geometry the test can set.
class FakePipeline final : public pipeline::CapturePipeline {
 public:
  explicit FakePipeline(std::shared_ptr<PipelineLog> log) : log_(std::move(log)) {}

  // Starts as a 1920x1080 surface at epoch 5, so tests have a geometry before any reconfigure.
  std::optional<protocol::CaptureGeometry> current_geometry =
      protocol::CaptureGeometry{.reconfigure_generation = 0,
                                .epoch = 5,
                                .display_id = 1,
                                .display_bounds_points = {},
                                .surface_size_px = {1920, 1080},
                                .content_rect_px = {}};
  // When set, set_target_bitrate logs the call and then fails with this error.
  std::optional<KivoError> bitrate_failure;

  Result<void> stop() override {
    log_->calls.push_back("stop");
    // After stop, status reports not running with capture.stopped.
    running_ = false;
    return {};
  }
  void request_keyframe() override { log_->calls.push_back("request_keyframe"); }
  // Logs the requested size, and a failure leaves the generation unchanged: with
  // failing_reconfigures at 1, a first call for 1280x720 logs "reconfigure 1280x720", drops the
  // count to 0 and fails, and the next call returns generation 1.
  Result<std::uint64_t> reconfigure(const protocol::CaptureConfig& config) override {
    log_->calls.push_back(fmt::format("reconfigure {}x{}", config.width, config.height));
    if (log_->failing_reconfigures > 0) {
      --log_->failing_reconfigures;
      return fail(KivoError::invalid_message("capture refused the size"));
    }
    ++generation_;
    return generation_;
  }
  Result<void> set_target_bitrate(std::uint32_t kbps) override {
    log_->calls.push_back(fmt::format("set_target_bitrate {}", kbps));
    if (bitrate_failure) return fail(*bitrate_failure);
    return {};
  }
  Result<void> set_audio_enabled(bool enabled, pipeline::AudioPacketSequence sequence) override {
    // Logs whether a sequence was passed, e.g. "set_audio_enabled true true".
    log_->calls.push_back(fmt::format("set_audio_enabled {} {}", enabled, sequence != nullptr));
    return {};
  }
  protocol::CaptureStatus status() const override {
    return {.running = running_,
            .backend = "screencapturekit_videotoolbox",
            .message_key = running_ ? "capture.running" : "capture.stopped"};
  }
  protocol::CaptureDiagnostics diagnostics() const override {
    protocol::CaptureDiagnostics diagnostics;
    diagnostics.agent_generation = 999;  // the report must overwrite it
    // A nonzero counter a test can look for in the report.
    diagnostics.vt_output_ok = 42;
    return diagnostics;
  }
  std::optional<protocol::CaptureGeometry> geometry() const override { return current_geometry; }
  // The fake shares no running flag.
  std::shared_ptr<const std::atomic<bool>> running_flag() const override { return nullptr; }
  // Stamps the current geometry, or a default one when none is set, with the expected generation
  // (0 when absent), moves its epoch on by one and keeps it: from epoch 5, two waits give epochs 6
  // and 7.
  Result<protocol::CaptureGeometry> wait_for_geometry(
      std::optional<std::uint64_t> expected_generation) override {
    protocol::CaptureGeometry geometry = current_geometry.value_or(protocol::CaptureGeometry{});
    geometry.reconfigure_generation = expected_generation.value_or(0);
    geometry.epoch += 1;
    current_geometry = geometry;
    return geometry;
  }

 private:
  std::shared_ptr<PipelineLog> log_;
  std::uint64_t generation_ = 0;
  bool running_ = true;
};

// The answers the dispatcher's tests set, and one log of what the features
// were asked, in order. Every feature not named here stays unbuilt.
struct FakeFeatures {
  std::shared_ptr<PipelineLog> pipeline_log = std::make_shared<PipelineLog>();
  // One ordered log of the non-pipeline feature calls, each a short text line such as
  // "stop_input_worker".
  std::vector<std::string> calls;
  bool screen_capture_granted = true;
  bool post_event_granted = true;
  // What FakeInput reports as the input worker's state.
  bool worker_running = true;
  std::vector<protocol::AltTabApp> windows;

  // Features answering from this record, which must outlive them.
  Features features();
};

// Installs a fresh FakePipeline on the shared log and takes the config and epoch, then moves the
// input epoch on by one, so a session start shows up in a later flush_input_queue line.
class FakeCapture final : public CaptureFeature {
 public:
  explicit FakeCapture(FakeFeatures& fakes) : fakes_(fakes) {}
  Result<void> start_session(AgentState& state, const protocol::CaptureConfig& config,
                             std::uint64_t capture_epoch) override {
    fakes_.calls.push_back(fmt::format("start_capture_session {}", capture_epoch));
    state.capture_pipeline = std::make_unique<FakePipeline>(fakes_.pipeline_log);
    state.capture_config = config;
    state.capture_epoch = capture_epoch;
    state.input_epoch = state.input_epoch + 1;
    return {};
  }

 private:
  FakeFeatures& fakes_;
};

// Permission preflights answer straight from the record's flags and never fail.
class FakePermissions final : public PermissionsFeature {
 public:
  explicit FakePermissions(FakeFeatures& fakes) : fakes_(fakes) {}
  Result<bool> preflight_screen_capture() override { return fakes_.screen_capture_granted; }
  Result<bool> preflight_post_event() override { return fakes_.post_event_granted; }

 private:
  FakeFeatures& fakes_;
};

class FakeInput final : public InputFeature {
 public:
  explicit FakeInput(FakeFeatures& fakes) : fakes_(fakes) {}
  // Records the stamp's agent generation and the command's input epoch, and always accepts.
  Expected<void, protocol::AgentError> enqueue(
      AgentState&, const protocol::AgentStamp& stamp, const protocol::InjectInput& command,
      const std::optional<protocol::CaptureGeometry>&) override {
    fakes_.calls.push_back(
        fmt::format("enqueue_input {} {}", stamp.agent_generation, command.input_epoch));
    return {};
  }
  bool worker_running() const override { return fakes_.worker_running; }
  // Logs the input epoch as it stands at the flush.
  void flush_queue(AgentState& state) override {
    fakes_.calls.push_back(fmt::format("flush_input_queue {}", state.input_epoch));
  }
  void stop_worker(AgentState&) override { fakes_.calls.push_back("stop_input_worker"); }

 private:
  FakeFeatures& fakes_;
};

class FakeDisplays final : public DisplaysFeature {
 public:
  explicit FakeDisplays(FakeFeatures& fakes) : fakes_(fakes) {}
  void restore_physical_mode(std::string_view reason) override {
    fakes_.calls.push_back(fmt::format("restore_display {}", reason));
  }

 private:
  FakeFeatures& fakes_;
};

// Only the alt-tab list is faked; activate_owner stays the base version and answers NotImplemented
// "windows".
class FakeWindows final : public WindowsFeature {
 public:
  explicit FakeWindows(FakeFeatures& fakes) : fakes_(fakes) {}
  Result<std::vector<protocol::AltTabApp>> list_alt_tab() override { return fakes_.windows; }

 private:
  FakeFeatures& fakes_;
};

// Keeps no record: every command answers with an empty ClipboardResult for its route id.
class FakeClipboard final : public ClipboardFeature {
 public:
  Result<protocol::AgentMessage> command(AgentState&, std::uint64_t route_id,
                                         const ClipboardRouteView&,
                                         const protocol::ClipboardCommandWire&) override {
    return protocol::AgentMessage(
        protocol::agent_msg::ClipboardResult{.route_id = route_id, .payload = {}});
  }
};

// Only failures are faked; queue stays the base version and answers NotImplemented "thumbnails".
class FakeThumbnails final : public ThumbnailsFeature {
 public:
  explicit FakeThumbnails(FakeFeatures& fakes) : fakes_(fakes) {}
  Result<void> queue_failure(AgentState&, const protocol::CaptureDisplayThumbnail& request,
                             std::string_view code) override {
    fakes_.calls.push_back(fmt::format("thumbnail_failure {} {}", request.request_id, code));
    return {};
  }

 private:
  FakeFeatures& fakes_;
};

class FakeStatusUi final : public StatusUiFeature {
 public:
  explicit FakeStatusUi(FakeFeatures& fakes) : fakes_(fakes) {}
  void refresh_history_menu(const std::vector<protocol::HistoryMenuEntry>& entries) override {
    // Logs how many entries the menu got.
    fakes_.calls.push_back(fmt::format("refresh_history_menu {}", entries.size()));
  }

 private:
  FakeFeatures& fakes_;
};

// Builds a fresh set on each call; all of them write to the same calls log and pipeline log.
inline Features FakeFeatures::features() {
  Features features;
  features.capture = std::make_unique<FakeCapture>(*this);
  features.permissions = std::make_unique<FakePermissions>(*this);
  features.input = std::make_unique<FakeInput>(*this);
  features.displays = std::make_unique<FakeDisplays>(*this);
  features.windows = std::make_unique<FakeWindows>(*this);
  features.clipboard = std::make_unique<FakeClipboard>();
  features.thumbnails = std::make_unique<FakeThumbnails>(*this);
  features.status_ui = std::make_unique<FakeStatusUi>(*this);
  return features;
}

}  // namespace kivo::agent::testing
