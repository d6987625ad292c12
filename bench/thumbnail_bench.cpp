// One display thumbnail on a private 1920x1080 X server painted with a
// pattern of coloured bands, beside ffmpeg doing the same scale and JPEG on
// the same frame.
//
//   BM_Thumbnail           capture (GetImage), scale into 1280x720 (libyuv
//                          box filter) and JPEG at quality 70 (libjpeg-turbo)
//   BM_ThumbnailEncode     the scale and JPEG alone, on a captured frame
//   BM_FfmpegSameFrame     ffmpeg on that frame, saved raw: area scale to
//                          1280x720, JPEG at -q:v 5 (about quality 70); the
//                          whole process, start-up included, so the counter
//                          ffmpeg_ms_minus_startup subtracts a run of the
//                          same command line that encodes a 16x16 frame
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kivo/testing/temp_dir.hpp"
#include "kivo/testing/xvfb_server.hpp"
#include "kivo/thumbnails/thumbnail_image.hpp"
#include "kivo/x11/x11_display_image_source.hpp"
#include "kivo/x11/x11_screen_source.hpp"

namespace {

using kivo::thumbnails::kThumbnailMaxHeight;
using kivo::thumbnails::kThumbnailMaxWidth;

// Bands of colour across the root window: something for the JPEG to code.
void paint_bands(const std::string& display) {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(display.c_str(), &screen_number);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_gcontext_t gc = xcb_generate_id(connection);
  xcb_create_gc(connection, gc, screen->root, 0, nullptr);
  for (std::uint16_t band = 0; band < 64; ++band) {
    const std::uint32_t colour = (band * 0x3f1a07u) & 0xffffffu;
    xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t rectangle{static_cast<std::int16_t>(band * 30), 0, 30,
                                    screen->height_in_pixels};
    xcb_poly_fill_rectangle(connection, screen->root, gc, 1, &rectangle);
  }
  xcb_free_gc(connection, gc);
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  xcb_disconnect(connection);
}

kivo::testing::XvfbServer::Options full_hd() {
  kivo::testing::XvfbServer::Options options;
  options.screen = "1920x1080x24";
  return options;
}

struct Desk {
  kivo::testing::XvfbServer xvfb{full_hd()};
  std::uint32_t display_id = 0;
  bool ready = false;

  Desk() {
    if (!kivo::testing::XvfbServer::available() || !xvfb.start()) return;
    paint_bands(xvfb.display_name());
    auto id = kivo::x11::X11ScreenSource(xvfb.display_name()).main_display_id();
    if (!id) return;
    display_id = *id;
    ready = true;
  }
};

Desk& desk() {
  static Desk instance;
  return instance;
}

void BM_Thumbnail(benchmark::State& state) {
  if (!desk().ready) return state.SkipWithError("no Xvfb");
  kivo::x11::X11DisplayImageSource source(desk().xvfb.display_name());
  for (auto _ : state) {
    auto jpeg = kivo::thumbnails::capture_display_thumbnail(
        source, desk().display_id, kThumbnailMaxWidth, kThumbnailMaxHeight);
    if (!jpeg || jpeg->empty()) return state.SkipWithError("no thumbnail");
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg->size());
  }
}
BENCHMARK(BM_Thumbnail)->Unit(benchmark::kMillisecond);

void BM_ThumbnailEncode(benchmark::State& state) {
  if (!desk().ready) return state.SkipWithError("no Xvfb");
  kivo::x11::X11DisplayImageSource source(desk().xvfb.display_name());
  auto image = source.capture_display(desk().display_id);
  if (!image || !*image) return state.SkipWithError("no frame");
  for (auto _ : state) {
    auto jpeg =
        kivo::thumbnails::encode_thumbnail(**image, kThumbnailMaxWidth, kThumbnailMaxHeight);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_ThumbnailEncode)->Unit(benchmark::kMillisecond);

double run_ms(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_FfmpegSameFrame(benchmark::State& state) {
  if (!desk().ready) return state.SkipWithError("no Xvfb");
  kivo::x11::X11DisplayImageSource source(desk().xvfb.display_name());
  auto image = source.capture_display(desk().display_id);
  if (!image || !*image) return state.SkipWithError("no frame");
  kivo::testing::TempDir dir;
  const auto& pixels = (*image)->pixels;
  dir.write("frame.raw", std::string(pixels.begin(), pixels.end()));
  dir.write("tiny.raw", std::string(16 * 16 * 4, '\0'));
  const auto command = [&](const std::string& input, const std::string& size) {
    return fmt::format(
        "ffmpeg -v error -y -f rawvideo -pix_fmt bgr0 -s {} -i {} "
        "-vf scale={}:{}:flags=area -frames:v 1 -q:v 5 {}",
        size, (dir / input).string(), kThumbnailMaxWidth, kThumbnailMaxHeight,
        (dir / "out.jpg").string());
  };
  const std::string frame =
      command("frame.raw", fmt::format("{}x{}", (*image)->width, (*image)->height));
  const std::string tiny = command("tiny.raw", "16x16");
  double startup = 0;
  double whole = 0;
  for (auto _ : state) {
    const double ms = run_ms(frame);
    if (ms < 0) return state.SkipWithError("ffmpeg failed");
    whole += ms;
    state.PauseTiming();
    startup += run_ms(tiny);
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ffmpeg_ms"] = whole / runs;
  state.counters["ffmpeg_ms_minus_startup"] = (whole - startup) / runs;
}
BENCHMARK(BM_FfmpegSameFrame)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
