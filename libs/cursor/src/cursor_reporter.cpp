/*
 * Runs the per-tick cycle that the header lays out: it builds the mapping lazily, observes,
 * rebuilds at most once per kRebuildInterval after two unknowns in a row, logs only on change, and
 * publishes only on change. State carried between ticks is the mapping, the previous observation,
 * the time of the last rebuild and the last publication.
 */
#include "kivo/cursor/cursor_reporter.hpp"

#include <utility>
#include <variant>

#include "kivo/core/log.hpp"

namespace kivo::cursor {
namespace {

constexpr std::string_view kLogTarget = "kivo_agent";

bool is_unknown(const CursorObservation& observation) {
  return std::holds_alternative<Unknown>(observation);
}

}  // namespace

CursorReporter::CursorReporter(std::shared_ptr<CursorSource> source,
                               std::shared_ptr<const Clock> clock)
    : source_(std::move(source)), clock_(std::move(clock)) {}

void CursorReporter::build_mapping() {
  mapping_ = CursorMapping::build(*source_);
  ++builds_;
}

std::optional<CursorPublication> CursorReporter::tick(std::uint64_t capture_epoch) {
  // builds_ is zero only before the first tick; build_mapping raises it, so later ticks skip this.
  if (builds_ == 0) build_mapping();
  CursorObservation observation = observe_cursor(*source_, mapping_);

  // Needs the stored previous observation to be Unknown as well, so a single unknown tick triggers
  // nothing; the first build leaves last_rebuild_ empty, so the first such pair always rebuilds.
  if (is_unknown(observation) && previous_ && is_unknown(*previous_)) {
    const Clock::time_point now = clock_->now();
    // Example: unknown at t=1s and t=1.25s rebuilds at 1.25s; further unknowns before 11.25s do
    // not, and the next one at or after it does.
    if (!last_rebuild_ || now - *last_rebuild_ >= kRebuildInterval) {
      last_rebuild_ = now;
      build_mapping();
      KIVO_INFO(kLogTarget, "rebuilt cursor mappings after repeated unknown cursor observation");
      // The second observation replaces the first one entirely; if it is still Unknown it is what
      // gets compared and stored below.
      observation = observe_cursor(*source_, mapping_);
    }
  }

  std::string css = css_to_report(observation);
  // previous_ changes only when the observation differs, which is what keeps the log to one line
  // per change.
  if (!previous_ || *previous_ != observation) {
    log_change(observation);
    previous_ = std::move(observation);
  }

  CursorPublication publication{.css = std::move(css), .capture_epoch = capture_epoch};
  // Compares keyword and epoch together: "text" under epoch 4 twice gives nothing the second time,
  // while "text" under epoch 5 is published again.
  if (last_published_ == publication) return std::nullopt;
  last_published_ = publication;
  return publication;
}

void CursorReporter::log_change(const CursorObservation& observation) const {
  if (const auto* recognised = std::get_if<Recognised>(&observation)) {
    KIVO_DEBUG(kLogTarget, "cursor observation changed", log::field("css", recognised->css));
  } else if (const auto* unknown = std::get_if<Unknown>(&observation)) {
    KIVO_WARN(kLogTarget, "cursor observation is unknown; using default cursor",
              log::field("width", unknown->geometry.width),
              log::field("height", unknown->geometry.height),
              log::field("hotspot_x", unknown->geometry.hotspot_x),
              log::field("hotspot_y", unknown->geometry.hotspot_y));
  } else if (const auto* unavailable = std::get_if<Unavailable>(&observation)) {
    KIVO_WARN(kLogTarget, "cursor observation is unavailable; using default cursor",
              log::field("reason", unavailable->reason));
  }
}

}  // namespace kivo::cursor
