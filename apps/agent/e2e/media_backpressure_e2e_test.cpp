// The real kivo-agent streaming to a service that stops reading the media
// socket for a while, as a service on a slow network does: after the stall
// the service gets a key frame of the present instead of the backlog; a
// capture stopped during the stall answers, and the next capture streams;
// the agent quits cleanly while nobody reads.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_session.hpp"
#include "kivo/pipeline/key_frame_channel.hpp"
#include "kivo/testing/xvfb_server.hpp"
#include "screen_painter.hpp"

namespace kivo::agent::e2e {
namespace {

using namespace std::chrono_literals;
using protocol::MediaFrame;

constexpr auto kWait = kAgentPatience;

// The stand-in's media reader, which a test can hold: while held, the reader
// thread waits inside the frame callback and the agent's writes back up.
class MediaTap {
 public:
  void on_frame(const MediaFrame& frame) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !held_; });
    if (const auto* video = std::get_if<MediaFrame::Video>(&frame.value)) {
      videos_.push_back(*video);
      changed_.notify_all();
    }
  }

  void hold() {
    std::lock_guard guard(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

  std::size_t count() {
    std::lock_guard guard(mutex_);
    return videos_.size();
  }

  // The frames received, once `done` holds for them (or after kWait).
  std::vector<MediaFrame::Video> frames_when(
      const std::function<bool(const std::vector<MediaFrame::Video>&)>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return done(videos_); });
    return videos_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<MediaFrame::Video> videos_;
};

class MediaBackpressureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivo::testing::XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(xvfb_.start()) << xvfb_.last_error();
    painter_.emplace(xvfb_.display_name(), ScreenPainter::Pattern::kMovingNoise);
    const std::string failure =
        session_.start({.display = xvfb_.display_name(),
                        .environment = {},
                        .on_media_frame = [this](const MediaFrame& frame) { tap_.on_frame(frame); },
                        .on_document = {}});
    ASSERT_EQ(failure, "");
  }

  void TearDown() override {
    tap_.release();
    if (session_.running()) {
      EXPECT_EQ(session_.quit(), 0) << session_.agent().standard_error();
      std::vector<std::string> violations = session_.service().violations();
      // An agent that quits while nobody reads may leave the frame it was
      // writing unfinished: the stream ends there.
      if (quit_while_held_) std::erase(violations, "media socket: the stream ended inside a frame");
      EXPECT_THAT(violations, ::testing::IsEmpty());
    }
  }

  // Starts a capture of the whole 1280x720 display; its capture epoch.
  std::uint64_t start_capture(std::uint32_t kbps, std::uint32_t fps = 30) {
    protocol::CaptureConfig config;
    config.width = 1280;
    config.height = 720;
    config.fps = fps;
    config.bitrate_kbps = kbps;
    auto reply = session_.command(protocol::StartCapture{config});
    EXPECT_TRUE(reply);
    if (!reply) return 0;
    EXPECT_THAT(reply->raw, ::testing::HasSubstr(R"("running":true)"));
    return session_.service().capture_epoch();
  }

  // Waits until the encoder has emitted `frames` more frames than the agent
  // could write: the agent's writes are backed up by then.
  bool writes_fall_behind_by(std::uint64_t frames) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = session_.query_status();
      if (!status || !status->diagnostics) return false;
      const auto& diagnostics = *status->diagnostics;
      if (diagnostics.annexb_emitted_frames >= diagnostics.agent_write_ok_frames + frames) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Whether ffmpeg decodes `frames` back to back without a complaint; true
  // without ffmpeg.
  bool decodes_cleanly(const std::vector<MediaFrame::Video>& frames) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return true;
    const std::filesystem::path stream = session_.root() / "received.h264";
    {
      std::ofstream out(stream, std::ios::binary);
      for (const auto& video : frames) {
        out.write(reinterpret_cast<const char*>(video.data.data()),
                  static_cast<std::streamsize>(video.data.size()));
      }
    }
    const std::string command =
        fmt::format("ffmpeg -v error -i '{}' -f null - 2>&1", stream.string());
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return false;
    std::string complaints;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) complaints += buffer;
    const int status = ::pclose(pipe);
    EXPECT_EQ(complaints, "");
    return status == 0 && complaints.empty();
  }

  kivo::testing::XvfbServer xvfb_;
  std::optional<ScreenPainter> painter_;
  MediaTap tap_;
  AgentSession session_;
  bool quit_while_held_ = false;
};

TEST_F(MediaBackpressureTest, AfterAStallTheServiceGetsAKeyFrameOfThePresentNotTheBacklog) {
  const std::uint64_t epoch = start_capture(4000);
  ASSERT_NE(epoch, 0u);
  ASSERT_GE(tap_.frames_when([](const auto& frames) { return frames.size() >= 30; }).size(), 30u);

  tap_.hold();
  // Frames written but unread sit in the socket buffers; beyond them, a
  // channel's worth and more has been emitted: the channel overflowed.
  ASSERT_TRUE(writes_fall_behind_by(pipeline::kVideoChannelLimit + 16));
  const std::size_t before_release = tap_.count();
  tap_.release();

  const auto received = tap_.frames_when([&](const auto& frames) {
    for (std::size_t i = before_release; i < frames.size(); ++i) {
      if (frames[i].keyframe) return frames.size() >= i + 30;
    }
    return false;
  });
  std::size_t key = before_release;
  while (key < received.size() && !received[key].keyframe) ++key;
  ASSERT_LT(key, received.size()) << "no key frame after the stall";
  // Before the key frame come only the frames the sockets held when the
  // reading stopped, far fewer than the channel of stale frames.
  EXPECT_LT(key - before_release, pipeline::kVideoChannelLimit / 4);
  ASSERT_GE(received.size(), key + 30);
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_EQ(received[i].capture_epoch, epoch);
    EXPECT_EQ(received[i].sequence, received[i - 1].sequence + 1) << i;
  }
  // Nothing refers to a frame the service never got.
  EXPECT_TRUE(decodes_cleanly(received));
}

TEST_F(MediaBackpressureTest, ACaptureStoppedDuringAStallAnswersAndTheNextCaptureStreams) {
  // Noise over most of the screen at 5 frames a second and 30 Mbit/s makes
  // frames larger than the socket buffers hold: the frame being written when
  // the stop comes is cut.
  painter_.emplace(xvfb_.display_name(), ScreenPainter::Pattern::kLargeNoise, 100ms);
  const std::uint64_t first = start_capture(30000, 5);
  ASSERT_NE(first, 0u);
  ASSERT_GE(tap_.frames_when([](const auto& frames) { return frames.size() >= 5; }).size(), 5u);
  tap_.hold();
  ASSERT_TRUE(writes_fall_behind_by(3));

  auto stopped = session_.command(protocol::StopCapture{first});
  ASSERT_TRUE(stopped);
  EXPECT_THAT(stopped->raw, ::testing::HasSubstr(R"("running":false)"));
  const std::uint64_t second = start_capture(30000, 5);
  ASSERT_NE(second, first);
  tap_.release();

  const auto received = tap_.frames_when([&](const auto& frames) {
    std::size_t of_second = 0;
    for (const auto& video : frames) of_second += video.capture_epoch == second ? 1 : 0;
    return of_second >= 5;
  });
  std::vector<MediaFrame::Video> of_second;
  for (const auto& video : received) {
    if (video.capture_epoch == second) of_second.push_back(video);
  }
  ASSERT_GE(of_second.size(), 5u) << "the next capture's video never arrived";
  EXPECT_TRUE(of_second.front().keyframe);
  EXPECT_EQ(of_second.front().sequence, 0u);
  auto status = session_.query_status();
  ASSERT_TRUE(status && status->diagnostics);
  EXPECT_FALSE(status->diagnostics->last_media_error);
}

TEST_F(MediaBackpressureTest, TheAgentQuitsCleanlyWhileNobodyReads) {
  ASSERT_NE(start_capture(30000), 0u);
  tap_.hold();
  ASSERT_TRUE(writes_fall_behind_by(10));
  quit_while_held_ = true;
  EXPECT_EQ(session_.quit(), 0) << session_.agent().standard_error();
}

}  // namespace
}  // namespace kivo::agent::e2e
