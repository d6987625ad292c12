// The geometry of one captured frame: from what the frame says about where
// its content lies, the geometry the pipeline publishes (display bounds in
// points, encoded surface and content rectangle in pixels) and the key its
// epoch stands for.
//
// Frames often lack an attachment or carry one that is off by a fraction of a
// unit, while the service maps input with the geometry and refuses input
// computed against another epoch. So missing or unusable values fall back to
// remembered or derived ones, and the epoch moves only when the surface, the
// content rectangle or the bounds size moves by half a unit or more, or when
// the display or the window changes. The published values always describe
// the current frame exactly.
//
// Below are the steps, in the order they run, each a pure function of the
// frame, the target and what earlier frames of the same target taught.
// FrameGeometryTracker (geometry_tracker.hpp) runs them, keeps that memory,
// logs the choices and publishes. A step whose result is unusable leaves the
// frame without a geometry.
#pragma once

#include <cstdint>
#include <optional>

#include "kivo/capture/capture_target.hpp"
#include "kivo/protocol/capture_config.hpp"
#include "kivo/protocol/capture_geometry.hpp"

namespace kivo::capture {

// What one captured frame says about its own geometry.
struct FrameMetadata {
  // Size of the frame's image in pixels; 0 when unknown.
  std::uint64_t pixel_width = 0;
  std::uint64_t pixel_height = 0;
  // Where the content lies in the image, in pixels; present only when the
  // source gave a readable rectangle and scale.
  std::optional<protocol::Rect> content_rect_px;
  // The screen area the frame shows, in global points.
  std::optional<protocol::Rect> screen_rect_points;
};

// Window capture's calibration, taken when the window stream is set up and
// renewed when it is re-calibrated.
struct WindowCalibration {
  // The captured area relative to the window's content, in points.
  protocol::Rect source_rect_points;
  // The captured area in global points.
  protocol::Rect capture_bounds_points;
};

// What is being captured, as the geometry step knows it for the current
// frame (the stream's own description is CaptureTarget, capture_target.hpp).
struct GeometryTarget {
  std::uint32_t display_id = 0;
  // The captured display's bounds in global points.
  protocol::Rect display_bounds_points;
  // Present exactly in window capture.
  std::optional<WindowCalibration> window;
};

// The geometry step's view of a stream's target. A window is calibrated by
// its plan: the recorded area relative to the window's content and on the
// screen. A target fixes both for the life of its stream (a resized surface
// records the same area).
GeometryTarget geometry_target_of(const CaptureTarget& target);

// Where a step's value came from: only what a frame said is remembered, and
// every other choice is logged.
enum class ValueSource : std::uint8_t {
  kFrame,       // the frame's own image or attachment
  kRemembered,  // the last usable value an earlier frame of the same target gave
  kFallback,    // derived from the target or the configuration
};

template <class T>
struct Sourced {
  T value{};
  ValueSource source = ValueSource::kFrame;
};

// Surface size and bounds as whole numbers: a change of target is a change
// of these, not of their sub-unit noise.
struct TargetKey {
  std::optional<std::uint32_t> window_id;
  std::int64_t surface_width = 0;
  std::int64_t surface_height = 0;
  std::int64_t bounds_x = 0;
  std::int64_t bounds_y = 0;
  std::int64_t bounds_width = 0;
  std::int64_t bounds_height = 0;
  std::uint32_t display_id = 0;
  friend bool operator==(const TargetKey&, const TargetKey&) = default;
};

// What an epoch stands for; the bounds origin takes no part.
struct EpochKey {
  std::optional<std::uint32_t> window_id;
  protocol::Size surface;
  protocol::Rect content_rect;
  protocol::Size bounds_size;
  std::uint32_t display_id = 0;
  friend bool operator==(const EpochKey&, const EpochKey&) = default;
};

// Usable as an area: finite origin and width, a width above 0 and a
// positive height.
bool usable_area(const protocol::Rect& rect);

// 1. The encoded surface in pixels: the frame's image size, or the
// configured size (kFallback) when the frame lacks one; a window's is even
// and at least 2. Usable when both sides are positive and finite.
Sourced<protocol::Size> surface_size(const FrameMetadata& frame, const GeometryTarget& target,
                                     const protocol::CaptureConfig& config);
bool usable_surface(const protocol::Size& surface);

// 2. The key of the target the frame belongs to, with the window's capture
// bounds or the display's bounds; none when a value does not fit in 64 bits.
std::optional<TargetKey> target_key(const protocol::CaptureConfig& config,
                                    const protocol::Size& surface, const GeometryTarget& target);

// 3. The display bounds to publish: the frame's screen rectangle when usable
// (a window's is checked against the calibration), else the remembered one,
// else the window's capture bounds or the display's bounds. Usable when
// usable_area.
Sourced<protocol::Rect> screen_rect(const FrameMetadata& frame, const GeometryTarget& target,
                                    const std::optional<protocol::Rect>& remembered);

// 4. The content rectangle inside the surface: the frame's when it fits;
// without one, the remembered one if it still fits; otherwise the whole
// surface for a window, or `screen` fitted into the surface with its aspect
// ratio, centred.
Sourced<protocol::Rect> content_rect(const FrameMetadata& frame, const GeometryTarget& target,
                                     const protocol::Size& surface, const protocol::Rect& screen,
                                     const std::optional<protocol::Rect>& remembered);

// 5. The key of the measured geometry with every move of less than half a
// unit against `published` held back, so that jitter keeps the epoch. None
// when `published` is not finite or the content cannot be held.
std::optional<EpochKey> hysteresis_key(const std::optional<EpochKey>& published,
                                       const EpochKey& measured);

// A whole-numbered double as a 64-bit integer; none when it is not finite or
// lies outside [-2^63, 2^63), where the conversion would be undefined.
std::optional<std::int64_t> checked_i64(double whole);

}  // namespace kivo::capture
