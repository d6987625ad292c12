// What a capture records: the display (always chosen, it anchors the
// geometry) and, for window capture, the window with the area and size the
// stream records it at.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "kivo/capture/screen_source.hpp"
#include "kivo/core/result.hpp"
#include "kivo/protocol/capture_geometry.hpp"

namespace kivo::capture {

// The recorded area of a window and the stream's output size for it.
struct WindowStreamPlan {
  // What is recorded, relative to the window filter's content, in points.
  protocol::Rect source_rect{};
  // The same area in global points.
  protocol::Rect capture_bounds{};
  // Output size in pixels: even, at least 2.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Pixels trimmed on every side (the window's shadow and border).
  std::uint32_t inset_px = 0;
  // Pixels per point of the window.
  double point_pixel_scale = 1.0;
  // The filter's content rectangle when it was usable, in points.
  std::optional<protocol::Rect> content_rect{};
  friend bool operator==(const WindowStreamPlan&, const WindowStreamPlan&) = default;
};

// Derives the plan of a window capture from the window and its display.
using WindowStreamPlanner =
    std::function<Result<WindowStreamPlan>(const WindowDescriptor&, const DisplayDescriptor&)>;

// Pixels trimmed on each side of a window, unless its smaller pixel extent
// is at most kWindowInsetMinExtentPx (a tiny window would lose most of
// itself).
inline constexpr std::uint32_t kWindowInsetPx = 10;
inline constexpr double kWindowInsetMinExtentPx = 20.0;

// The window's content area (its filter content rectangle when usable, else
// its frame) at its point-pixel scale (1 when unknown), trimmed by the inset
// and rounded down to even pixel sizes. Fails with "window capture source
// rect is invalid" when neither rectangle has a finite origin and width, and
// with "window capture source rect is too small after pixel alignment" when
// a side ends below 2 pixels, above 2^32 - 1 or not finite.
Result<WindowStreamPlan> plan_window_stream(const WindowDescriptor& window,
                                            const DisplayDescriptor& display);

struct CaptureTarget {
  DisplayDescriptor display;
  std::optional<WindowDescriptor> window{};
  std::optional<WindowStreamPlan> window_plan{};
};

// The display to capture: `display_id` when given ("display id 7 not found"
// otherwise); without it the main display, or the first listed when the main
// one is unknown or not listed. "screencapturekit returned no displays" when
// there is none.
Result<DisplayDescriptor> choose_display(const ShareableContent& content,
                                         std::optional<std::uint32_t> display_id,
                                         std::optional<std::uint32_t> main_display_id);

// The window `window_id`; "window id 1a2b not found" (hexadecimal) otherwise.
Result<WindowDescriptor> find_window(const ShareableContent& content, std::uint32_t window_id);

// The display a window lies on: the one holding the centre of its frame,
// else the one it overlaps most; nothing when it lies on none. A window
// capture without a configured display reports this one, not the main one.
std::optional<DisplayDescriptor> display_of_window(const ShareableContent& content,
                                                   const WindowDescriptor& window);

}  // namespace kivo::capture
