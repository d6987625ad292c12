/*
 * Decides whether a window capture's surface must grow so that the window is captured at its
 * native pixel size. evaluate_window_bootstrap acts only on calibrated frames whose content scale
 * is below kBootstrapContentScaleThreshold. It computes the native size as the bounding size ×
 * scale_factor ÷ content_scale and rounds each side up to even, within a limit derived from the
 * base size. It asks for a resize only when the current surface is smaller on some side.
 * WindowBootstrap::step_for sorts incoming frames into those to skip, to evaluate, or to process.
 */
#include "kivo/capture/window_bootstrap.hpp"

#include <algorithm>
#include <cmath>

namespace kivo::capture {
namespace {

bool finite_non_zero(const std::optional<double>& v) {
  return v && std::isfinite(*v) && *v != 0.0;
}

// 4 × the setup side (saturating), capped and made even, at least 2.
std::uint32_t side_limit(std::uint32_t base) {
  // The product is taken in 64 bits, so a large base cannot wrap before the cap.
  const std::uint64_t grown = std::uint64_t{base} * kBootstrapGrowthLimit;
  const auto capped = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, kBootstrapMaxSide));
  // Masking clears the low bit, so the result is even, and it is never below 2.
  return std::max<std::uint32_t>(capped & ~std::uint32_t{1}, 2);
}

struct NextSide {
  std::uint32_t value = 0;
  bool clamped = false;
};

// The native side rounded up to a whole even number of pixels, within the
// limit; none when it is not a usable size.
std::optional<NextSide> next_side(double native, std::uint32_t limit) {
  if (!std::isfinite(native) || native <= 0) return std::nullopt;
  double whole = std::ceil(native);
  // Example: 1279.2 rounds up to 1280, which is kept. 1280.5 rounds up to 1281 and becomes 1282.
  if (std::fmod(whole, 2.0) != 0) whole += 1;
  // An oversized side is clamped to the limit and flagged, rather than rejected.
  if (whole > limit) return NextSide{limit, true};
  if (whole < 2) return std::nullopt;
  return NextSide{static_cast<std::uint32_t>(whole), false};
}

}  // namespace

Result<std::optional<BootstrapResize>> evaluate_window_bootstrap(bool calibrated,
                                                                 const BootstrapSample& frame,
                                                                 PixelSize base,
                                                                 PixelSize current) {
  const std::optional<protocol::Rect>& bounds = frame.bounding_rect;
  const bool scaled_down = finite_non_zero(frame.content_scale) &&
                           *frame.content_scale < kBootstrapContentScaleThreshold;
  const bool usable_bounds = bounds && std::isfinite(bounds->origin.x) &&
                             std::isfinite(bounds->origin.y) && std::isfinite(bounds->size.width) &&
                             bounds->size.width > 0 && std::isfinite(bounds->size.height) &&
                             bounds->size.height > 0;
  if (!calibrated || !scaled_down || !finite_non_zero(frame.scale_factor) || !usable_bounds) {
    return std::optional<BootstrapResize>();
  }

  // Example: a scale_factor of 2 with a content_scale of 0.5 gives a factor of 4, so bounds of
  // 400×300 give a native size of 1600×1200.
  const double factor = *frame.scale_factor / *frame.content_scale;
  BootstrapResize resize;
  resize.native_width = bounds->size.width * factor;
  resize.native_height = bounds->size.height * factor;
  const std::optional<NextSide> width = next_side(resize.native_width, side_limit(base.width));
  const std::optional<NextSide> height = next_side(resize.native_height, side_limit(base.height));
  // A non-finite or non-positive native side is an error rather than "no resize".
  if (!width || !height) {
    return fail(KivoError::invalid_message("window capture bootstrap size is invalid"));
  }
  resize.next = {width->value, height->value};
  resize.width_clamped = width->clamped;
  resize.height_clamped = height->clamped;
  // No resize is asked for when the current surface is already at least as large on both sides.
  if (current.width >= resize.next.width && current.height >= resize.next.height) {
    return std::optional<BootstrapResize>();
  }
  return std::optional<BootstrapResize>(resize);
}

WindowBootstrap::Step WindowBootstrap::step_for(std::uint64_t pixel_width,
                                                std::uint64_t pixel_height) {
  // While a size is expected, frames of any other size are skipped as stale. The first frame that
  // matches clears the expectation.
  if (expected_) {
    if (pixel_width != expected_->width || pixel_height != expected_->height) {
      return Step::kSkipStale;
    }
    expected_.reset();
  }
  // Evaluation is asked for only while neither done_ nor attempted_ is set. All other frames are
  // processed.
  if (!done_ && !attempted_) return Step::kEvaluate;
  return Step::kProcess;
}

}  // namespace kivo::capture
