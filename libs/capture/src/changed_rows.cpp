/*
 * Turns a list of changed pixel rectangles into a few row bands, and caps how many rectangles are
 * reported. plan_row_bands keeps only each rectangle's rows, sorts them by first row and merges
 * spans separated by at most kRowGapMerged rows. More than kMaxRowBands bands collapse into one
 * band. It returns none when the bands cover more than three quarters of `height`. reported_rects
 * passes short lists through and replaces longer ones with their single bounding rectangle.
 */
#include "kivo/capture/changed_rows.hpp"

#include <algorithm>

namespace kivo::capture {

std::optional<std::vector<RowBand>> plan_row_bands(const std::vector<PixelRect>& rects,
                                                   std::uint32_t height) {
  std::vector<RowBand> spans;
  spans.reserve(rects.size());
  for (const PixelRect& rect : rects) {
    spans.push_back({static_cast<std::uint32_t>(rect.y), static_cast<std::uint32_t>(rect.height)});
  }
  std::sort(spans.begin(), spans.end(),
            [](const RowBand& a, const RowBand& b) { return a.first < b.first; });
  std::vector<RowBand> bands;
  for (const RowBand& span : spans) {
    // Bands are sorted and merged, so only the last band can absorb the next span. A span that
    // starts within kRowGapMerged rows after that band's end joins it, and the rows in the gap
    // join with it.
    if (!bands.empty() && span.first <= bands.back().first + bands.back().count + kRowGapMerged) {
      RowBand& last = bands.back();
      // The count runs to the farther of the two ends, so a span inside the band changes nothing.
      // Example: last {10, 5} and span {12, 8} give max(15, 20) - 10 = 10.
      last.count = std::max(last.first + last.count, span.first + span.count) - last.first;
    } else {
      bands.push_back(span);
    }
  }
  if (bands.size() > kMaxRowBands) {
    const RowBand& last = bands.back();
    // Merged bands are disjoint and increasing, so the last band has the largest end. The single
    // band therefore runs from the first row to that end, gaps included.
    bands = {{bands.front().first, last.first + last.count - bands.front().first}};
  }
  std::uint64_t rows = 0;
  for (const RowBand& band : bands) rows += band.count;
  // This tests for more than 75% of the height, in 64 bits so that the sums cannot wrap. Example:
  // height 1000 with 751 rows gives 3004 > 3000, which is none. No rects give an empty vector, not
  // none.
  if (rows * 4 > std::uint64_t{height} * 3) return std::nullopt;
  return bands;
}

std::vector<PixelRect> reported_rects(std::vector<PixelRect> rects) {
  // An empty list returns here, so front() below is reached only for a non-empty list.
  if (rects.size() <= kMaxReportedRects) return rects;
  std::int64_t left = rects.front().x;
  std::int64_t top = rects.front().y;
  std::int64_t right = left + rects.front().width;
  std::int64_t bottom = top + rects.front().height;
  for (const PixelRect& rect : rects) {
    left = std::min(left, rect.x);
    top = std::min(top, rect.y);
    right = std::max(right, rect.x + rect.width);
    bottom = std::max(bottom, rect.y + rect.height);
  }
  return {{left, top, right - left, bottom - top}};
}

}  // namespace kivo::capture
