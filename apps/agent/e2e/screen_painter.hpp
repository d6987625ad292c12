// Keeps the screen of an X server changing, so that a capture has new content
// for every frame, and stamps every step into the picture so that a decoded
// frame tells which step it shows.
//
// Each step (every 15 ms unless told otherwise) draws one of the patterns,
// then the step number as
// a strip of kStampBits blocks along the top-left edge: bit i (least
// significant first) is block i, white for 1 and black for 0.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::agent::e2e {

class ScreenPainter {
 public:
  enum class Pattern : std::uint8_t {
    kMovingSquare,  // a 160x160 square of a new colour: small frames
    kMovingNoise,   // a 480x270 patch of fresh noise: frames of tens of KiB
    kLargeNoise,    // a 960x540 patch of fresh noise: frames of hundreds of KiB
  };
  using Clock = std::chrono::steady_clock;

  static constexpr int kStampBits = 24;
  static constexpr int kStampBlock = 16;

  explicit ScreenPainter(const std::string& display, Pattern pattern = Pattern::kMovingSquare,
                         std::chrono::milliseconds period = std::chrono::milliseconds(15))
      : pattern_(pattern), period_(period) {
    thread_ = std::thread([this, display] { paint(display); });
  }
  ~ScreenPainter() {
    stop_ = true;
    thread_.join();
  }
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;

  // When the X server had applied step `step`; none for a step not painted.
  std::optional<Clock::time_point> painted_at(std::uint32_t step) const {
    std::lock_guard guard(mutex_);
    if (step >= painted_.size()) return std::nullopt;
    return painted_[step];
  }

 private:
  void paint(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
      xcb_disconnect(connection);
      return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    std::uint32_t colour = screen->white_pixel;
    xcb_create_gc(connection, gc, screen->root, XCB_GC_FOREGROUND, &colour);
    std::minstd_rand random(7);
    const bool large = pattern_ == Pattern::kLargeNoise;
    const std::uint16_t noise_width = large ? 960 : 480;
    const std::uint16_t noise_height = large ? 540 : 270;
    std::vector<std::uint32_t> noise(std::size_t{noise_width} * noise_height);
    for (std::uint32_t step = 0; !stop_; ++step) {
      const auto x = static_cast<std::int16_t>((step * 13) % (large ? 300 : 1100));
      const auto y = static_cast<std::int16_t>(kStampBlock + (step * 7) % (large ? 150 : 400));
      if (pattern_ == Pattern::kMovingSquare) {
        colour = (step * 0x3F1A7u) & 0xFFFFFFu;
        xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t square{x, y, 160, 160};
        xcb_poly_fill_rectangle(connection, screen->root, gc, 1, &square);
      } else {
        for (std::uint32_t& pixel : noise) pixel = static_cast<std::uint32_t>(random());
        xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, noise_width,
                      noise_height, x, y, 0, screen->root_depth,
                      static_cast<std::uint32_t>(noise.size() * sizeof(std::uint32_t)),
                      reinterpret_cast<const std::uint8_t*>(noise.data()));
      }
      stamp(connection, screen, gc, step);
      // A round trip: the server has applied the step when it answers.
      std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
      {
        std::lock_guard guard(mutex_);
        painted_.push_back(Clock::now());
      }
      std::this_thread::sleep_for(period_);
    }
    xcb_disconnect(connection);
  }

  static void stamp(xcb_connection_t* connection, const xcb_screen_t* screen, xcb_gcontext_t gc,
                    std::uint32_t step) {
    std::vector<xcb_rectangle_t> ones;
    std::vector<xcb_rectangle_t> zeros;
    for (int bit = 0; bit < kStampBits; ++bit) {
      const xcb_rectangle_t block{static_cast<std::int16_t>(bit * kStampBlock), 0, kStampBlock,
                                  kStampBlock};
      ((step >> bit) & 1U ? ones : zeros).push_back(block);
    }
    for (const auto& [rectangles, pixel] :
         {std::pair{&ones, screen->white_pixel}, std::pair{&zeros, screen->black_pixel}}) {
      xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &pixel);
      xcb_poly_fill_rectangle(connection, screen->root, gc,
                              static_cast<std::uint32_t>(rectangles->size()), rectangles->data());
    }
  }

  const Pattern pattern_;
  const std::chrono::milliseconds period_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> painted_;
  std::thread thread_;
};

}  // namespace kivo::agent::e2e
