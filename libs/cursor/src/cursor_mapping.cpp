#include "kivo/cursor/cursor_mapping.hpp"

#include <cstddef>
#include <utility>

#include "kivo/core/log.hpp"
#include "kivo/cursor/css_names.hpp"

namespace kivo::cursor {
namespace {

constexpr std::string_view kLogTarget = "kivo_agent";

std::int32_t clamped(std::uint32_t value) {
  constexpr std::uint32_t kLargest = 0x7fff'ffff;
  return static_cast<std::int32_t>(value > kLargest ? kLargest : value);
}

}  // namespace

CursorGeometry geometry_of(const CursorImage& image) {
  return CursorGeometry{.width = clamped(image.width),
                        .height = clamped(image.height),
                        .hotspot_x = clamped(image.hotspot_x),
                        .hotspot_y = clamped(image.hotspot_y)};
}

bool well_formed(const CursorImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() == static_cast<std::size_t>(image.width) * image.height;
}

CursorMapping CursorMapping::build(CursorSource& source) {
  CursorMapping mapping;
  source.reload_theme();
  for (const ThemeCandidate& candidate : theme_candidates()) {
    // Every name: which one an application asked for decides the picture
    // it shows, since a theme may lack a name that a theme it inherits
    // from has.
    bool found = false;
    for (std::string_view name : candidate.names) {
      for (const CursorImage& image : source.theme_images(name)) {
        mapping.add(image, candidate.css);
        found = true;
      }
    }
    if (!found) {
      KIVO_DEBUG(kLogTarget, "skipping cursor missing from the theme",
                 log::field("css", candidate.css));
    }
  }
  return mapping;
}

void CursorMapping::add(const CursorImage& image, std::string_view css) {
  if (!well_formed(image)) return;
  std::vector<Entry>& list = entries_[geometry_of(image)];
  for (Entry& entry : list) {
    if (entry.pixels != image.pixels) continue;
    // Frames repeat within one animation, and a theme may link one file
    // under several names of the same keyword: only another keyword makes
    // the picture ambiguous.
    if (entry.css && *entry.css != css) {
      KIVO_WARN(kLogTarget,
                "cursor pixel mapping collision has multiple CSS values; treating matches as "
                "unknown",
                log::field("existing_css", *entry.css), log::field("css", css));
      entry.css.reset();
    }
    return;
  }
  list.push_back(Entry{.pixels = image.pixels, .css = std::string(css)});
}

bool CursorMapping::has_geometry(const CursorGeometry& geometry) const {
  return entries_.contains(geometry);
}

std::optional<std::string> CursorMapping::match(const CursorImage& image) const {
  const auto found = entries_.find(geometry_of(image));
  if (found == entries_.end()) return std::nullopt;
  for (const Entry& entry : found->second) {
    if (entry.pixels == image.pixels) return entry.css;
  }
  return std::nullopt;
}

}  // namespace kivo::cursor
