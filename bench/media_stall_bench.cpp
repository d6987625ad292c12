// The media stream under a service that stops reading, through the real
// agent: a private 1280x720 X server whose picture changes every 15 ms and
// carries the number of each change (ScreenPainter), the stand-in service,
// and kivo-agent capturing at 30 frames per second.
//
// BM_StallRecovery reads for 5 s, stops reading for STALL_SECONDS (default
// 30), then reads for 5 s more. Afterwards it decodes everything received
// with ffmpeg and reads each frame's change number, which dates the picture.
// Counters:
//   key_after_release_ms   first read after the stall to the first key frame
//   frames_before_key      frames delivered in between (what the sockets held)
//   max_age_before_key_ms  the oldest picture among them
//   max_age_after_key_ms   the oldest picture delivered after the key frame
//
// BM_StopDuringStall captures at 30 Mbit/s, reads for 1 s, stops reading for
// 3 s, then sends "stop_capture" and a new "start_capture" while still not
// reading, reads again, and finally quits while not reading. Counters:
//   stop_ms                "stop_capture" sent to its reply
//   first_frame_ms         reading again to the new capture's first frame
//   quit_ms                "quit" sent to the agent's exit
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_session.hpp"
#include "kivo/testing/temp_dir.hpp"
#include "kivo/testing/xvfb_server.hpp"
#include "screen_painter.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kivo::agent::e2e::ScreenPainter;
using kivo::protocol::MediaFrame;

constexpr auto kPatience = kivo::agent::e2e::kAgentPatience;

struct Arrival {
  MediaFrame::Video video;
  Clock::time_point at;
};

// The stand-in's media reader; while held, it waits inside the callback and
// the agent's writes back up.
class Tap {
 public:
  void on_frame(const MediaFrame& frame) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !held_; });
    if (const auto* video = std::get_if<MediaFrame::Video>(&frame.value)) {
      arrivals_.push_back({*video, Clock::now()});
      changed_.notify_all();
    }
  }
  void hold() {
    std::lock_guard guard(mutex_);
    held_ = true;
  }
  Clock::time_point release() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    changed_.notify_all();
    return Clock::now();
  }
  // When the first frame after index `from` for which `match` holds came.
  template <class Match>
  std::optional<Clock::time_point> first_from(std::size_t from, Match match) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, kPatience, [&] {
      for (std::size_t i = from; i < arrivals_.size(); ++i) {
        if (match(arrivals_[i].video)) {
          found = arrivals_[i].at;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Arrival> arrivals() {
    std::lock_guard guard(mutex_);
    return arrivals_;
  }
  std::size_t count() {
    std::lock_guard guard(mutex_);
    return arrivals_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<Arrival> arrivals_;
};

kivo::protocol::CaptureConfig config_at(std::uint32_t kbps) {
  kivo::protocol::CaptureConfig config;
  config.width = 1280;
  config.height = 720;
  config.fps = 30;
  config.bitrate_kbps = kbps;
  return config;
}

// The change number painted into each received frame, in order; empty when
// ffmpeg cannot decode them. Decodes the stream from its start, so frames
// that continue earlier ones decode too.
std::vector<std::uint32_t> painted_steps(const std::vector<Arrival>& arrivals,
                                         const std::filesystem::path& folder) {
  const std::filesystem::path stream = folder / "received.h264";
  {
    std::ofstream out(stream, std::ios::binary);
    for (const Arrival& arrival : arrivals) {
      out.write(reinterpret_cast<const char*>(arrival.video.data.data()),
                static_cast<std::streamsize>(arrival.video.data.size()));
    }
  }
  constexpr int kStripWidth = ScreenPainter::kStampBits * ScreenPainter::kStampBlock;
  constexpr int kStripHeight = ScreenPainter::kStampBlock;
  const std::string command = fmt::format(
      "ffmpeg -v error -i '{}' -fps_mode passthrough -vf crop={}:{}:0:0,format=gray "
      "-f rawvideo -",
      stream.string(), kStripWidth, kStripHeight);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::vector<std::uint32_t> steps;
  std::vector<std::uint8_t> strip(kStripWidth * kStripHeight);
  while (std::fread(strip.data(), 1, strip.size(), pipe) == strip.size()) {
    std::uint32_t step = 0;
    for (int bit = 0; bit < ScreenPainter::kStampBits; ++bit) {
      const std::size_t centre =
          static_cast<std::size_t>(ScreenPainter::kStampBlock / 2) * kStripWidth +
          static_cast<std::size_t>(bit * ScreenPainter::kStampBlock +
                                   ScreenPainter::kStampBlock / 2);
      if (strip[centre] > 128) step |= 1U << bit;
    }
    steps.push_back(step);
  }
  ::pclose(pipe);
  return steps;
}

double ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

struct Run {
  kivo::testing::XvfbServer xvfb;
  std::optional<ScreenPainter> painter;
  Tap tap;
  kivo::agent::e2e::AgentSession session;

  std::string start() {
    if (!kivo::testing::XvfbServer::available()) return "Xvfb is not installed";
    if (!xvfb.start()) return xvfb.last_error();
    painter.emplace(xvfb.display_name(), ScreenPainter::Pattern::kMovingNoise);
    return session.start(
        {.display = xvfb.display_name(),
         .environment = {},
         .on_media_frame = [this](const MediaFrame& frame) { tap.on_frame(frame); },
         .on_document = {}});
  }
};

void BM_StallRecovery(benchmark::State& state) {
  const char* stall_text = std::getenv("STALL_SECONDS");
  const std::chrono::seconds stall(stall_text ? std::atoi(stall_text) : 30);
  Run run;
  if (const std::string failure = run.start(); !failure.empty()) {
    return state.SkipWithError(failure.c_str());
  }
  for (auto _ : state) {
    if (!run.session.command(kivo::protocol::StartCapture{config_at(4000)})) {
      return state.SkipWithError("start_capture was not answered");
    }
    std::this_thread::sleep_for(5s);
    run.tap.hold();
    std::this_thread::sleep_for(stall);
    const std::size_t before = run.tap.count();
    const Clock::time_point released = run.tap.release();
    const auto key = run.tap.first_from(before, [](const auto& video) { return video.keyframe; });
    if (!key) return state.SkipWithError("no key frame after the stall");
    std::this_thread::sleep_for(5s);
    state.SetIterationTime(std::chrono::duration<double>(*key - released).count());

    const std::vector<Arrival> arrivals = run.tap.arrivals();
    const std::vector<std::uint32_t> steps = painted_steps(arrivals, run.session.root());
    if (steps.size() != arrivals.size()) return state.SkipWithError("ffmpeg decoded another count");
    double before_key = 0, after_key = 0, frames_before_key = 0;
    bool key_seen = false;
    for (std::size_t i = before; i < arrivals.size(); ++i) {
      key_seen = key_seen || arrivals[i].video.keyframe;
      const std::optional<Clock::time_point> painted = run.painter->painted_at(steps[i]);
      const double age = painted ? ms(arrivals[i].at - *painted) : -1;
      if (key_seen) {
        after_key = std::max(after_key, age);
      } else {
        before_key = std::max(before_key, age);
        ++frames_before_key;
      }
    }
    state.counters["key_after_release_ms"] = ms(*key - released);
    state.counters["frames_before_key"] = frames_before_key;
    state.counters["max_age_before_key_ms"] = before_key;
    state.counters["max_age_after_key_ms"] = after_key;
  }
  (void)run.session.quit();
}
BENCHMARK(BM_StallRecovery)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StopDuringStall(benchmark::State& state) {
  Run run;
  if (const std::string failure = run.start(); !failure.empty()) {
    return state.SkipWithError(failure.c_str());
  }
  for (auto _ : state) {
    if (!run.session.command(kivo::protocol::StartCapture{config_at(30000)})) {
      return state.SkipWithError("start_capture was not answered");
    }
    const std::uint64_t first = run.session.service().capture_epoch();
    std::this_thread::sleep_for(1s);
    run.tap.hold();
    std::this_thread::sleep_for(3s);
    const Clock::time_point stop_sent = Clock::now();
    if (!run.session.command(kivo::protocol::StopCapture{first})) {
      return state.SkipWithError("stop_capture was not answered");
    }
    state.counters["stop_ms"] = ms(Clock::now() - stop_sent);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - stop_sent).count());
    if (!run.session.command(kivo::protocol::StartCapture{config_at(30000)})) {
      return state.SkipWithError("the second start_capture was not answered");
    }
    const std::uint64_t second = run.session.service().capture_epoch();
    const std::size_t before = run.tap.count();
    const Clock::time_point released = run.tap.release();
    const auto arrived = run.tap.first_from(
        before, [&](const auto& video) { return video.capture_epoch == second; });
    state.counters["first_frame_ms"] = arrived ? ms(*arrived - released) : -1;

    run.tap.hold();
    std::this_thread::sleep_for(3s);
    const Clock::time_point quit_sent = Clock::now();
    const std::optional<int> exit_status = run.session.quit();
    state.counters["quit_ms"] = ms(Clock::now() - quit_sent);
    state.counters["exit_status"] = exit_status ? *exit_status : -1;
    run.tap.release();
  }
}
BENCHMARK(BM_StopDuringStall)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
