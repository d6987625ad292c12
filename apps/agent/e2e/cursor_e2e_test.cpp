// The cursor's shape from the built agent on a private X server: an X client
// shows a text cursor and a hand, and the agent names them "text" and
// "pointer" in "cursor_state" events; a still cursor is not reported again
// until a capture starts under a new capture epoch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "agent_session.hpp"
#include "kivo/testing/xvfb_server.hpp"
#include "kivo/x11/testing/xcursor_client.hpp"

namespace kivo::agent::e2e {
namespace {

namespace msg = protocol::agent_msg;

// Both the X client and the agent (through XCURSOR_THEME) load this theme. SetUp skips the test
// when the theme has no "xterm" picture at kSize, so the named cursors below resolve to real
// pictures.
const std::string kTheme = "DMZ-White";
constexpr int kSize = 24;

// One cursor_state event as recorded: the CSS name and the capture epoch from the envelope's
// stamp. The defaulted == lets await_report look for an exact pair. operator<< makes PrintToString
// and ElementsAre failures print entries such as "text@0".
struct Report {
  std::string css;
  std::uint64_t capture_epoch = 0;
  friend bool operator==(const Report&, const Report&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Report& report) {
    return out << report.css << "@" << report.capture_epoch;
  }
};

class CursorE2eTest : public ::testing::Test {
 protected:
  // The X client makes both windows and points at the text window before the agent starts, so the
  // agent's first report can only be "text" under epoch 0.
  void SetUp() override {
    if (!kivo::testing::XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    if (!x11::testing::theme_picture("xterm", kTheme, kSize)) {
      GTEST_SKIP() << "the " << kTheme << " cursor theme is missing";
    }
    ASSERT_TRUE(xvfb_.start()) << xvfb_.last_error();
    client_ = std::make_unique<x11::testing::XcursorClient>(xvfb_.display_name(), kTheme, kSize);
    ASSERT_TRUE(client_->connected());
    text_window_ = client_->window_with_named_cursor("xterm", 0);
    hand_window_ = client_->window_with_named_cursor("hand2", 200);
    client_->point_at(text_window_);

    // Both callbacks run outside the test thread. Each takes mutex_ before touching reports_ or
    // videos_, then wakes changed_ so the await helpers recheck their predicates.
    ASSERT_EQ(
        session_.start(
            {.display = xvfb_.display_name(),
             .environment = {"XCURSOR_THEME=" + kTheme, "XCURSOR_SIZE=" + std::to_string(kSize)},
             .on_media_frame =
                 [this](const protocol::MediaFrame& frame) {
                   // Only video frames are counted; any other media frame leaves videos_
                   // unchanged.
                   if (!std::holds_alternative<protocol::MediaFrame::Video>(frame.value)) {
                     return;
                   }
                   std::lock_guard lock(mutex_);
                   ++videos_;
                   changed_.notify_all();
                 },
             .on_document =
                 [this](const standin::AgentDocument& document) {
                   // Documents without an envelope, and messages other than CursorState, are
                   // ignored, so reports_ holds cursor reports only.
                   if (!document.envelope) return;
                   const auto* state = std::get_if<msg::CursorState>(&document.envelope->message);
                   if (state == nullptr) return;
                   std::lock_guard lock(mutex_);
                   reports_.push_back({state->css, document.envelope->stamp.capture_epoch});
                   changed_.notify_all();
                 }}),
        "");
  }
  void TearDown() override {
    if (session_.running()) {
      EXPECT_EQ(session_.quit(), 0);
    }
  }

  // Waits for `report` to arrive.
  bool await_report(const Report& report) {
    std::unique_lock lock(mutex_);
    // reports_ is never cleared, so a report that has arrived stays found. The result is false
    // only if it has not come within kAgentPatience.
    return changed_.wait_for(lock, kAgentPatience, [&] {
      return std::find(reports_.begin(), reports_.end(), report) != reports_.end();
    });
  }

  bool await_videos(std::size_t count) {
    std::unique_lock lock(mutex_);
    // videos_ counts every video frame since the agent started, not per capture; here only one
    // capture runs, so the count is that capture's.
    return changed_.wait_for(lock, kAgentPatience, [&] { return videos_ >= count; });
  }

  // Returns a copy taken under the lock, so failure messages can print it while the callbacks keep
  // appending.
  std::vector<Report> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  kivo::testing::XvfbServer xvfb_;
  std::unique_ptr<x11::testing::XcursorClient> client_;
  std::uint32_t text_window_ = 0;
  std::uint32_t hand_window_ = 0;
  AgentSession session_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
  std::size_t videos_ = 0;
};

TEST_F(CursorE2eTest, NamesTheCursorsShapesAndResendsOnlyForANewCaptureEpoch) {
  // Before any capture, the stamp's capture epoch is 0.
  ASSERT_TRUE(await_report({"text", 0})) << ::testing::PrintToString(reports());

  client_->point_at(hand_window_);
  ASSERT_TRUE(await_report({"pointer", 0})) << ::testing::PrintToString(reports());

  // A capture: the still hand is reported again under the new epoch, and
  // only once while frames go out.
  protocol::CaptureConfig config;
  config.width = 640;
  config.height = 480;
  config.fps = 30;
  config.bitrate_kbps = 2000;
  auto started = session_.command(protocol::StartCapture{config});
  ASSERT_TRUE(started && started->envelope);
  ASSERT_TRUE(std::holds_alternative<msg::Status>(started->envelope->message)) << started->raw;
  const std::uint64_t epoch = session_.service().capture_epoch();
  ASSERT_TRUE(await_report({"pointer", epoch})) << ::testing::PrintToString(reports());
  // Two frames have gone out before the pointer moves. If the still hand were reported again
  // during them, the final ElementsAre would see an extra "pointer" entry.
  ASSERT_TRUE(await_videos(2));

  client_->point_at(text_window_);
  ASSERT_TRUE(await_report({"text", epoch})) << ::testing::PrintToString(reports());

  // An exact, ordered list: a repeated report, a missing report or a wrong epoch anywhere fails
  // here.
  EXPECT_THAT(reports(), ::testing::ElementsAre(Report{"text", 0}, Report{"pointer", 0},
                                                Report{"pointer", epoch}, Report{"text", epoch}));
}

}  // namespace
}  // namespace kivo::agent::e2e
