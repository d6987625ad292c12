// One look at the desktop's cursor: recognised as a CSS keyword, unknown
// (with its geometry), or unavailable (with the reason).
//
// A cursor is recognised by its name first (css_for_cursor_name), and when
// it has none or one not known, by a picture of the theme identical to it
// (CursorMapping). Same thread rules as the CursorSource.
#pragma once

#include <string>
#include <variant>

#include "kivo/cursor/cursor_mapping.hpp"
#include "kivo/cursor/cursor_source.hpp"

namespace kivo::cursor {

struct Recognised {
  std::string css;
  friend bool operator==(const Recognised&, const Recognised&) = default;
};
struct Unknown {
  CursorGeometry geometry;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Unavailable {
  std::string reason;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};

using CursorObservation = std::variant<Recognised, Unknown, Unavailable>;

// Unavailable with the source's error text, or "cursor geometry invalid"
// for a picture whose size and pixels disagree.
CursorObservation observe_cursor(CursorSource& source, const CursorMapping& mapping);

// The keyword reported for an observation: the recognised one, else
// "default".
std::string css_to_report(const CursorObservation& observation);

}  // namespace kivo::cursor
