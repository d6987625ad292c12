// Command latency while the agent captures a full-screen moving picture: a
// private 1920x1080 X server with ffplay's 30 fps test pattern full screen,
// the real agent capturing and encoding it at 30 fps through the stand-in
// service, and for five seconds "inject_input" pointer moves at 1000 per
// second beside "query_status" at 100 per second. Each reply is timed from
// the command's send to its decoded reply.
//
// Counters: input_p50_us / input_p99_us and status_p50_us / status_p99_us,
// the percentiles of the two replies; sent and replied, every command and
// those answered; frames, the video frames delivered during the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent_session.hpp"
#include "kivo/testing/child_process.hpp"
#include "kivo/testing/executables.hpp"
#include "kivo/testing/xvfb_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The same patience the agent session uses elsewhere bounds the final wait for outstanding
// replies.
constexpr auto kPatience = kivo::agent::e2e::kAgentPatience;
constexpr int kSeconds = 5;
constexpr int kInputsPerSecond = 1000;
// Status queries ride on every tenth input (n = 0, 10, 20, …), so five seconds send 5000 moves and
// 500 queries, 5500 commands in all.
constexpr int kInputsPerStatus = 10;  // query_status at 100 per second

// Takes the samples by value so the caller's vector stays unsorted. The index is floored: 5000
// samples at q = 0.99 give 0.99 × 4999 = 4949.01, so element 4949. An empty set yields 0 rather
// than reading out of range.
double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

void BM_CommandRepliesUnderFullScreenCapture(benchmark::State& state) {
  if (!kivo::testing::XvfbServer::available()) return state.SkipWithError("Xvfb is not installed");
  const std::string ffplay = kivo::testing::find_executable("ffplay");
  if (ffplay.empty()) return state.SkipWithError("ffplay is not installed");
  kivo::testing::XvfbServer xvfb({.screen = "1920x1080x24", .extra_arguments = {}});
  if (!xvfb.start()) return state.SkipWithError(xvfb.last_error().c_str());
  kivo::testing::ChildProcess player(
      {ffplay, "-loglevel", "quiet", "-noborder", "-left", "0", "-top", "0", "-f", "lavfi", "-i",
       "testsrc2=size=1920x1080:rate=30"},
      {"DISPLAY=" + xvfb.display_name(), "SDL_AUDIODRIVER=dummy", "SDL_RENDER_DRIVER=software",
       "SDL_FRAMEBUFFER_ACCELERATION=0"});
  if (!player.running()) return state.SkipWithError("ffplay did not start");

  std::mutex mutex;
  // Written by the session's document callback and read by the benchmark thread after the run, so
  // both sides take the mutex.
  std::map<std::uint64_t, Clock::time_point> replied;
  std::atomic<std::uint64_t> frames{0};
  kivo::agent::e2e::AgentSession session;
  const std::string failure =
      session.start({.display = xvfb.display_name(),
                     .environment = {"KIVO_LOG=kivo=info,kivo_input_diag=warn"},
                     .on_media_frame = [&](const kivo::protocol::MediaFrame&) { ++frames; },
                     .on_document =
                         [&](const kivo::standin::AgentDocument& document) {
                           // Documents without a request id cannot be paired with a sent command
                           // and are dropped.
                           if (!document.envelope || !document.envelope->request_id) return;
                           // The arrival time is read before taking the lock, so waiting on the
                           // mutex does not inflate the measured latency.
                           const Clock::time_point now = Clock::now();
                           std::lock_guard guard(mutex);
                           // emplace keeps the first arrival if an id is ever seen twice.
                           replied.emplace(*document.envelope->request_id, now);
                         }});
  if (!failure.empty()) return state.SkipWithError(failure.c_str());
  kivo::protocol::CaptureConfig config;
  config.width = 1920;
  config.height = 1080;
  config.fps = 30;
  config.bitrate_kbps = 8000;
  if (!session.command(kivo::protocol::StartCapture{config})) {
    return state.SkipWithError("start_capture was not answered");
  }
  // The returned status supplies the geometry and input epochs that every injected move carries
  // below.
  const std::optional<kivo::protocol::agent_msg::Status> status = session.await_input_ready();
  if (!status) return state.SkipWithError("the input worker did not start");
  // The encoder's start-up passes before the clock runs.
  std::this_thread::sleep_for(1s);

  struct Sent {
    std::uint64_t id;
    Clock::time_point at;
    // Selects which percentile set the reply's latency joins.
    bool status;
  };
  std::vector<Sent> sent;
  std::uint64_t frames_before = 0;
  for (auto _ : state) {
    // Sampled at the start of the timed run, so frames from start-up and the one-second settle are
    // not counted.
    frames_before = frames.load();
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < kInputsPerSecond * kSeconds; ++n) {
      // Sleeping to an absolute deadline keeps the average at 1000 per second: a late send does
      // not push back the ones after it.
      std::this_thread::sleep_until(start + n * 1ms);
      kivo::protocol::MouseEvent move;
      move.action = kivo::protocol::MouseAction::kMove;
      move.has_xy = true;
      move.x = 100 + n % 1700;
      // x sweeps 100..1799 and y steps every 1700 moves; for example n = 3450 gives x = 150, y =
      // 500, and the last move, n = 4999, stays at y = 500.
      move.y = 100 + (n / 1700) * 200;
      // The send time is taken before the command is numbered and written, so that work counts
      // toward the reply's latency.
      Clock::time_point now = Clock::now();
      auto id = session.service().send_numbered(
          kivo::protocol::InjectInput{.event = move,
                                      .geometry_epoch = status->geometry->epoch,
                                      .input_epoch = status->input_epoch});
      if (!id) return state.SkipWithError("the link ended");
      sent.push_back({*id, now, false});
      if (n % kInputsPerStatus != 0) continue;
      now = Clock::now();
      id = session.service().send_numbered(kivo::protocol::QueryStatus{});
      if (!id) return state.SkipWithError("the link ended");
      sent.push_back({*id, now, true});
    }
    // The replied map is read only after this wait succeeds; otherwise the run is reported as
    // skipped.
    if (!session.service().await_replies(kPatience)) return state.SkipWithError("replies missing");
  }

  std::vector<double> input_us;
  std::vector<double> status_us;
  {
    std::lock_guard guard(mutex);
    for (const Sent& command : sent) {
      const auto reply = replied.find(command.id);
      // Commands with no recorded reply are left out of both percentiles, which is why "replied"
      // can be lower than "sent".
      if (reply == replied.end()) continue;
      const double us =
          std::chrono::duration<double, std::micro>(reply->second - command.at).count();
      (command.status ? status_us : input_us).push_back(us);
    }
  }
  state.counters["input_p50_us"] = percentile(input_us, 0.50);
  state.counters["input_p99_us"] = percentile(input_us, 0.99);
  state.counters["status_p50_us"] = percentile(status_us, 0.50);
  state.counters["status_p99_us"] = percentile(status_us, 0.99);
  state.counters["sent"] = static_cast<double>(sent.size());
  // Counts only replies matched to commands sent in the timed loop; the start_capture reply is not
  // among them.
  state.counters["replied"] = static_cast<double>(input_us.size() + status_us.size());
  state.counters["frames"] = static_cast<double>(frames.load() - frames_before);

  (void)session.quit();
}
// One iteration: the loop body is itself the five-second measurement.
BENCHMARK(BM_CommandRepliesUnderFullScreenCapture)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
