// The capture worker's per-frame geometry: FrameGeometryTracker runs the
// steps of frame_geometry.hpp on every frame, remembers what frames said,
// logs every fallback and publishes the result into a GeometryCell.
//
// Threading: a tracker belongs to one capture run's worker and is used on
// that thread only. A cell is written by the worker and read by any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "kivo/capture/frame_geometry.hpp"
#include "kivo/protocol/capture_config.hpp"
#include "kivo/protocol/capture_geometry.hpp"

namespace kivo::capture {

// The pipeline's published geometry and its epoch counter. The counter never
// goes back during the life of the pipeline, so epochs keep increasing
// across reconfigurations and restarts. Safe for concurrent use.
class GeometryCell {
 public:
  std::optional<protocol::CaptureGeometry> get() const;
  void clear();
  std::uint64_t epoch_counter() const { return epoch_counter_.load(); }

  // Stores `geometry` with its epoch filled in and returns that epoch: the
  // next one when `changed`, otherwise the epoch of the geometry held (or
  // the counter's value when the cell is empty).
  std::uint64_t publish(protocol::CaptureGeometry geometry, bool changed);

 private:
  mutable std::mutex mutex_;
  std::optional<protocol::CaptureGeometry> geometry_;
  std::atomic<std::uint64_t> epoch_counter_{0};
};

// The worker's memory of earlier frames, for one capture run.
class FrameGeometryTracker {
 public:
  // Computes the geometry of `frame` and publishes it into `cell`, or empties
  // the cell when the frame's geometry cannot be determined (the frame is
  // still encoded). Logs each fallback at DEBUG, and the publication at INFO
  // when the epoch moves (TRACE otherwise).
  void process_frame(const FrameMetadata& frame, const GeometryTarget& target,
                     const protocol::CaptureConfig& config, std::uint64_t reconfigure_generation,
                     GeometryCell& cell);

  // Forgets the target and the remembered rectangles; called when a
  // reconfiguration is applied or the window is re-calibrated. What was last
  // published is kept, so an unchanged geometry keeps its epoch.
  void forget_target();

 private:
  std::optional<protocol::Rect> last_good_screen_rect_;
  std::optional<protocol::Rect> last_good_content_rect_;
  std::optional<TargetKey> target_key_;
  std::optional<EpochKey> published_key_;
};

}  // namespace kivo::capture
