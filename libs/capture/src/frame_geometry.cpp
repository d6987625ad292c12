/*
 * Derives a frame's geometry from the frame's metadata: surface size, screen rectangle and content
 * rectangle. Each value is tagged with its ValueSource: taken from the frame, remembered from an
 * earlier frame, or a fallback from the target's own bounds. For window targets, surface sides are
 * rounded down to even, and a frame's screen rectangle is checked against the window calibration
 * before it is believed. target_key rounds the inputs to integers so that a change of target can
 * be detected. hysteresis_key keeps published sizes steady against sub-half-unit jitter.
 */
#include "kivo/capture/frame_geometry.hpp"

#include <algorithm>
#include <cmath>

#include "kivo/protocol/coordinate_domain.hpp"

namespace kivo::capture {
namespace {

using protocol::Rect;
using protocol::Size;

// Absorbs the error of a value that should be whole but was computed in
// floating point (1919.9999999 pixels is 1920).
constexpr double kWholeSlack = 0.000001;
// How far a frame's screen rectangle may stray from the window calibration.
constexpr double kWindowSlack = 1.0;
// A measured size within this distance of the published one keeps the published value (see held).
constexpr double kHysteresis = 0.5;

bool finite(double v) {
  return std::isfinite(v);
}
bool positive(double v) {
  return std::isfinite(v) && v > 0.0;
}

// The rectangle must lie wholly inside the surface, with its origin at or past (0, 0).
bool fits(const Rect& r, const Size& surface) {
  return usable_area(r) && r.origin.x >= 0.0 && r.origin.y >= 0.0 &&
         r.origin.x + r.size.width <= surface.width && r.origin.y + r.size.height <= surface.height;
}

bool near(double a, double b) {
  return std::fabs(a - b) <= kWindowSlack;
}

// Window surfaces are encoded at even sizes, at least 2.
double even_window_dimension(double v) {
  // Zero, subnormal, infinite, NaN and negative values are returned unchanged and are not rounded.
  if (!std::isnormal(v) || v <= 0.0) return v;
  // Rounds down to even, with 2 as the least value. Example: 1921.7 becomes floor 1921, then
  // 960.5, then floor 960, then 1920. A value of 1.3 becomes 0, and then 2.
  return std::max(2.0 * std::floor(std::floor(v) * 0.5), 2.0);
}

std::optional<std::int64_t> surface_integer(double v) {
  // Example: 1919.9999999 + 0.000001 floors to 1920. checked_i64 rejects NaN and values out of
  // range.
  return checked_i64(std::floor(v + kWholeSlack));
}

std::optional<std::int64_t> bounds_integer(double v) {
  // Rounds toward zero with the slack on both signs. So -3.9999999 becomes -4, while -3.5 becomes
  // -3.
  return checked_i64(v >= 0.0 ? std::floor(v + kWholeSlack) : std::ceil(v - kWholeSlack));
}

// A frame's screen rectangle checked against the window calibration: it may
// describe the captured area itself or the whole window around it. A result
// that sits exactly at the relative source origin is believed only when the
// captured area really lies there in global coordinates; otherwise it is a
// relative rectangle passed off as a global one.
std::optional<Rect> window_screen_rect(const Rect& s, const WindowCalibration& calibration) {
  const Rect& a = calibration.source_rect_points;
  const Rect& b = calibration.capture_bounds_points;
  if (!usable_area(s) || !usable_area(a) || !usable_area(b)) return std::nullopt;
  const auto at_source_origin_checked = [&](const Rect& candidate) -> std::optional<Rect> {
    if (near(candidate.origin.x, a.origin.x) && near(candidate.origin.y, a.origin.y)) {
      if (!near(candidate.origin.x, b.origin.x) || !near(candidate.origin.y, b.origin.y)) {
        return std::nullopt;
      }
    }
    return candidate;
  };
  // The same size as the source rectangle means `s` describes the captured area itself, so it is
  // used as given.
  if (near(s.size.width, a.size.width) && near(s.size.height, a.size.height)) {
    return at_source_origin_checked(s);
  }
  // Otherwise `s` is read as the whole window, with the source origin as the area's offset inside
  // it. A negative offset cannot fit this reading.
  if (a.origin.x < 0.0 || a.origin.y < 0.0) return std::nullopt;
  // dx and dy are the window's margins right of and below the area. Each must be no smaller than
  // -slack and no larger than the left or top offset plus slack. Example: a 1000×800 window with
  // source (10, 40, 980×750) gives dx = 10 and dy = 10, which is accepted.
  const double dx = s.size.width - a.origin.x - a.size.width;
  const double dy = s.size.height - a.origin.y - a.size.height;
  if (dx > a.origin.x + kWindowSlack || dy > a.origin.y + kWindowSlack || dx < -kWindowSlack ||
      dy < -kWindowSlack) {
    return std::nullopt;
  }
  // Moves the window's origin by the area's offset and takes the area's size, which gives the
  // captured area in screen points.
  return at_source_origin_checked(Rect{{s.origin.x + a.origin.x, s.origin.y + a.origin.y}, a.size});
}

// The display bounds fitted into the surface, aspect ratio kept, centred.
Rect aspect_fit(const Rect& bounds, const Size& surface) {
  // Example: bounds 1440×900 in a 1920×1080 surface give scales 1.333 and 1.2. The smaller scale
  // gives 1728×1080 at (96, 0).
  const double scale =
      std::min(surface.width / bounds.size.width, surface.height / bounds.size.height);
  const double width = bounds.size.width * scale;
  const double height = bounds.size.height * scale;
  return Rect{{(surface.width - width) * 0.5, (surface.height - height) * 0.5}, {width, height}};
}

double held(double value, double published) {
  // Example: published 1920 with measured 1920.3 gives 1920, while measured 1920.5 gives 1920.5.
  return std::fabs(value - published) < kHysteresis ? published : value;
}

bool finite(const Size& size) {
  return finite(size.width) && finite(size.height);
}

}  // namespace

GeometryTarget geometry_target_of(const CaptureTarget& target) {
  GeometryTarget geometry{.display_id = target.display.id,
                          .display_bounds_points = target.display.frame,
                          .window = std::nullopt};
  // A window without a window_plan gets no calibration, so it is handled like a display below.
  if (target.window && target.window_plan) {
    geometry.window =
        WindowCalibration{.source_rect_points = target.window_plan->source_rect,
                          .capture_bounds_points = target.window_plan->capture_bounds};
  }
  return geometry;
}

Sourced<Size> surface_size(const FrameMetadata& frame, const GeometryTarget& target,
                           const protocol::CaptureConfig& config) {
  Sourced<Size> surface;
  // A zero side means the frame carries no usable size, so both sides come from the configuration
  // instead.
  if (frame.pixel_width != 0 && frame.pixel_height != 0) {
    surface = {
        Size{static_cast<double>(frame.pixel_width), static_cast<double>(frame.pixel_height)},
        ValueSource::kFrame};
  } else {
    surface = {Size{static_cast<double>(config.width), static_cast<double>(config.height)},
               ValueSource::kFallback};
  }
  // The even rounding applies whether the size came from the frame or the configuration.
  if (target.window) {
    surface.value = {even_window_dimension(surface.value.width),
                     even_window_dimension(surface.value.height)};
  }
  return surface;
}

bool usable_surface(const Size& surface) {
  return positive(surface.width) && positive(surface.height);
}

std::optional<TargetKey> target_key(const protocol::CaptureConfig& config, const Size& surface,
                                    const GeometryTarget& target) {
  const Rect& bounds =
      target.window ? target.window->capture_bounds_points : target.display_bounds_points;
  const auto width = surface_integer(surface.width);
  const auto height = surface_integer(surface.height);
  const auto x = bounds_integer(bounds.origin.x);
  const auto y = bounds_integer(bounds.origin.y);
  const auto bounds_width = bounds_integer(bounds.size.width);
  const auto bounds_height = bounds_integer(bounds.size.height);
  // Any non-finite or out-of-range value leaves no key.
  if (!width || !height || !x || !y || !bounds_width || !bounds_height) return std::nullopt;
  return TargetKey{config.window_id, *width,         *height,          *x, *y,
                   *bounds_width,    *bounds_height, target.display_id};
}

Sourced<Rect> screen_rect(const FrameMetadata& frame, const GeometryTarget& target,
                          const std::optional<Rect>& remembered) {
  std::optional<Rect> from_frame;
  // Priority runs from the frame, to the remembered value, to the target's bounds. A window's
  // frame rectangle must also pass the calibration check.
  if (frame.screen_rect_points) {
    if (target.window) {
      from_frame = window_screen_rect(*frame.screen_rect_points, *target.window);
    } else if (usable_area(*frame.screen_rect_points)) {
      from_frame = frame.screen_rect_points;
    }
  }
  if (from_frame) return {*from_frame, ValueSource::kFrame};
  if (remembered) return {*remembered, ValueSource::kRemembered};
  return {target.window ? target.window->capture_bounds_points : target.display_bounds_points,
          ValueSource::kFallback};
}

bool usable_area(const Rect& r) {
  return finite(r.origin.x) && finite(r.origin.y) && finite(r.size.width) && r.size.width > 0.0 &&
         positive(r.size.height);
}

Sourced<Rect> content_rect(const FrameMetadata& frame, const GeometryTarget& target,
                           const Size& surface, const Rect& screen,
                           const std::optional<Rect>& remembered) {
  // A frame rectangle is taken only when it fits the surface.
  if (frame.content_rect_px && fits(*frame.content_rect_px, surface)) {
    return {*frame.content_rect_px, ValueSource::kFrame};
  }
  // The remembered rectangle is used only when the frame has none. A frame rectangle that does not
  // fit goes straight to the fallback.
  if (!frame.content_rect_px && remembered && fits(*remembered, surface)) {
    return {*remembered, ValueSource::kRemembered};
  }
  // A window fills its whole surface. A display is fitted into the surface with its aspect ratio
  // kept.
  return {target.window ? Rect{{0.0, 0.0}, surface} : aspect_fit(screen, surface),
          ValueSource::kFallback};
}

std::optional<EpochKey> hysteresis_key(const std::optional<EpochKey>& published,
                                       const EpochKey& measured) {
  // A published key with non-finite sizes cannot anchor the hysteresis, so no key results.
  if (published && (!finite(published->surface) || !finite(published->bounds_size))) {
    return std::nullopt;
  }
  const std::optional<Rect> content = protocol::normalize_coordinate_domain_rect_with_hysteresis(
      published ? std::optional<Rect>(published->content_rect) : std::nullopt,
      measured.content_rect);
  if (!content) return std::nullopt;
  EpochKey key = measured;
  key.content_rect = *content;
  // With nothing published yet, the measured sizes stand as they are.
  if (published) {
    key.surface = {held(measured.surface.width, published->surface.width),
                   held(measured.surface.height, published->surface.height)};
    key.bounds_size = {held(measured.bounds_size.width, published->bounds_size.width),
                       held(measured.bounds_size.height, published->bounds_size.height)};
  }
  return key;
}

std::optional<std::int64_t> checked_i64(double whole) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The comparison is false for NaN. The upper bound is exclusive because 2^63 is just past the
  // int64 maximum, while -2^63 is exactly the minimum.
  if (!(whole >= -kTwoTo63 && whole < kTwoTo63)) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

}  // namespace kivo::capture
