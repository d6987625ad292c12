// CursorReporter: what the service is told about the cursor, decided one
// observation tick at a time.
//
// A tick (every kObservationInterval, driven by the caller):
//   1. the first tick builds the mapping from the theme;
//   2. observes the cursor (observe_cursor);
//   3. when this and the previous observation are both unknown, and the
//      mapping was not rebuilt in the last kRebuildInterval, rebuilds it
//      (INFO "rebuilt cursor mappings after repeated unknown cursor
//      observation") and observes again: the theme or its size may have
//      changed under the desktop;
//   4. logs a change of observation once, not every tick: DEBUG "cursor
//      observation changed" (`css`), WARN "cursor observation is unknown;
//      using default cursor" (`width`, `height`, `hotspot_x`, `hotspot_y`),
//      WARN "cursor observation is unavailable; using default cursor"
//      (`reason`);
//   5. gives the keyword to publish with the capture epoch when either
//      differs from the last pair given; nothing otherwise.
// Log target: kivo_agent.
//
// Not safe for concurrent use: one thread ticks, and the source is called
// on it. The clock times the rebuilds only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kivo/core/clock.hpp"
#include "kivo/cursor/cursor_mapping.hpp"
#include "kivo/cursor/cursor_observation.hpp"
#include "kivo/cursor/cursor_source.hpp"

namespace kivo::cursor {

inline constexpr std::chrono::milliseconds kObservationInterval{250};
inline constexpr std::chrono::seconds kRebuildInterval{10};

// A keyword for the service, with the capture epoch it goes out under.
struct CursorPublication {
  std::string css;
  std::uint64_t capture_epoch = 0;
  friend bool operator==(const CursorPublication&, const CursorPublication&) = default;
};

class CursorReporter {
 public:
  CursorReporter(std::shared_ptr<CursorSource> source, std::shared_ptr<const Clock> clock);

  // One tick under the capture epoch read just before it.
  std::optional<CursorPublication> tick(std::uint64_t capture_epoch);

  // The last observation; empty before the first tick.
  const std::optional<CursorObservation>& previous() const { return previous_; }
  // Mapping builds so far, the first included.
  std::uint64_t builds() const { return builds_; }

 private:
  void build_mapping();
  void log_change(const CursorObservation& observation) const;

  std::shared_ptr<CursorSource> source_;
  std::shared_ptr<const Clock> clock_;
  CursorMapping mapping_;
  std::uint64_t builds_ = 0;
  std::optional<CursorObservation> previous_;
  std::optional<Clock::time_point> last_rebuild_;
  std::optional<CursorPublication> last_published_;
};

}  // namespace kivo::cursor
