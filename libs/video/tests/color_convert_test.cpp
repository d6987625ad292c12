/*
 * Tests the pixel operations that turn BGRA frames into NV12 pictures. Each vectorised routine is
 * checked against its reference routine, once under every instruction set, over many sizes,
 * paddings and contents. Other tests check known colours, top-left cropping, refusal of
 * destinations that do not fit, sharpening around a step, and region conversion, which rewrites
 * only the even-aligned blocks a change can reach. TestBgra and TestNv12 own padded buffers and
 * hand out views of them. fill gives them repeatable content, and for_each_instruction_set wraps
 * each comparison so one body runs per instruction set.
 */
#include "kivo/video/color_convert.hpp"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kivo::video {
namespace {

// A BGRA picture with `padding` spare bytes at the end of every row, filled
// with a value the operations must never read into their results.
struct TestBgra {
  // The width is widened to size_t before it is multiplied by 4, so a large width cannot overflow
  // 32 bits. For example, w=3 with padding 12 gives a stride of 24 bytes.
  TestBgra(std::uint32_t w, std::uint32_t h, std::size_t padding)
      : width(w), height(h), stride(4 * std::size_t{w} + padding), bytes(stride * h, 0xEE) {}

  BgraView view() const { return {bytes.data(), width, height, stride}; }
  MutableBgraView mutable_view() { return {bytes.data(), width, height, stride}; }
  // There is no bounds check: x and y must lie inside width and height, and the byte offset is
  // y*stride + 4x.
  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return &bytes[y * stride + 4 * x]; }

  std::uint32_t width, height;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
};

struct TestNv12 {
  // The chroma plane has one row for every two luma rows, rounded up, and one Cb,Cr byte pair for
  // every two columns, rounded up. For example, 7x5 with padding p gives a luma stride of 7+p and
  // a chroma stride of 8+p with 3 chroma rows. y and uv are sized from strides declared before
  // them, so the field order matters. Unlike TestBgra, padding here is zero-filled and carries no
  // marker.
  TestNv12(std::uint32_t w, std::uint32_t h, std::size_t padding)
      : y_stride(w + padding),
        uv_stride(2 * std::size_t{(w + 1) / 2} + padding),
        y(y_stride * h, 0),
        uv(uv_stride * ((h + 1) / 2), 0),
        width(w),
        height(h) {}

  Nv12View view() { return {y.data(), y_stride, uv.data(), uv_stride, width, height}; }

  std::size_t y_stride, uv_stride;
  std::vector<std::uint8_t> y, uv;
  std::uint32_t width, height;
};

// Only kRandom and kExtremes draw from the random generator; the other kinds are fixed patterns.
enum class Content { kRandom, kBlack, kWhite, kExtremes, kAlternating };

// The same seed always gives the same picture. Only the width*4 visible bytes of each row are
// written, so the row padding keeps its marker.
void fill(TestBgra& image, Content content, std::uint32_t seed) {
  std::mt19937 random(seed);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint8_t* p = image.pixel(x, y);
      for (int c = 0; c < 4; ++c) {
        switch (content) {
          case Content::kRandom:
            p[c] = static_cast<std::uint8_t>(random());
            break;
          case Content::kBlack:
            p[c] = 0;
            break;
          case Content::kWhite:
            p[c] = 255;
            break;
          case Content::kExtremes:
            p[c] = (random() & 1) != 0 ? 255 : 0;
            break;
          case Content::kAlternating:
            // Neighbouring pixels are inverted. At (0,0) channels 0 and 2 are 255 and channels 1
            // and 3 are 0; at (1,0) it is the other way round.
            p[c] = ((x + y) % 2 == 0) == (c % 2 == 0) ? 255 : 0;
            break;
        }
      }
    }
  }
}

// Runs `check` once with each instruction set this build carries and the
// processor has, as the only one available: each has its own vector length,
// and so its own row ends.
void for_each_instruction_set(const std::function<void()>& check) {
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    SCOPED_TRACE(hwy::TargetName(target));
    // This limits dispatch to this one target, so the routines under test run its code path.
    hwy::SetSupportedTargetsForTest(target);
    check();
    // An ASSERT inside check only returns from the lambda, so the loop stops by hand once a fatal
    // failure is recorded.
    if (::testing::Test::HasFatalFailure()) break;
  }
  // Passing 0 returns target selection to normal detection, so later tests are not pinned to the
  // last target.
  hwy::SetSupportedTargetsForTest(0);
}

struct Shape {
  std::uint32_t width;
  std::uint32_t height;
  std::size_t padding;
  Content content;
};

class PixelOperationsAgree : public ::testing::TestWithParam<Shape> {};

// The fast destination has padding and the reference one has none. Each is indexed with its own
// stride, and only visible bytes are compared.
TEST_P(PixelOperationsAgree, FastConversionMatchesReference) {
  for_each_instruction_set([&] {
    const Shape shape = GetParam();
    TestBgra source(shape.width, shape.height, shape.padding);
    fill(source, shape.content, shape.width * 131 + shape.height);
    TestNv12 fast(shape.width, shape.height, shape.padding), plain(shape.width, shape.height, 0);
    ASSERT_TRUE(bgra_to_nv12(source.view(), fast.view()));
    ASSERT_TRUE(bgra_to_nv12_reference(source.view(), plain.view()));
    for (std::uint32_t y = 0; y < shape.height; ++y) {
      for (std::uint32_t x = 0; x < shape.width; ++x) {
        ASSERT_EQ(fast.y[y * fast.y_stride + x], plain.y[y * plain.y_stride + x])
            << "luma at " << x << "," << y;
      }
    }
    // Chroma covers (h+1)/2 rows of 2*((w+1)/2) bytes. For example, 17x9 gives 5 rows of 18 bytes.
    for (std::uint32_t y = 0; y < (shape.height + 1) / 2; ++y) {
      for (std::uint32_t x = 0; x < 2 * ((shape.width + 1) / 2); ++x) {
        ASSERT_EQ(fast.uv[y * fast.uv_stride + x], plain.uv[y * plain.uv_stride + x])
            << "chroma byte " << x << " of row " << y;
      }
    }
  });
}

TEST_P(PixelOperationsAgree, FastSharpeningMatchesReference) {
  for_each_instruction_set([&] {
    const Shape shape = GetParam();
    TestBgra source(shape.width, shape.height, shape.padding);
    fill(source, shape.content, shape.height * 977 + shape.width);
    TestBgra fast(shape.width, shape.height, shape.padding), plain(shape.width, shape.height, 0);
    ASSERT_TRUE(sharpen_bgra(source.view(), fast.mutable_view()));
    ASSERT_TRUE(sharpen_bgra_reference(source.view(), plain.mutable_view()));
    for (std::uint32_t y = 0; y < shape.height; ++y) {
      for (std::uint32_t x = 0; x < 4 * shape.width; ++x) {
        ASSERT_EQ(fast.bytes[y * fast.stride + x], plain.bytes[y * plain.stride + x])
            << "byte " << x << " of row " << y;
      }
      // Row padding is left alone.
      for (std::size_t x = 4 * std::size_t{shape.width}; x < fast.stride; ++x) {
        // 0xEE is the TestBgra constructor's fill, so any write into the padding shows here.
        ASSERT_EQ(fast.bytes[y * fast.stride + x], 0xEE);
      }
    }
  });
}

// The one-pass path against the two reference steps, also for a destination
// one pixel smaller than the source (an odd frame encoded at its even size).
TEST_P(PixelOperationsAgree, OnePassMatchesSharpeningThenConversion) {
  // The reference result is sharpened over the full source. With trim 1, the one-pass path must
  // still use source pixels beyond the smaller destination's edge as sharpening neighbours.
  for_each_instruction_set([&] {
    const Shape shape = GetParam();
    TestBgra source(shape.width, shape.height, shape.padding);
    fill(source, shape.content, shape.width * 7 + shape.height * 3);
    TestBgra sharpened(shape.width, shape.height, 0);
    ASSERT_TRUE(sharpen_bgra_reference(source.view(), sharpened.mutable_view()));
    for (const std::uint32_t trim : {0u, 1u}) {
      // A dimension of 1 is never trimmed to 0, so for example 1x7 stays 1x6 and 17x9 becomes
      // 16x8.
      const std::uint32_t width = shape.width > trim ? shape.width - trim : shape.width;
      const std::uint32_t height = shape.height > trim ? shape.height - trim : shape.height;
      TestNv12 fast(width, height, shape.padding), plain(width, height, 0);
      ASSERT_TRUE(sharpen_bgra_to_nv12(source.view(), fast.view()));
      ASSERT_TRUE(bgra_to_nv12_reference(sharpened.view(), plain.view()));
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
          ASSERT_EQ(fast.y[y * fast.y_stride + x], plain.y[y * plain.y_stride + x])
              << "luma at " << x << "," << y << " trim " << trim;
        }
      }
      for (std::uint32_t y = 0; y < (height + 1) / 2; ++y) {
        for (std::uint32_t x = 0; x < 2 * ((width + 1) / 2); ++x) {
          ASSERT_EQ(fast.uv[y * fast.uv_stride + x], plain.uv[y * plain.uv_stride + x])
              << "chroma byte " << x << " of row " << y << " trim " << trim;
        }
      }
    }
  });
}

// The shapes cover single rows and columns, odd sizes, widths on both sides of 64, 128 and 256,
// paddings from 0 to 60, and flat, extreme and alternating content.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PixelOperationsAgree,
    ::testing::Values(Shape{1, 1, 0, Content::kRandom}, Shape{1, 7, 4, Content::kRandom},
                      Shape{7, 1, 0, Content::kRandom}, Shape{2, 2, 0, Content::kExtremes},
                      Shape{3, 5, 12, Content::kRandom}, Shape{17, 9, 1, Content::kRandom},
                      Shape{33, 31, 60, Content::kExtremes}, Shape{64, 16, 0, Content::kRandom},
                      Shape{101, 67, 28, Content::kRandom}, Shape{101, 67, 28, Content::kExtremes},
                      Shape{240, 3, 0, Content::kAlternating}, Shape{19, 19, 3, Content::kWhite},
                      Shape{19, 19, 3, Content::kBlack}, Shape{2, 1, 0, Content::kRandom},
                      Shape{1, 2, 8, Content::kExtremes}, Shape{63, 3, 0, Content::kRandom},
                      Shape{65, 2, 4, Content::kExtremes}, Shape{127, 5, 0, Content::kRandom},
                      Shape{129, 4, 20, Content::kRandom}, Shape{257, 3, 12, Content::kExtremes},
                      // Wider than the one-pass kernel's column tile (512),
                      // twice over and with an odd end.
                      Shape{1101, 5, 4, Content::kRandom}, Shape{1024, 2, 0, Content::kExtremes}));

TEST(Conversion, KnownColoursMapToBt709FullRange) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, cb, cr;
  };
  // Black keeps the luma floor of 1; white, grey and the primaries follow the
  // BT.709 weights (0.2126, 0.7152, 0.0722) at full range.
  const Case cases[] = {
      {0, 0, 0, 1, 128, 128},   {255, 255, 255, 255, 128, 128}, {128, 128, 128, 128, 128, 128},
      {0, 0, 255, 54, 99, 255}, {0, 255, 0, 182, 29, 12},       {255, 0, 0, 19, 255, 116},
  };
  // All four pixels of the 2x2 picture get the same colour with opaque alpha, so the single chroma
  // block holds exactly that colour's Cb and Cr.
  for (const Case& c : cases) {
    TestBgra source(2, 2, 0);
    for (std::uint32_t i = 0; i < 4; ++i) {
      std::uint8_t* p = source.pixel(i % 2, i / 2);
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 255;
    }
    TestNv12 out(2, 2, 0);
    ASSERT_TRUE(bgra_to_nv12(source.view(), out.view()));
    // Luma byte 0 is the top-left pixel; uv[0] and uv[1] are the Cb and Cr of the only chroma
    // block.
    EXPECT_EQ(out.y[0], c.y) << int{c.b} << "," << int{c.g} << "," << int{c.r};
    EXPECT_EQ(out.uv[0], c.cb) << int{c.b} << "," << int{c.g} << "," << int{c.r};
    EXPECT_EQ(out.uv[1], c.cr) << int{c.b} << "," << int{c.g} << "," << int{c.r};
  }
}

// A 4x2 destination takes only the top-left 4x2 of the 5x3 source. The expected bytes come from
// copying that crop into its own image and converting it with the reference routine.
TEST(Conversion, ConvertsTheTopLeftOfALargerSource) {
  TestBgra source(5, 3, 0);
  fill(source, Content::kRandom, 7);
  TestNv12 whole(5, 3, 0), part(4, 2, 0), expected(4, 2, 0);
  TestBgra cropped(4, 2, 0);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      for (int c = 0; c < 4; ++c) cropped.pixel(x, y)[c] = source.pixel(x, y)[c];
    }
  }
  ASSERT_TRUE(bgra_to_nv12(source.view(), part.view()));
  ASSERT_TRUE(bgra_to_nv12_reference(cropped.view(), expected.view()));
  EXPECT_EQ(part.y, expected.y);
  EXPECT_EQ(part.uv, expected.uv);
}

// A destination wider than its source is refused by both routines, and the fast routine also
// refuses a 0x0 destination.
TEST(Conversion, RefusesADestinationThatDoesNotFit) {
  TestBgra source(4, 4, 0);
  TestNv12 larger(6, 4, 0), empty(0, 0, 0);
  EXPECT_FALSE(bgra_to_nv12(source.view(), larger.view()));
  EXPECT_FALSE(bgra_to_nv12_reference(source.view(), larger.view()));
  EXPECT_FALSE(bgra_to_nv12(source.view(), empty.view()));
}

TEST(Sharpening, FlatAreasStayFlatAndEdgesGainContrast) {
  TestBgra source(6, 1, 0);
  for (std::uint32_t x = 0; x < 6; ++x) {
    for (int c = 0; c < 4; ++c) source.pixel(x, 0)[c] = x < 3 ? 60 : 200;
  }
  TestBgra out(6, 1, 0);
  ASSERT_TRUE(sharpen_bgra(source.view(), out.mutable_view()));
  // Far from the step the kernel's gain of 1 leaves the value alone; beside
  // it the dark side darkens and the light side lightens.
  EXPECT_EQ(out.pixel(0, 0)[0], 60);
  // Every neighbour of x=1 is 60, so (7*60 - 4*60 + 1) / 3 = 181/3 = 60 in integer division. A
  // centre weight of 7 less four unit neighbours, over 3, is the gain of 1.
  EXPECT_EQ(out.pixel(1, 0)[0], 60);
  // The light neighbour at x=3 pulls x=2 down to 41/3 = 13.
  EXPECT_EQ(out.pixel(2, 0)[0], 13);   // (7*60 - 60 - 200 - 60 - 60 + 1) / 3
  // The dark neighbour at x=2 lifts x=3 to 741/3 = 247.
  EXPECT_EQ(out.pixel(3, 0)[0], 247);  // (7*200 - 60 - 200 - 200 - 200 + 1) / 3
  // The last column, next to the picture's right edge, stays at its flat value. Only channel 0 is
  // checked.
  EXPECT_EQ(out.pixel(5, 0)[0], 200);
}

TEST(Sharpening, RefusesDifferentSizes) {
  TestBgra source(4, 4, 0), out(4, 3, 0);
  EXPECT_FALSE(sharpen_bgra(source.view(), out.mutable_view()));
  EXPECT_FALSE(sharpen_bgra_reference(source.view(), out.mutable_view()));
}

// Conversion of changed regions: a picture converted whole, then its next
// frame converted only where it changed, must hold the bytes of the next
// frame converted whole.
struct RegionCase {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  std::vector<Rect> changed;
};

// These extremes test that widening and clipping a rectangle do not overflow 64-bit arithmetic.
constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();

// Whether `v` lies in [start, start + length), for any 64-bit bounds.
bool covers(std::int64_t start, std::int64_t length, std::int64_t v) {
  // The subtraction is done unsigned, so start + length is never computed and cannot overflow. For
  // example, start=kLowest, length=kHuge, v=0 gives a difference of 2^63, which is not below
  // 2^63-1, so 0 is outside.
  return length > 0 && v >= start &&
         static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(start) <
             static_cast<std::uint64_t>(length);
}

// Gives the pixels of `image` inside `rect` new random bytes.
void change(TestBgra& image, const Rect& rect, std::mt19937& random) {
  // Every pixel is visited, so a rectangle that reaches beyond the picture only changes the part
  // inside it.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (!covers(rect.x, rect.width, x) || !covers(rect.y, rect.height, y)) continue;
      std::uint8_t* p = image.pixel(x, y);
      for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(random());
    }
  }
}

class RegionConversion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(RegionConversion, MatchesConvertingTheNewFrameWhole) {
  const RegionCase& test = GetParam();
  const std::uint32_t w = test.width, h = test.height;
  for_each_instruction_set([&] {
    // The generator is rebuilt on each pass, so every instruction set sees the same changed bytes.
    std::mt19937 random(w * 31 + h);
    TestBgra before(w, h, 12);
    fill(before, Content::kRandom, w + h);
    // The copy keeps before's padding and pixels; only the changed rectangles then differ.
    TestBgra after = before;
    for (const Rect& rect : test.changed) change(after, rect, random);

    TestNv12 picture(w, h, 6), expected(w, h, 6);
    ASSERT_TRUE(sharpen_bgra_to_nv12(before.view(), picture.view()));
    ASSERT_TRUE(sharpen_bgra_to_nv12_region(after.view(), picture.view(), test.changed));
    ASSERT_TRUE(sharpen_bgra_to_nv12(after.view(), expected.view()));
    // Whole buffers are compared, padding included, so the region pass must leave padding just as
    // a whole conversion does.
    EXPECT_EQ(picture.y, expected.y);
    EXPECT_EQ(picture.uv, expected.uv);
  });
}

// The cases include rectangles that overlap, rectangles that touch edges or each other, rectangles
// partly or wholly outside the picture, bounds at the int64 extremes, zero and negative sizes, an
// empty list, tiny pictures, and changes that straddle the 512-column tile.
INSTANTIATE_TEST_SUITE_P(
    Changes, RegionConversion,
    ::testing::Values(
        RegionCase{"TopLeftCorner", 37, 23, {{0, 0, 3, 2}}},
        RegionCase{"BottomRightCorner", 37, 23, {{35, 20, 2, 3}}},
        RegionCase{"OnePixel", 37, 23, {{17, 11, 1, 1}}},
        RegionCase{"Overlapping", 150, 21, {{5, 4, 90, 6}, {60, 7, 80, 8}}},
        RegionCase{"Adjacent", 150, 21, {{4, 4, 67, 5}, {71, 4, 6, 5}, {4, 9, 73, 1}}},
        RegionCase{
            "TouchingEachEdge", 37, 23, {{0, 8, 3, 3}, {34, 8, 3, 3}, {8, 0, 3, 3}, {8, 20, 3, 3}}},
        RegionCase{"Everything", 37, 23, {{0, 0, 37, 23}}},
        RegionCase{"EvenPictureEverything", 64, 32, {{0, 0, 64, 32}}},
        RegionCase{"BeyondEveryEdge", 37, 23, {{-5, -7, 10, 12}, {30, 18, kHuge, kHuge}}},
        RegionCase{
            "ExtremeBounds", 37, 23, {{kLowest, kLowest, kHuge, kHuge}, {kHuge, 3, kHuge, 4}}},
        RegionCase{"EmptyRectangles", 37, 23, {{5, 5, 0, 7}, {5, 5, 7, -1}}},
        RegionCase{"NoChange", 37, 23, {}}, RegionCase{"OnePixelPicture", 1, 1, {{0, 0, 1, 1}}},
        RegionCase{"TwoByOnePicture", 2, 1, {{1, 0, 1, 1}}},
        RegionCase{"AcrossColumnTiles", 1201, 9, {{508, 2, 10, 3}, {100, 5, 1000, 2}}}),
    [](const ::testing::TestParamInfo<RegionCase>& param) {
      // The case name becomes the test-name suffix, so it must be a valid gtest name.
      return std::string(param.param.name);
    });

// What a region conversion rewrites for one change of a 37x23 picture,
// which the encoder tells x264 is all that changed.
TEST(RegionConversion, ConvertedRegionIsTheWidenedEvenBlockInThePicture) {
  struct Case {
    const char* name;
    Rect changed;
    Rect region;
  };
  // Each change is widened by one pixel on every side, aligned outward to even bounds, then
  // clipped to the 37x23 picture. For example, odd far edges: columns 33..36 widen to 32..37 and
  // clip to 32..36, a width of 5. Columns starting at 38 widen only to 37, which is off the
  // picture, so the region is empty.
  const Case cases[] = {
      {"inside", {10, 6, 1, 1}, {8, 4, 4, 4}},
      {"even bounds", {10, 6, 4, 2}, {8, 4, 8, 6}},
      {"top-left corner", {0, 0, 2, 2}, {0, 0, 4, 4}},
      {"odd far edges", {33, 19, 4, 4}, {32, 18, 5, 5}},
      {"just beyond the right edge reaches its last column", {37, 5, 3, 1}, {36, 4, 1, 4}},
      {"two beyond the right edge reaches nothing", {38, 5, 3, 1}, {}},
      {"ending just above the picture reaches its first row", {4, -9, 2, 9}, {2, 0, 6, 2}},
      {"ending a row higher reaches nothing", {4, -9, 2, 8}, {}},
      {"everything and beyond", {-1, -1, kHuge, kHuge}, {0, 0, 37, 23}},
      {"from the lowest bound, ending above and left of it", {kLowest, kLowest, kHuge, kHuge}, {}},
      {"from far away", {kHuge, 3, kHuge, 4}, {}},
      {"empty", {5, 5, 0, 7}, {}},
  };
  for (const Case& test : cases) {
    // An empty result compares equal to a default-constructed Rect.
    EXPECT_EQ(converted_region(test.changed, 37, 23), test.region) << test.name;
  }
}

// Outside the widened and aligned rectangle the picture keeps whatever it
// held: here a marker, so that a stray write shows.
TEST(RegionConversion, WritesOnlyTheWidenedEvenBlock) {
  TestBgra source(32, 16, 0);
  fill(source, Content::kRandom, 3);
  TestNv12 picture(32, 16, 0);
  // Marker bytes fill padding and pixels alike, so any write outside the region changes a marker.
  std::fill(picture.y.begin(), picture.y.end(), 0x5A);
  std::fill(picture.uv.begin(), picture.uv.end(), 0x5A);
  const Rect changed[] = {{10, 6, 1, 1}};
  ASSERT_TRUE(sharpen_bgra_to_nv12_region(source.view(), picture.view(), changed));
  // Columns 9..11 and rows 5..7 widened, then out to columns 8..11 and rows
  // 4..7: chroma blocks 4..5 of chroma rows 2..3.
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const bool inside = x >= 8 && x < 12 && y >= 4 && y < 8;
      EXPECT_EQ(picture.y[y * picture.y_stride + x] == 0x5A, !inside) << x << "," << y;
    }
  }
  for (std::uint32_t cy = 0; cy < 8; ++cy) {
    for (std::uint32_t b = 0; b < 32; ++b) {
      // Chroma bytes 8..11 are the Cb,Cr pairs of chroma columns 4..5, which cover luma columns
      // 8..11. Bytes inside the region are not checked.
      const bool inside = b >= 8 && b < 12 && cy >= 2 && cy < 4;
      if (!inside) {
        EXPECT_EQ(picture.uv[cy * picture.uv_stride + b], 0x5A) << b << "," << cy;
      }
    }
  }
}

// A change just beyond a destination smaller than its source still reaches
// the destination's last column and row through the kernel.
TEST(RegionConversion, AChangeBeyondASmallerDestinationReachesItsEdge) {
  // The 20x12 destination is the even size inside the 21x13 source. The changed column 20 and row
  // 12 lie outside it but are sharpening neighbours of its last column and row.
  TestBgra before(21, 13, 0);
  fill(before, Content::kRandom, 5);
  TestBgra after = before;
  std::mt19937 random(9);
  const Rect changed[] = {{20, 0, 1, 13}, {0, 12, 21, 1}};
  for (const Rect& rect : changed) change(after, rect, random);
  TestNv12 picture(20, 12, 0), expected(20, 12, 0);
  ASSERT_TRUE(sharpen_bgra_to_nv12(before.view(), picture.view()));
  ASSERT_TRUE(sharpen_bgra_to_nv12_region(after.view(), picture.view(), changed));
  ASSERT_TRUE(sharpen_bgra_to_nv12(after.view(), expected.view()));
  EXPECT_EQ(picture.y, expected.y);
  EXPECT_EQ(picture.uv, expected.uv);
  EXPECT_NE(picture.y[11 * picture.y_stride + 19], 0);  // the test reaches the edge at all
}

TEST(RegionConversion, RefusesADestinationThatDoesNotFit) {
  TestBgra source(4, 4, 0);
  TestNv12 larger(6, 4, 0);
  const Rect changed[] = {{0, 0, 4, 4}};
  EXPECT_FALSE(sharpen_bgra_to_nv12_region(source.view(), larger.view(), changed));
  // A refused call writes nothing: every luma byte still holds the zero from TestNv12's
  // constructor.
  EXPECT_EQ(larger.y, std::vector<std::uint8_t>(larger.y.size(), 0));
}

}  // namespace
}  // namespace kivo::video
