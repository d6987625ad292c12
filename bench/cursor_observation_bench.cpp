// The cursor observation on a private X server with the DMZ-White theme at
// 24 pixels: what the 250 ms tick costs the agent, and what a mapping
// build (on the first tick, then at most every 10 s while the cursor stays
// unknown) costs.
//
//   BM_CursorTick          one tick: the XFixes round trip for the shown
//                          cursor (the server's own glyph, which no theme
//                          picture matches: the lookup and the comparisons
//                          run) and the decision what to publish
//   BM_CursorCurrent       the XFixes round trip alone
//   BM_CursorMappingBuild  the theme's pictures of every keyword loaded and
//                          indexed
#include <benchmark/benchmark.h>

#include <memory>

#include "kivo/core/clock.hpp"
#include "kivo/cursor/cursor_mapping.hpp"
#include "kivo/cursor/cursor_reporter.hpp"
#include "kivo/testing/xvfb_server.hpp"
#include "kivo/x11/x11_cursor_source.hpp"

namespace {

struct Desk {
  kivo::testing::XvfbServer xvfb;
  std::shared_ptr<kivo::x11::X11CursorSource> source;

  bool start(benchmark::State& state) {
    if (!xvfb.start()) {
      state.SkipWithError(xvfb.last_error().c_str());
      return false;
    }
    source = std::make_shared<kivo::x11::X11CursorSource>(kivo::x11::X11CursorOptions{
        .display_name = xvfb.display_name(), .theme = "DMZ-White", .size = 24});
    if (source->theme_images("left_ptr").empty()) {
      state.SkipWithError("the DMZ-White cursor theme is missing");
      return false;
    }
    return true;
  }
};

void BM_CursorTick(benchmark::State& state) {
  Desk desk;
  if (!desk.start(state)) return;
  kivo::cursor::CursorReporter reporter(desk.source, kivo::Clock::system());
  reporter.tick(1);
  reporter.tick(1);  // the rebuild after the second unknown, out of the way
  for (auto _ : state) benchmark::DoNotOptimize(reporter.tick(1));
}
BENCHMARK(BM_CursorTick)->Unit(benchmark::kMicrosecond);

void BM_CursorCurrent(benchmark::State& state) {
  Desk desk;
  if (!desk.start(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(desk.source->current());
}
BENCHMARK(BM_CursorCurrent)->Unit(benchmark::kMicrosecond);

void BM_CursorMappingBuild(benchmark::State& state) {
  Desk desk;
  if (!desk.start(state)) return;
  std::size_t geometries = 0;
  for (auto _ : state) {
    kivo::cursor::CursorMapping mapping = kivo::cursor::CursorMapping::build(*desk.source);
    geometries = mapping.entries().size();
    benchmark::DoNotOptimize(mapping);
  }
  state.counters["geometries"] = static_cast<double>(geometries);
}
BENCHMARK(BM_CursorMappingBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
