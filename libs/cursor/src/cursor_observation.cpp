/*
 * Turns one reading of the current cursor into an observation: failure and malformed pictures
 * become Unavailable, a known name or a matching theme picture becomes Recognised, and anything
 * else becomes Unknown with its geometry.
 */
#include "kivo/cursor/cursor_observation.hpp"

#include <utility>

#include "kivo/cursor/css_names.hpp"

namespace kivo::cursor {

CursorObservation observe_cursor(CursorSource& source, const CursorMapping& mapping) {
  Result<CursorImage> current = source.current();
  if (!current) return Unavailable{current.error().display()};
  // Checked before the name, so a picture whose size and pixels disagree is Unavailable even when
  // its name is known.
  if (!well_formed(*current)) return Unavailable{"cursor geometry invalid"};
  // The name is tried before the pixels, so a known name wins over the mapping; an empty name goes
  // straight to the mapping.
  if (!current->name.empty()) {
    if (auto css = css_for_cursor_name(current->name)) return Recognised{std::string(*css)};
  }
  if (auto css = mapping.match(*current)) return Recognised{std::move(*css)};
  return Unknown{geometry_of(*current)};
}

std::string css_to_report(const CursorObservation& observation) {
  if (const auto* recognised = std::get_if<Recognised>(&observation)) return recognised->css;
  return std::string(kDefaultCss);
}

}  // namespace kivo::cursor
