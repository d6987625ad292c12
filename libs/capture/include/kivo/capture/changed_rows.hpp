// The changed rectangles of a damaged frame: which rows a backend reads
// again, and which rectangles it reports downstream.
//
// A backend that keeps the last full picture reads only the rows the damage
// reaches, in bands of whole rows (a band lands in place in a packed
// picture). Each band costs a request, so bands close together are merged,
// many bands become one, and a damage that reaches most of the picture is
// read whole.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kivo/core/picture_changes.hpp"

namespace kivo::capture {

// Bands at most this many rows apart are read as one.
inline constexpr std::uint32_t kRowGapMerged = 16;
// More bands than this are read as the one band from the first to the last.
inline constexpr std::size_t kMaxRowBands = 8;
// More rectangles than this are reported as their bounding box.
inline constexpr std::size_t kMaxReportedRects = 64;

struct RowBand {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  friend bool operator==(const RowBand&, const RowBand&) = default;
};

// The bands of rows to read for `rects` (already clipped) in a picture of
// `height` rows, in order; none when reading the whole picture is cheaper
// (the bands would cover more than three quarters of it). No rectangles: no
// bands.
std::optional<std::vector<RowBand>> plan_row_bands(const std::vector<PixelRect>& rects,
                                                   std::uint32_t height);

// `rects` as a frame reports them: themselves, or their bounding box when
// there are more than kMaxReportedRects.
std::vector<PixelRect> reported_rects(std::vector<PixelRect> rects);

}  // namespace kivo::capture
