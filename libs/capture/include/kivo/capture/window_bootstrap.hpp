// Window capture's surface bootstrap. The platform may record a window
// scaled down into the surface chosen at setup (it reports that through the
// frames' content scale); the first frames then tell the window's native
// pixel size, and the stream is rebuilt once, at that size within limits.
// Frames of the old size still queued after the rebuild are stale.
//
// evaluate_window_bootstrap decides from one frame; WindowBootstrap keeps
// the per-run state and says what to do with each frame. The rebuild itself
// (encoder, stream, queues) is the capture worker's.
//
// Threading: plain values; a WindowBootstrap belongs to one capture worker.
#pragma once

#include <cstdint>
#include <optional>

#include "kivo/core/result.hpp"
#include "kivo/protocol/capture_geometry.hpp"

namespace kivo::capture {

// A content scale at or above this is taken as unscaled.
inline constexpr double kBootstrapContentScaleThreshold = 0.9;
// The rebuilt surface is at most this many times the setup surface per side,
// and at most kBootstrapMaxSide pixels.
inline constexpr std::uint32_t kBootstrapGrowthLimit = 4;
inline constexpr std::uint32_t kBootstrapMaxSide = 8192;

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// What a frame reports about how its content was scaled (RawFrame's
// members of the same names).
struct BootstrapSample {
  std::optional<double> content_scale;
  std::optional<double> scale_factor;
  std::optional<protocol::Rect> bounding_rect;
};

// A rebuild at `next`, and how it was found.
struct BootstrapResize {
  PixelSize next;
  // bounding size × scale factor ÷ content scale, in pixels.
  double native_width = 0;
  double native_height = 0;
  // Whether the growth limit cut a side.
  bool width_clamped = false;
  bool height_clamped = false;
  friend bool operator==(const BootstrapResize&, const BootstrapResize&) = default;
};

// What `sample` says about the window's native size. Empty (no change) unless
// the capture is calibrated, the frame carries a finite non-zero content
// scale below the threshold, a finite non-zero scale factor and a bounding
// rectangle with a finite origin and a positive finite size, and the current
// surface is smaller than the next size on some side. Fails ("window capture
// bootstrap size is invalid") when a native side is not a positive finite
// number or comes out below 2 pixels.
Result<std::optional<BootstrapResize>> evaluate_window_bootstrap(bool calibrated,
                                                                 const BootstrapSample& sample,
                                                                 PixelSize base, PixelSize current);

// The per-run state: at most one rebuild, decided on the frames before the
// first processed one.
class WindowBootstrap {
 public:
  // A display capture never bootstraps.
  static WindowBootstrap finished() { return WindowBootstrap(true); }
  static WindowBootstrap pending() { return WindowBootstrap(false); }

  enum class Step : std::uint8_t {
    kProcess,    // encode the frame
    kSkipStale,  // a frame of the size before the rebuild: drop it
    kEvaluate,   // evaluate the frame first
  };
  // What to do with a frame of this size; a frame of the expected size
  // disarms the stale-frame expectation.
  Step step_for(std::uint64_t pixel_width, std::uint64_t pixel_height);

  // The evaluation failed, or the stream was rebuilt at `next` (frames of
  // another size are stale until one of `next` arrives).
  void failed() { attempted_ = true; }
  void rebuilt(PixelSize next) {
    attempted_ = true;
    expected_ = next;
  }
  // A frame was processed: no rebuild from now on.
  void processed() {
    done_ = true;
    expected_.reset();
  }

  // The size frames must have while stale frames are skipped.
  const std::optional<PixelSize>& expected() const { return expected_; }
  bool done() const { return done_; }
  bool attempted() const { return attempted_; }

 private:
  explicit WindowBootstrap(bool done) : done_(done) {}

  bool done_;
  bool attempted_ = false;
  std::optional<PixelSize> expected_;
};

}  // namespace kivo::capture
