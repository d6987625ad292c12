/*
 * Checks how changed screen rectangles become row bands for a 1080-row picture, and how long
 * rectangle lists are reported. plan_row_bands sorts bands by row and joins bands across small
 * gaps. It collapses many bands into one span, and returns no bands when the read should cover the
 * whole picture.
 */
#include "kivo/capture/changed_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::capture {
namespace {

using Rects = std::vector<PixelRect>;
using Bands = std::vector<RowBand>;

TEST(ChangedRows, BandsMergeWhatLiesCloseAndGiveWayToAWholeRead) {
  struct Case {
    const char* name;
    Rects rects;
    std::optional<Bands> bands;
  };
  // Gaps of 16 rows merge, so rows ending at 110 and starting at 126 give {100, 36}, but a gap of
  // 17 rows does not. 811 of 1080 rows is past three quarters (810), so it yields nullopt.
  const Case cases[] = {
      {"nothing", {}, Bands{}},
      {"one line of text", {{100, 500, 40, 18}}, Bands{{500, 18}}},
      {"overlapping rows", {{0, 100, 5, 20}, {300, 110, 5, 20}}, Bands{{100, 30}}},
      {"close enough to merge", {{0, 100, 5, 10}, {0, 126, 5, 10}}, Bands{{100, 36}}},
      {"too far apart to merge", {{0, 100, 5, 10}, {0, 127, 5, 10}}, Bands{{100, 10}, {127, 10}}},
      {"out of order", {{0, 700, 5, 10}, {0, 100, 5, 10}}, Bands{{100, 10}, {700, 10}}},
      {"many bands become one",
       {{0, 0, 1, 1},
        {0, 100, 1, 1},
        {0, 200, 1, 1},
        {0, 300, 1, 1},
        {0, 400, 1, 1},
        {0, 500, 1, 1},
        {0, 600, 1, 1},
        {0, 700, 1, 1},
        {0, 800, 1, 1}},
       Bands{{0, 801}}},
      {"most of the picture", {{0, 0, 10, 811}}, std::nullopt},
      {"three quarters exactly", {{0, 0, 10, 810}}, Bands{{0, 810}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_row_bands(c.rects, 1080), c.bands) << c.name;
  }
}

TEST(ChangedRows, ManyRectanglesAreReportedAsTheirBoundingBox) {
  Rects few(kMaxReportedRects, PixelRect{1, 1, 1, 1});
  EXPECT_EQ(reported_rects(few), few);
  Rects many;
  for (std::int64_t i = 0; i <= static_cast<std::int64_t>(kMaxReportedRects); ++i) {
    many.push_back({i * 10, 5 + i, 2, 3});
  }
  // The box implies kMaxReportedRects is 64: x runs from 0 to 640 + 2 = 642, and rows run from 5
  // to 5 + 64 + 3 = 72, so the height is 67.
  EXPECT_EQ(reported_rects(many), (Rects{{0, 5, 642, 67}}));
}

}  // namespace
}  // namespace kivo::capture
