/*
 * Runs each frame's metadata through the geometry functions and publishes the result in a
 * GeometryCell for readers. FrameGeometryTracker remembers, per target, the target key and the
 * last screen and content rectangles taken from a frame, together with the last published
 * EpochKey. GeometryCell holds the latest geometry and an epoch counter under a mutex.
 * process_frame goes from surface size, to target key, screen rect, content rect, hysteresis and
 * publish. An unusable result at any step clears the cell instead of publishing.
 */
#include "kivo/capture/geometry_tracker.hpp"

#include <fmt/format.h>

#include <string>

#include "kivo/capture/rect_text.hpp"
#include "kivo/core/log.hpp"
#include "kivo/protocol/epoch.hpp"

namespace kivo::capture {
namespace {

using protocol::CaptureGeometry;
using protocol::Rect;
using protocol::Size;

constexpr std::string_view kTarget = "kivo_capture";

std::string size_text(const Size& s) {
  return fmt::format("({}, {})", s.width, s.height);
}

void log_surface(const Sourced<Size>& surface, const FrameMetadata& frame,
                 const protocol::CaptureConfig& config) {
  // Logs only when the surface size came from the configuration and not from the frame.
  if (surface.source == ValueSource::kFrame) return;
  KIVO_DEBUG(kTarget, "SCK pixel buffer size unavailable; using configured surface size",
             log::field("frame_width_px", frame.pixel_width),
             log::field("frame_height_px", frame.pixel_height),
             log::field("config_width", config.width), log::field("config_height", config.height));
}

void log_screen(const Sourced<Rect>& screen) {
  switch (screen.source) {
    case ValueSource::kFrame:
      return;
    case ValueSource::kRemembered:
      KIVO_DEBUG(kTarget,
                 "SCK screen rect attachment missing or unusable; using last known good value",
                 log::field("bounds", rect_text(screen.value)));
      return;
    case ValueSource::kFallback:
      KIVO_DEBUG(kTarget, "SCK screen rect attachment missing or unusable; using target fallback",
                 log::field("fallback", rect_text(screen.value)));
      return;
  }
}

void log_content(const Sourced<Rect>& content, const FrameMetadata& frame, const Rect& screen,
                 const Size& surface) {
  switch (content.source) {
    case ValueSource::kFrame:
      return;
    case ValueSource::kRemembered:
      KIVO_DEBUG(kTarget, "SCK content rect attachment missing; using last known good value",
                 log::field("rect", rect_text(content.value)),
                 log::field("surface_size_px", size_text(surface)));
      return;
    case ValueSource::kFallback:
      // A fallback has two causes: a frame rectangle that did not fit the surface, or no frame
      // rectangle at all.
      if (frame.content_rect_px) {
        KIVO_DEBUG(kTarget, "SCK content rect attachment outside surface; using target fallback",
                   log::field("rect", rect_text(*frame.content_rect_px)),
                   log::field("surface_size_px", size_text(surface)));
      } else {
        KIVO_DEBUG(kTarget, "SCK content rect attachment missing; using target fallback",
                   log::field("display_bounds_points", rect_text(screen)),
                   log::field("surface_size_px", size_text(surface)));
      }
      return;
  }
}

// Logged at INFO only when the epoch moves; every frame passes here.
void log_published(const CaptureGeometry& geometry, bool is_window, bool changed) {
  const log::Level level = changed ? log::Level::kInfo : log::Level::kTrace;
  // Returning before log::write avoids formatting the rectangles when the level is off, which
  // matters because this runs on every frame.
  if (!log::enabled(level, kTarget)) return;
  log::write(level, kTarget, "published content rect",
             {log::field("reconfigure_generation", geometry.reconfigure_generation),
              log::field("is_window", is_window),
              log::field("content_rect_px", rect_text(geometry.content_rect_px)),
              log::field("display_bounds_points", rect_text(geometry.display_bounds_points)),
              log::field("surface_size_px", size_text(geometry.surface_size_px))});
}

}  // namespace

// Returns a copy taken under the lock. It is empty after clear().
std::optional<CaptureGeometry> GeometryCell::get() const {
  std::lock_guard lock(mutex_);
  return geometry_;
}

void GeometryCell::clear() {
  std::lock_guard lock(mutex_);
  geometry_.reset();
}

// A change draws the next epoch from the counter. Otherwise the current geometry's epoch is kept,
// or, after a clear, the counter's last value, so republishing an unchanged key keeps its epoch
// number.
std::uint64_t GeometryCell::publish(CaptureGeometry geometry, bool changed) {
  std::lock_guard lock(mutex_);
  if (changed) {
    geometry.epoch = protocol::next_epoch(epoch_counter_.load());
    epoch_counter_.store(geometry.epoch);
  } else {
    geometry.epoch = geometry_ ? geometry_->epoch : epoch_counter_.load();
  }
  geometry_ = geometry;
  return geometry.epoch;
}

// published_key_ is kept, so the hysteresis and the epoch continue across targets.
void FrameGeometryTracker::forget_target() {
  target_key_.reset();
  last_good_screen_rect_.reset();
  last_good_content_rect_.reset();
}

void FrameGeometryTracker::process_frame(const FrameMetadata& frame, const GeometryTarget& target,
                                         const protocol::CaptureConfig& config,
                                         std::uint64_t reconfigure_generation, GeometryCell& cell) {
  const Sourced<Size> surface = surface_size(frame, target, config);
  log_surface(surface, frame, config);
  // clear() returns void, so `return cell.clear()` both clears and leaves the function.
  if (!usable_surface(surface.value)) return cell.clear();

  // A new target invalidates what earlier frames taught.
  const std::optional<TargetKey> key = target_key(config, surface.value, target);
  if (!key) return cell.clear();
  // A new key drops the remembered rectangles, so nothing learned for the old target is used for
  // the new one.
  if (target_key_ != key) {
    target_key_ = key;
    last_good_screen_rect_.reset();
    last_good_content_rect_.reset();
  }

  const Sourced<Rect> screen = screen_rect(frame, target, last_good_screen_rect_);
  // Only values read from a frame are remembered. Remembered and fallback values never overwrite
  // them.
  if (screen.source == ValueSource::kFrame) last_good_screen_rect_ = screen.value;
  log_screen(screen);
  // The fallback is the target's bounds unchecked, so the result can still be unusable here.
  if (!usable_area(screen.value)) return cell.clear();

  const Sourced<Rect> content =
      content_rect(frame, target, surface.value, screen.value, last_good_content_rect_);
  if (content.source == ValueSource::kFrame) last_good_content_rect_ = content.value;
  log_content(content, frame, screen.value, surface.value);

  // The key holds the screen size but not its origin. Moving a window without resizing it does not
  // advance the epoch, although the published bounds do move.
  const std::optional<EpochKey> steady =
      hysteresis_key(published_key_, EpochKey{.window_id = config.window_id,
                                              .surface = surface.value,
                                              .content_rect = content.value,
                                              .bounds_size = screen.value.size,
                                              .display_id = target.display_id});
  if (!steady) return cell.clear();
  // On the first frame nothing is published yet, so the key counts as changed.
  const bool changed = published_key_ != steady;
  if (changed) published_key_ = steady;

  // The epoch is left at 0 here because publish sets it.
  const CaptureGeometry geometry{.reconfigure_generation = reconfigure_generation,
                                 .epoch = 0,
                                 .display_id = target.display_id,
                                 .display_bounds_points = screen.value,
                                 .surface_size_px = surface.value,
                                 .content_rect_px = content.value};
  cell.publish(geometry, changed);
  log_published(geometry, target.window.has_value(), changed);
}

}  // namespace kivo::capture
