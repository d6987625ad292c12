// Window capture from the built agent on a private X server: the window is
// recorded on its own at its size less a 10-pixel margin, and closing it
// ends the capture with "window_capture_failed" "closed". The test plays the
// window manager (it keeps _NET_CLIENT_LIST).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "agent_session.hpp"
#include "kivo/testing/xvfb_server.hpp"

namespace kivo::agent::e2e {
namespace {

namespace msg = protocol::agent_msg;
using ::testing::HasSubstr;

class WindowCaptureE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivo::testing::XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(xvfb_.start()) << xvfb_.last_error();
    connection_ = xcb_connect(xvfb_.display_name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection_), 0);
    ASSERT_EQ(session_.start({.display = xvfb_.display_name(),
                              .environment = {},
                              .on_media_frame =
                                  [this](const protocol::MediaFrame& frame) {
                                    if (std::holds_alternative<protocol::MediaFrame::Video>(
                                            frame.value)) {
                                      std::lock_guard lock(mutex_);
                                      ++videos_;
                                      changed_.notify_all();
                                    }
                                  },
                              .on_document =
                                  [this](const standin::AgentDocument& document) {
                                    if (document.type() != "window_capture_failed") return;
                                    std::lock_guard lock(mutex_);
                                    failures_.push_back(document.raw);
                                    failed_at_ = std::chrono::steady_clock::now();
                                    changed_.notify_all();
                                  }}),
              "");
  }
  void TearDown() override {
    if (session_.running()) {
      EXPECT_EQ(session_.quit(), 0);
    }
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  // A mapped 800x600 window at (100, 50), listed as the only client.
  xcb_window_t open_window() {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const xcb_window_t window = xcb_generate_id(connection_);
    const std::uint32_t background = 0x00FF00;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 100, 50, 800, 600, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      &background);
    xcb_map_window(connection_, window);
    const char* name = "_NET_CLIENT_LIST";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, 16, name), nullptr);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, screen->root, atom->atom,
                        XCB_ATOM_WINDOW, 32, 1, &window);
    std::free(atom);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return window;
  }

  static protocol::CaptureConfig capture_of(xcb_window_t window) {
    protocol::CaptureConfig config;
    config.width = 800;
    config.height = 600;
    config.fps = 30;
    config.bitrate_kbps = 2000;
    config.window_id = window;
    return config;
  }

  bool await(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), ready);
  }

  kivo::testing::XvfbServer xvfb_;
  xcb_connection_t* connection_ = nullptr;
  AgentSession session_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t videos_ = 0;
  std::vector<std::string> failures_;
  std::chrono::steady_clock::time_point failed_at_;
};

TEST_F(WindowCaptureE2eTest, AWindowStreamsAtItsInsetSizeAndItsClosingIsReported) {
  const xcb_window_t window = open_window();
  auto started = session_.command(protocol::StartCapture{capture_of(window)});
  ASSERT_TRUE(started && started->envelope);
  ASSERT_TRUE(std::holds_alternative<msg::Status>(started->envelope->message)) << started->raw;
  EXPECT_THAT(started->raw, HasSubstr(R"("surface_size_px":{"width":780.0,"height":580.0})"));
  ASSERT_TRUE(await([&] { return videos_ >= 2; }));

  xcb_destroy_window(connection_, window);
  xcb_flush(connection_);
  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(await([&] { return !failures_.empty(); }));
  std::lock_guard lock(mutex_);
  EXPECT_LT(failed_at_ - closed_at, std::chrono::milliseconds(3500));
  EXPECT_THAT(failures_[0], HasSubstr(R"("reason":"closed")"));
  EXPECT_EQ(failures_.size(), 1u);
}

TEST_F(WindowCaptureE2eTest, StoppingAWindowCaptureIsNotReportedAsClosed) {
  const xcb_window_t window = open_window();
  ASSERT_TRUE(session_.command(protocol::StartCapture{capture_of(window)}));
  const std::uint64_t epoch = session_.service().capture_epoch();
  ASSERT_TRUE(session_.command(protocol::StopCapture{epoch}));
  xcb_destroy_window(connection_, window);
  xcb_flush(connection_);
  // A status round trip after the stop: a report would have come before it.
  ASSERT_TRUE(session_.query_status());
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(failures_.empty());
}

}  // namespace
}  // namespace kivo::agent::e2e
