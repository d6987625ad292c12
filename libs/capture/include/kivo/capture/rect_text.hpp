// How the capture log lines write rectangles: "(x, y, width, height)", and
// "none" for an absent one.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>

#include "kivo/protocol/capture_geometry.hpp"

namespace kivo::capture {

inline std::string rect_text(const protocol::Rect& r) {
  return fmt::format("({}, {}, {}, {})", r.origin.x, r.origin.y, r.size.width, r.size.height);
}

inline std::string rect_text(const std::optional<protocol::Rect>& r) {
  return r ? rect_text(*r) : std::string("none");
}

}  // namespace kivo::capture
