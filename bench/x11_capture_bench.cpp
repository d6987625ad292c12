// The cost of one 1920x1080 screen capture on X11: one MIT-SHM GetImage of
// the root window into a pooled shared-memory buffer, as the X11 screen
// stream takes each frame; and of one window of 1280x720 read from the
// pixmap Composite names for it, as a window stream does.
//
// Runs on the display named by KIVO_BENCH_DISPLAY when set (the comparison
// script bench/x11_capture_vs_ffmpeg.sh does that), else on a private Xvfb of
// 1920x1080 started for the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

// The test helper library is header-only; the benchmarks do not link it.
#include "kivo/testing/xvfb_server.hpp"
#include "kivo/x11/x11_screen_source_grabber.hpp"

namespace {

// The display to capture, started on first use and kept for the process.
const std::string& bench_display() {
  static std::unique_ptr<kivo::testing::XvfbServer> server;
  static const std::string display = [] {
    if (const char* given = std::getenv("KIVO_BENCH_DISPLAY"); given != nullptr && *given != 0) {
      return std::string(given);
    }
    kivo::testing::XvfbServer::Options options;
    options.screen = "1920x1080x24";
    server = std::make_unique<kivo::testing::XvfbServer>(options);
    if (!server->start() || !server->display_number()) return std::string();
    // Built here rather than with display_name(): gcc 12 at -O3 sees a false
    // overlap (-Wrestrict) in that string concatenation once inlined.
    return fmt::format(":{}", *server->display_number());
  }();
  return display;
}

// A grabber on the benchmark's display; nothing (and the benchmark marked
// skipped) when there is none.
std::optional<std::unique_ptr<kivo::x11::X11ScreenGrabber>> connect_grabber(
    benchmark::State& state) {
  const std::string& display = bench_display();
  if (display.empty()) {
    state.SkipWithError("no X display: Xvfb did not start");
    return std::nullopt;
  }
  auto grabber = kivo::x11::X11ScreenGrabber::connect(display, 4);
  if (!grabber) {
    state.SkipWithError(grabber.error().display().c_str());
    return std::nullopt;
  }
  return std::move(*grabber);
}

void BM_X11ShmCapture1080p(benchmark::State& state) {
  auto grabber = connect_grabber(state);
  if (!grabber) return;
  for (auto _ : state) {
    auto frame = (*grabber)->grab(0, 0, 1920, 1080);
    if (!frame || !*frame) {
      state.SkipWithError("grab failed");
      break;
    }
    benchmark::DoNotOptimize((*frame)->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 1920 * 1080 * 4);
}
// The server does the copy in its own process: wall time is the cost.
BENCHMARK(BM_X11ShmCapture1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_X11ShmCaptureWindowPixmap720p(benchmark::State& state) {
  auto grabber = connect_grabber(state);
  if (!grabber) return;
  xcb_connection_t* c = (*grabber)->connection();
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, (*grabber)->root(), 0, 0, 1280, 720, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(c, window);
  xcb_composite_redirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  std::free(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap)));
  for (auto _ : state) {
    auto frame = (*grabber)->grab_from(pixmap, 0, 0, 1280, 720);
    if (!frame || !*frame) {
      state.SkipWithError("grab failed");
      break;
    }
    benchmark::DoNotOptimize((*frame)->data());
  }
  xcb_free_pixmap(c, pixmap);
  xcb_destroy_window(c, window);
  xcb_flush(c);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 1280 * 720 * 4);
}
BENCHMARK(BM_X11ShmCaptureWindowPixmap720p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
