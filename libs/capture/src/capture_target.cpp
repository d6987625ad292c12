/*
 * Works out capture geometry. plan_window_stream turns a window's content rectangle, or else its
 * frame, into an even-sized pixel surface with an optional inset, expressed in both pixels and
 * points. choose_display and find_window look up descriptors by id, and display_of_window finds a
 * window's display by its centre or, failing that, by the largest overlap. Failures are
 * invalid-message errors whose text names the problem.
 */
#include "kivo/capture/capture_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::capture {
namespace {

using protocol::Rect;
using protocol::Size;

bool finite(double v) {
  return std::isfinite(v);
}

// A filter content rectangle is taken only when it could be an area.
bool usable_content_rect(const Rect& c) {
  // Origin and size must all be finite and both sides strictly positive; a NaN fails every one of
  // these tests.
  return finite(c.origin.x) && finite(c.origin.y) && finite(c.size.width) && c.size.width > 0 &&
         finite(c.size.height) && c.size.height > 0;
}

// round(extent - inset) - inset, rounded down to even; none outside 2 ..
// 2^32 - 1.
std::optional<std::uint32_t> aligned_side(double extent_px, double inset) {
  // Example: extent 1001.4 with inset 4 gives round(997.4) = 997, minus 4 = 993, which is rounded
  // down to the even 992.
  const double side = std::round(extent_px - inset) - inset;
  if (!finite(side) || side < 2.0 ||
      side > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::nullopt;
  }
  // Clearing the low bit makes the side even; a side of 2 or 3 becomes 2, so the result is never
  // below 2.
  return static_cast<std::uint32_t>(side) & ~std::uint32_t{1};
}

}  // namespace

Result<WindowStreamPlan> plan_window_stream(const WindowDescriptor& window,
                                            const DisplayDescriptor&) {
  std::optional<Rect> content;
  // An unusable content rectangle is ignored, and the frame is used instead.
  if (window.content_rect && usable_content_rect(*window.content_rect)) {
    content = window.content_rect;
  }
  // A missing, non-finite or non-positive scale falls back to 1, so points equal pixels.
  const double scale =
      window.point_pixel_scale && finite(*window.point_pixel_scale) && *window.point_pixel_scale > 0
          ? *window.point_pixel_scale
          : 1.0;

  const Rect& frame = window.frame;
  // For the frame, only origin and width are checked for finiteness here. A NaN height is rejected
  // by the positivity test below, and an infinite one by aligned_side.
  if (!content && !(finite(frame.origin.x) && finite(frame.origin.y) && finite(frame.size.width))) {
    return fail(KivoError::invalid_message("window capture source rect is invalid"));
  }
  const Rect source = content ? *content : frame;

  const auto too_small = [] {
    return fail(KivoError::invalid_message(
        "window capture source rect is too small after pixel alignment"));
  };
  // The negated comparisons also reject NaN sizes.
  if (!(source.size.width > 0) || !(source.size.height > 0)) return too_small();
  const double width_px = scale * source.size.width;
  const double height_px = scale * source.size.height;
  // The inset is dropped when the shorter side, in pixels, is at most kWindowInsetMinExtentPx.
  const std::uint32_t inset =
      std::min(width_px, height_px) <= kWindowInsetMinExtentPx ? 0 : kWindowInsetPx;
  const std::optional<std::uint32_t> width = aligned_side(width_px, inset);
  const std::optional<std::uint32_t> height = aligned_side(height_px, inset);
  if (!width || !height) return too_small();

  // Pixel values are turned back into points by dividing by the scale. source_rect is relative to
  // the source, while capture_bounds is offset by the source origin.
  const double inset_points = inset / scale;
  const Size size{*width / scale, *height / scale};
  return WindowStreamPlan{
      .source_rect = {{inset_points, inset_points}, size},
      .capture_bounds = {{source.origin.x + inset_points, source.origin.y + inset_points}, size},
      .width = *width,
      .height = *height,
      .inset_px = inset,
      .point_pixel_scale = scale,
      .content_rect = content,
  };
}

Result<DisplayDescriptor> choose_display(const ShareableContent& content,
                                         std::optional<std::uint32_t> display_id,
                                         std::optional<std::uint32_t> main_display_id) {
  if (content.displays.empty()) {
    return fail(KivoError::invalid_message("screencapturekit returned no displays"));
  }
  const auto with_id = [&](std::uint32_t id) {
    return std::find_if(content.displays.begin(), content.displays.end(),
                        [id](const DisplayDescriptor& d) { return d.id == id; });
  };
  // A requested id must exist; there is no fallback when it does not.
  if (display_id) {
    const auto found = with_id(*display_id);
    if (found == content.displays.end()) {
      return fail(KivoError::invalid_message(fmt::format("display id {} not found", *display_id)));
    }
    return *found;
  }
  // A main display id that is not in the list is ignored, and the first display is taken instead.
  if (main_display_id) {
    const auto found = with_id(*main_display_id);
    if (found != content.displays.end()) return *found;
  }
  return content.displays.front();
}

std::optional<DisplayDescriptor> display_of_window(const ShareableContent& content,
                                                   const WindowDescriptor& window) {
  const protocol::Rect& w = window.frame;
  // The centre test uses half-open ranges, so a centre on the shared edge of two adjacent displays
  // belongs to the right or lower one.
  const double centre_x = w.origin.x + w.size.width / 2;
  const double centre_y = w.origin.y + w.size.height / 2;
  const DisplayDescriptor* best = nullptr;
  double best_overlap = 0;
  // The first display containing the centre wins at once. Otherwise the display with the largest
  // positive overlap area wins, and the earlier display is kept on a tie.
  for (const DisplayDescriptor& display : content.displays) {
    const protocol::Rect& d = display.frame;
    if (centre_x >= d.origin.x && centre_x < d.origin.x + d.size.width && centre_y >= d.origin.y &&
        centre_y < d.origin.y + d.size.height) {
      return display;
    }
    const double overlap_width = std::min(w.origin.x + w.size.width, d.origin.x + d.size.width) -
                                 std::max(w.origin.x, d.origin.x);
    const double overlap_height = std::min(w.origin.y + w.size.height, d.origin.y + d.size.height) -
                                  std::max(w.origin.y, d.origin.y);
    if (overlap_width > 0 && overlap_height > 0 && overlap_width * overlap_height > best_overlap) {
      best_overlap = overlap_width * overlap_height;
      best = &display;
    }
  }
  // Reached when no display contains the centre or overlaps the window at all.
  if (best == nullptr) return std::nullopt;
  return *best;
}

Result<WindowDescriptor> find_window(const ShareableContent& content, std::uint32_t window_id) {
  const auto found =
      std::find_if(content.windows.begin(), content.windows.end(),
                   [window_id](const WindowDescriptor& w) { return w.id == window_id; });
  if (found == content.windows.end()) {
    // The window id is written in hexadecimal, while the display id above is written in decimal.
    return fail(KivoError::invalid_message(fmt::format("window id {:x} not found", window_id)));
  }
  return *found;
}

}  // namespace kivo::capture
