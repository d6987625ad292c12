/*
 * Tests build_status_report against feature fakes that read their answers, by reference, from a
 * ReportedFigures struct in the fixture. Because of this, a test can change the figures between
 * calls and the next report sees the new values. The fixture gives the AgentState fixed generation
 * and epoch numbers, and installs a graphics snapshot function per case. diagnostics() builds a
 * report at a chosen time and returns its capture diagnostics, so each test checks one health
 * section: media errors, graphics, input health across capture, graphics and worker states, and
 * clipboard.
 */
#include "commands/status_report.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "agent_fakes.hpp"

namespace kivo::agent {
namespace {

using protocol::CapabilityHealthState;

// The figures the status report is built from, set by the test.
struct ReportedFigures {
  InputWorkerReport input;
  ClipboardHealthReport clipboard;
};

// Returns the figures as they are at each call, not as they were when the fake was built.
class ReportingInput final : public InputFeature {
 public:
  explicit ReportingInput(const ReportedFigures& figures) : figures_(figures) {}
  InputWorkerReport report() const override { return figures_.input; }

 private:
  const ReportedFigures& figures_;
};

class ReportingClipboard final : public ClipboardFeature {
 public:
  explicit ReportingClipboard(const ReportedFigures& figures) : figures_(figures) {}
  ClipboardHealthReport health() const override { return figures_.clipboard; }

 private:
  const ReportedFigures& figures_;
};

// Both fakes share the one figures object, which must outlive the returned features.
Features reporting(const ReportedFigures& figures) {
  Features features;
  features.input = std::make_unique<ReportingInput>(figures);
  features.clipboard = std::make_unique<ReportingClipboard>(figures);
  return features;
}

class StatusReportTest : public ::testing::Test {
 protected:
  // figures_ is declared before state_, so it already exists when the fakes built here take a
  // reference to it.
  StatusReportTest() : state_(reporting(figures_)) {
    state_.agent_generation = 3;
    state_.capture_epoch = 4;
    state_.input_epoch = 5;
  }

  void set_graphics(GraphicsState graphics, const char* failure = nullptr) {
    // graphics and the failure pointer are captured by value. The pointer must stay valid as long
    // as the state can call this function; the tests pass string literals. A failure text always
    // comes with a failure count of 2.
    state_.graphics_snapshot = [graphics, failure] {
      GraphicsSnapshot snapshot;
      snapshot.state = graphics;
      if (failure != nullptr) {
        snapshot.failure_count = 2;
        snapshot.failure_text = std::string(failure);
      }
      return snapshot;
    };
  }

  // Dereferences the report's diagnostics, so these tests expect build_status_report to fill them
  // every time. The time defaults to 1000.
  protocol::CaptureDiagnostics diagnostics(std::uint64_t now = 1000) {
    return *build_status_report(state_, now).diagnostics;
  }

  ReportedFigures figures_;
  // The same figures seen through a pointer; tests change the fakes' answers through it.
  ReportedFigures* features_ = &figures_;
  AgentState state_;
};

// The recorded error keeps the "media" domain and the errno as its code, and its detail is the
// error's displayed text.
TEST_F(StatusReportTest, AFailedMediaWriteIsReportedWithItsErrno) {
  record_media_error(*state_.media_diagnostics, KivoError::io_errno(EPIPE));
  const auto last = diagnostics().last_media_error;
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->domain, "media");
  EXPECT_EQ(last->code, EPIPE);
  EXPECT_EQ(last->detail, KivoError::io_errno(EPIPE).display());
  EXPECT_GT(last->observed_unix_ms, 0u);
}

// The graphics error takes its time from the now passed to the report, 123456, and its code is 0.
// The input epoch, 5, is copied from the state.
TEST_F(StatusReportTest, GraphicsFailureIsObservedWhenReported) {
  set_graphics(GraphicsState::kLost, "X server connection lost");
  const auto graphics = diagnostics(123456).graphics_health;
  EXPECT_EQ(graphics.state, CapabilityHealthState::kLost);
  EXPECT_EQ(graphics.failure_count, 2u);
  ASSERT_TRUE(graphics.last_error.has_value());
  EXPECT_EQ(graphics.last_error->domain, "graphics");
  EXPECT_EQ(graphics.last_error->code, 0);
  EXPECT_EQ(graphics.last_error->observed_unix_ms, 123456u);
  EXPECT_EQ(graphics.input_epoch, 5u);
}

// The checks run in order: without a capture pipeline, input is stopped whatever else holds; lost
// or not-ready graphics come next; only with ready graphics does the worker decide between ready,
// unavailable and starting.
TEST_F(StatusReportTest, InputHealthFollowsCaptureGraphicsAndTheWorker) {
  enum class Worker { kNone, kRunning, kExitedWithFailure };
  struct Case {
    const char* name;
    bool capture;
    GraphicsState graphics;
    Worker worker;
    CapabilityHealthState expected;
  };
  const std::vector<Case> cases{
      {"no capture", false, GraphicsState::kReady, Worker::kRunning,
       CapabilityHealthState::kStopped},
      {"graphics lost", true, GraphicsState::kLost, Worker::kRunning, CapabilityHealthState::kLost},
      {"graphics not ready", true, GraphicsState::kNotReady, Worker::kRunning,
       CapabilityHealthState::kStarting},
      {"worker running", true, GraphicsState::kReady, Worker::kRunning,
       CapabilityHealthState::kReady},
      {"worker exited with a failure", true, GraphicsState::kReady, Worker::kExitedWithFailure,
       CapabilityHealthState::kUnavailable},
      {"no worker yet", true, GraphicsState::kReady, Worker::kNone,
       CapabilityHealthState::kStarting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared on each case so that one case's pipeline does not carry into the next.
    state_.capture_pipeline.reset();
    if (c.capture) {
      state_.capture_pipeline =
          std::make_unique<testing::FakePipeline>(std::make_shared<testing::PipelineLog>());
    }
    set_graphics(c.graphics);
    // The report is reset so that an exit failure set by an earlier case is gone before the worker
    // flag is set.
    features_->input = InputWorkerReport{};
    features_->input.worker_running = c.worker == Worker::kRunning;
    if (c.worker == Worker::kExitedWithFailure) {
      features_->input.current_generation_exit_failure = protocol::CaptureErrorRecord{};
      features_->input.current_generation_exit_failure->domain = "input";
      features_->input.current_generation_exit_failure->detail = "XTEST gone";
    }
    const auto input = diagnostics().input_health;
    EXPECT_EQ(input.state, c.expected);
    // The input section's error is the worker's exit failure, and it is empty whenever no failure
    // was set.
    EXPECT_EQ(input.last_error, features_->input.current_generation_exit_failure);
  }
}

// The clipboard section reads as unknown until the feature reports a state. Once it does, the
// section carries that state and the agent generation, 3.
TEST_F(StatusReportTest, ClipboardHealthIsLeftOutWhileUnknown) {
  EXPECT_TRUE(diagnostics().clipboard_health.is_unknown());
  features_->clipboard.state = CapabilityHealthState::kReady;
  const auto clipboard = diagnostics().clipboard_health;
  EXPECT_EQ(clipboard.state, CapabilityHealthState::kReady);
  EXPECT_EQ(clipboard.agent_generation, 3u);
}

}  // namespace
}  // namespace kivo::agent
