// CursorMapping: the cursor theme's pictures by geometry, each with the CSS
// keyword it stands for, to recognise a cursor that came without a known
// name by its pixels.
//
// Built from the theme through CursorSource::theme_images, one keyword at a
// time in the order of theme_candidates(), from every name of each. A picture that two keywords
// share stands for neither: a match on it is no recognition (logged WARN
// "cursor pixel mapping collision has multiple CSS values; treating matches
// as unknown", fields `existing_css` and `css`). Keywords the theme lacks
// are skipped (DEBUG "skipping cursor missing from the theme", field `css`).
// Log target: kivo_agent.
//
// Not safe for concurrent use; build and match on one thread.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/cursor/cursor_source.hpp"

namespace kivo::cursor {

// The key of the mapping: size and hotspot in pixels.
struct CursorGeometry {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
  friend auto operator<=>(const CursorGeometry&, const CursorGeometry&) = default;
};

CursorGeometry geometry_of(const CursorImage& image);

// A picture with its size and pixels consistent: neither side 0, one pixel
// per place. Anything else cannot be compared.
bool well_formed(const CursorImage& image);

class CursorMapping {
 public:
  // One picture of the theme; `css` is empty once two keywords shared it.
  struct Entry {
    std::vector<std::uint32_t> pixels;
    std::optional<std::string> css;
  };

  // The theme's pictures for every candidate keyword.
  static CursorMapping build(CursorSource& source);

  // Adds one picture for `css`: a new entry, nothing when the same keyword
  // already has it, the entry emptied when another keyword has it.
  void add(const CursorImage& image, std::string_view css);

  // Whether some picture has this geometry.
  bool has_geometry(const CursorGeometry& geometry) const;

  // The keyword of the first picture identical to `image`; empty when none
  // is, or when the one that is stands for no single keyword.
  std::optional<std::string> match(const CursorImage& image) const;

  const std::map<CursorGeometry, std::vector<Entry>>& entries() const { return entries_; }

 private:
  std::map<CursorGeometry, std::vector<Entry>> entries_;
};

}  // namespace kivo::cursor
