// The fast pixel operations, in explicit vector code compiled once per
// instruction set (SSSE3, SSE4, AVX2, AVX-512 on x86-64; NEON, SVE elsewhere)
// and picked at run time for the processor at hand. Written this way rather
// than for the compiler's vectoriser so that the speed does not depend on the
// optimisation level a distribution happens to build with.
//
// All arithmetic is in 16-bit lanes. A vector of bytes is read as 16-bit
// lanes and split into its even and odd bytes (a mask and a shift), which is
// cheaper than widening through shuffles and pairs neighbouring pixels for
// chroma for free. Row ends narrower than a vector go through the per-pixel
// statement in color_math.hpp, which the vector code agrees with to the byte.

// Compiled once per target: this file includes itself through foreach_target.h.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "color_convert.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// foreach_target.h must come first.
#include <hwy/aligned_allocator.h>
#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "color_math.hpp"
#include "kivo/video/color_convert.hpp"

#ifndef KIVO_VIDEO_COLOR_CONVERT_SHARED
#define KIVO_VIDEO_COLOR_CONVERT_SHARED
namespace kivo::video {
// Columns sharpened and converted at a time: the ring of four rows' planes
// for this many (24 bytes a column) stays in the first-level cache, where a
// 1920-pixel row's would not, which costs a quarter more time.
inline constexpr std::uint32_t kTileColumns = 512;

// 16-bit values from one plane of the sharpen-and-convert kernel to the
// next: a tile's kTileColumns / 2 + 1 values after a lead of one cache line
// (the odd planes' value before their first), in whole cache lines. A
// constant, so that the kernel reaches all six planes of a row from one
// register with fixed displacements.
inline constexpr std::size_t kPlaneLead = 32;
inline constexpr std::size_t kPlaneStride = 320;
static_assert(kPlaneStride >= kPlaneLead + kTileColumns / 2 + 1 && kPlaneStride % 32 == 0);

// The kernel's scratch: four rows of three colours of two planes.
inline constexpr std::size_t kTilePlaneValues = 24 * kPlaneStride;
}  // namespace kivo::video
#endif

// Per-target code: everything up to HWY_AFTER_NAMESPACE is compiled once for
// each instruction set.
HWY_BEFORE_NAMESPACE();
namespace kivo::video::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Splitting bytes by a 16-bit mask and shift takes the even byte as the low
// half of each lane, which needs a little-endian processor; a big-endian
// build, and Highway's one-lane fallback (which has no 16-bit view of a
// byte vector), keep the per-pixel path throughout.
#undef KIVO_VIDEO_VECTORS
#if HWY_TARGET != HWY_SCALAR && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KIVO_VIDEO_VECTORS 1
#else
#define KIVO_VIDEO_VECTORS 0
#endif

// Row ends and picture edges, one pixel at a time.
void luma_pixels(const std::uint8_t* src, std::uint8_t* out, std::size_t begin, std::size_t end) {
  for (std::size_t x = begin; x < end; ++x) {
    const std::uint8_t* p = src + 4 * x;
    out[x] = color::luma(p[0], p[1], p[2]);
  }
}

// The chroma pairs of blocks [begin, end) of two rows that are `width` pixels
// wide; an odd width's last block is one pixel wide and counts it twice.
void chroma_pixels(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out,
                   std::size_t begin, std::size_t end, std::size_t width) {
  for (std::size_t cx = begin; cx < end; ++cx) {
    const std::size_t left = 2 * cx, right = std::min(2 * cx + 1, width - 1);
    int sum[3];
    for (std::size_t c = 0; c < 3; ++c) {
      sum[c] =
          top[4 * left + c] + top[4 * right + c] + bottom[4 * left + c] + bottom[4 * right + c];
    }
    const int b = (sum[0] + 2) >> 2, g = (sum[1] + 2) >> 2, r = (sum[2] + 2) >> 2;
    out[2 * cx] = color::chroma(r, g, b, color::kCbR, color::kCbG, color::kCbB);
    out[2 * cx + 1] = color::chroma(r, g, b, color::kCrR, color::kCrG, color::kCrB);
  }
}

#if KIVO_VIDEO_VECTORS
using D8 = hn::ScalableTag<std::uint8_t>;
using D16 = hn::Repartition<std::uint16_t, D8>;
using V16 = hn::Vec<D16>;

// A constant as a 16-bit lane: negative values wrap, and so do the sums they
// enter, which is exact as long as the true result fits 0..65535.
HWY_INLINE V16 weight(D16 d16, int w) {
  return hn::Set(d16, static_cast<std::uint16_t>(w));
}

// A multiplier as a 16-bit lane the compiler cannot see through. Given a
// known constant, GCC rewrites each vector multiplication as a chain of
// shifts and adds, three to six instructions where one multiply does.
HWY_INLINE V16 multiplier(D16 d16, int w) {
  auto lane = static_cast<std::uint16_t>(w);
#if defined(__GNUC__)
  asm("" : "+r"(lane));
#endif
  return hn::Set(d16, lane);
}

// The multipliers of the kernels, made once before a loop.
struct Multipliers {
  explicit Multipliers(D16 d16)
      : yr(multiplier(d16, color::kYr)),
        yg(multiplier(d16, color::kYg)),
        yb(multiplier(d16, color::kYb)),
        cb_r(multiplier(d16, color::kCbR)),
        cb_g(multiplier(d16, color::kCbG)),
        cb_b(multiplier(d16, color::kCbB)),
        cr_r(multiplier(d16, color::kCrR)),
        cr_g(multiplier(d16, color::kCrG)),
        cr_b(multiplier(d16, color::kCrB)),
        seven(multiplier(d16, 7)),
        third(multiplier(d16, 10923)) {}
  V16 yr, yg, yb, cb_r, cb_g, cb_b, cr_r, cr_g, cr_b, seven, third;
};

// Luma of eight-bit channel values held in 16-bit lanes.
HWY_INLINE V16 luma_lanes(D16 d16, const Multipliers& w, V16 b, V16 g, V16 r) {
  // At most 255 * 256 + 128: no lane overflows.
  const V16 sum = hn::Add(hn::Add(hn::Mul(r, w.yr), hn::Mul(g, w.yg)),
                          hn::Add(hn::Mul(b, w.yb), weight(d16, 128)));
  return hn::Max(hn::ShiftRight<8>(sum), weight(d16, color::kLumaMin));
}

// One colour difference of block averages. The true value of
// wr*r + wg*g + wb*b lies within +-32640, so adding 32640 brings it into
// 0..65280 without overflow; ((v + 128) >> 8) + 128 is then (w >> 8) + 1, at
// most 256, which the clamp takes to 255.
HWY_INLINE V16 chroma_lanes(D16 d16, V16 b, V16 g, V16 r, V16 wr, V16 wg, V16 wb) {
  const V16 w =
      hn::Add(hn::Add(hn::Mul(r, wr), hn::Mul(g, wg)), hn::Add(hn::Mul(b, wb), weight(d16, 32640)));
  return hn::Min(hn::Add(hn::ShiftRight<8>(w), weight(d16, 1)), weight(d16, 255));
}

// Both colour differences of block averages, as their bytes side by side.
HWY_INLINE V16 chroma_pair(D16 d16, const Multipliers& w, V16 b, V16 g, V16 r) {
  const V16 cb = chroma_lanes(d16, b, g, r, w.cb_r, w.cb_g, w.cb_b);
  const V16 cr = chroma_lanes(d16, b, g, r, w.cr_r, w.cr_g, w.cr_b);
  return hn::Or(cb, hn::ShiftLeft<8>(cr));
}

// The even and odd bytes of a vector of bytes, each in 16-bit lanes.
struct Split {
  V16 even, odd;
};
HWY_INLINE Split split(hn::Vec<D8> bytes) {
  const D16 d16;
  const V16 lanes = hn::BitCast(d16, bytes);
  return {hn::And(lanes, hn::Set(d16, std::uint16_t{0xFF})), hn::ShiftRight<8>(lanes)};
}

// One sharpened value per lane from the centre and its four neighbours.
HWY_INLINE V16 sharpen_lanes(D16 d16, const Multipliers& w, V16 c, V16 l, V16 r, V16 u, V16 d) {
  // The saturating subtraction is the clamp of negative sums to 0. The
  // rounding multiply-high (v * 10923 + 2^14) >> 15 is (v + 1) / 3 for every
  // v up to 7 * 255, the largest sum: its error, v / 98304, stays below the
  // 1/6 between v / 3 + 1/2 and the next whole number.
  const hn::Repartition<std::int16_t, D16> di16;
  const V16 sum = hn::SaturatedSub(hn::Mul(c, w.seven), hn::Add(hn::Add(l, r), hn::Add(u, d)));
  const V16 third =
      hn::BitCast(d16, hn::MulFixedPoint15(hn::BitCast(di16, sum), hn::BitCast(di16, w.third)));
  return hn::Min(third, weight(d16, 255));
}

// Two 16-bit lanes of byte values back into the bytes they came from.
HWY_INLINE hn::Vec<D8> join(D8 d8, V16 even, V16 odd) {
  return hn::BitCast(d8, hn::Or(even, hn::ShiftLeft<8>(odd)));
}

using D32 = hn::Repartition<std::uint32_t, D8>;
using D64 = hn::Repartition<std::uint64_t, D8>;

// Blue, green and red of Lanes(D8) pixels, one byte vector each, with the
// pixels in groups of four out of order: 32-bit lane j of 16-byte block k
// holds the four pixels of block k of the j-th quarter of the input.
// Neighbouring pixels stay side by side in pairs, so 2x2 blocks are
// unaffected, and the order costs one 32-bit permutation per stored result
// (in_order) instead of a full transposition of the input.
struct Channels {
  hn::Vec<D8> b, g, r;
};
HWY_INLINE Channels load_channels(D8 d8, const std::uint8_t* HWY_RESTRICT pixels) {
  const D32 d32;
  const D64 d64;
  const std::size_t n = hn::Lanes(d8);
  // Within each 16-byte block: the four pixels' blues, then greens, reds
  // and alphas.
  alignas(16) static constexpr std::uint8_t kGather[16] = {0, 4, 8,  12, 1, 5, 9,  13,
                                                           2, 6, 10, 14, 3, 7, 11, 15};
  const auto gather = hn::LoadDup128(d8, kGather);
  const auto q0 = hn::BitCast(d32, hn::TableLookupBytes(hn::LoadU(d8, pixels), gather));
  const auto q1 = hn::BitCast(d32, hn::TableLookupBytes(hn::LoadU(d8, pixels + n), gather));
  const auto q2 = hn::BitCast(d32, hn::TableLookupBytes(hn::LoadU(d8, pixels + 2 * n), gather));
  const auto q3 = hn::BitCast(d32, hn::TableLookupBytes(hn::LoadU(d8, pixels + 3 * n), gather));
  const auto low01 = hn::BitCast(d64, hn::InterleaveLower(d32, q0, q1));
  const auto low23 = hn::BitCast(d64, hn::InterleaveLower(d32, q2, q3));
  const auto high01 = hn::BitCast(d64, hn::InterleaveUpper(d32, q0, q1));
  const auto high23 = hn::BitCast(d64, hn::InterleaveUpper(d32, q2, q3));
  return {hn::BitCast(d8, hn::InterleaveLower(d64, low01, low23)),
          hn::BitCast(d8, hn::InterleaveUpper(d64, low01, low23)),
          hn::BitCast(d8, hn::InterleaveLower(d64, high01, high23))};
}

// The permutation that puts results computed in load_channels' order back
// in pixel order: output group L (pixels 4L .. 4L + 3) comes from lane
// 4 * (L % blocks) + L / blocks. Made once per picture or block, not per
// row: its divisions cost more than a short row's vector work.
class ChannelOrder {
 public:
  ChannelOrder() {
    const std::size_t count = hn::Lanes(D32()), blocks = count / 4;
    for (std::size_t l = 0; l < count; ++l) {
      lanes_[l] = static_cast<std::uint32_t>(4 * (l % blocks) + l / blocks);
    }
  }
  auto indices() const { return hn::SetTableIndices(D32(), lanes_); }

 private:
  alignas(HWY_MAX_BYTES) std::uint32_t lanes_[HWY_MAX_BYTES / 4];
};

template <class Order>
HWY_INLINE hn::Vec<D8> in_order(D8 d8, hn::Vec<D8> bytes, Order order) {
  const D32 d32;
  return hn::BitCast(d8, hn::TableLookupLanes(hn::BitCast(d32, bytes), order));
}

#else
class ChannelOrder {};
#endif  // KIVO_VIDEO_VECTORS

// Luma of pixels [0, width) of two rows and chroma of their blocks. `bottom`
// is the second row of the blocks; `y_bottom` is null when that row is the
// first one standing in for a missing one below the picture.
void convert_rows(const std::uint8_t* HWY_RESTRICT top, const std::uint8_t* HWY_RESTRICT bottom,
                  std::uint8_t* HWY_RESTRICT y_top, std::uint8_t* HWY_RESTRICT y_bottom,
                  std::uint8_t* HWY_RESTRICT uv, std::size_t width,
                  [[maybe_unused]] const ChannelOrder& channel_order) {
  std::size_t x = 0;
#if KIVO_VIDEO_VECTORS
  const D8 d8;
  const D16 d16;
  const std::size_t step = hn::Lanes(d8);
  const auto order = channel_order.indices();
  const Multipliers w(d16);
  const V16 two = hn::Set(d16, std::uint16_t{2});
  // Each 16-bit lane of the sums holds one 2x2 block: its four values sum to
  // at most 1020, and the average is rounded as the per-pixel statement does.
  const auto average = [&](const Split& t, const Split& u) {
    return hn::ShiftRight<2>(hn::Add(hn::Add(hn::Add(t.even, t.odd), hn::Add(u.even, u.odd)), two));
  };
  for (; x + step <= width; x += step) {
    const Channels t = load_channels(d8, top + 4 * x), u = load_channels(d8, bottom + 4 * x);
    const Split tb = split(t.b), tg = split(t.g), tr = split(t.r);
    const Split bb = split(u.b), bg = split(u.g), br = split(u.r);
    hn::StoreU(in_order(d8,
                        join(d8, luma_lanes(d16, w, tb.even, tg.even, tr.even),
                             luma_lanes(d16, w, tb.odd, tg.odd, tr.odd)),
                        order),
               d8, y_top + x);
    if (y_bottom != nullptr) {
      hn::StoreU(in_order(d8,
                          join(d8, luma_lanes(d16, w, bb.even, bg.even, br.even),
                               luma_lanes(d16, w, bb.odd, bg.odd, br.odd)),
                          order),
                 d8, y_bottom + x);
    }
    const V16 b = average(tb, bb), g = average(tg, bg), r = average(tr, br);
    hn::StoreU(in_order(d8, hn::BitCast(d8, chroma_pair(d16, w, b, g, r)), order), d8, uv + x);
  }
#endif
  luma_pixels(top, y_top, x, width);
  if (y_bottom != nullptr) luma_pixels(bottom, y_bottom, x, width);
  chroma_pixels(top, bottom, uv, x / 2, (width + 1) / 2, width);
}

// Sharpens `count` bytes from `centre` into `out`; every byte's horizontal
// neighbours are 4 bytes away and inside the row.
void sharpen_bytes(const std::uint8_t* HWY_RESTRICT centre, const std::uint8_t* HWY_RESTRICT up,
                   const std::uint8_t* HWY_RESTRICT down, std::uint8_t* HWY_RESTRICT out,
                   std::size_t count) {
  std::size_t i = 0;
#if KIVO_VIDEO_VECTORS
  const D8 d8;
  const D16 d16;
  const std::size_t step = hn::Lanes(d8);
  const Multipliers w(d16);
  const auto sharpen = [&](V16 c, V16 l, V16 r, V16 u, V16 d) {
    return sharpen_lanes(d16, w, c, l, r, u, d);
  };
  for (; i + step <= count; i += step) {
    const Split c = split(hn::LoadU(d8, centre + i));
    const Split l = split(hn::LoadU(d8, centre + i - 4));
    const Split r = split(hn::LoadU(d8, centre + i + 4));
    const Split u = split(hn::LoadU(d8, up + i));
    const Split d = split(hn::LoadU(d8, down + i));
    hn::StoreU(join(d8, sharpen(c.even, l.even, r.even, u.even, d.even),
                    sharpen(c.odd, l.odd, r.odd, u.odd, d.odd)),
               d8, out + i);
  }
#endif
  for (; i < count; ++i) {
    out[i] = color::sharpen(centre[i], centre[i - 4], centre[i + 4], up[i], down[i]);
  }
}

// Pixel x of a sharpened row into `out`, its missing neighbours beyond the
// picture's left or right edge taken from the edge.
void sharpen_pixel(const std::uint8_t* row, const std::uint8_t* up, const std::uint8_t* down,
                   std::uint8_t* out, std::uint32_t x, std::uint32_t width) {
  const std::size_t at = 4 * std::size_t{x};
  const std::size_t left = 4 * std::size_t{x == 0 ? 0 : x - 1};
  const std::size_t right = 4 * std::size_t{x + 1 < width ? x + 1 : x};
  for (std::size_t c = 0; c < 4; ++c) {
    out[c] = color::sharpen(row[at + c], row[left + c], row[right + c], up[at + c], down[at + c]);
  }
}

// Pixels [x0, x1) of row `y` of the sharpened picture, the picture's edges
// extended outwards, written from `out` onwards.
void sharpen_span(const BgraView& src, std::uint32_t y, std::uint32_t x0, std::uint32_t x1,
                  std::uint8_t* out) {
  const std::uint8_t* row = src.row(y);
  const std::uint8_t* up = src.row(y == 0 ? 0 : y - 1);
  const std::uint8_t* down = src.row(y + 1 < src.height ? y + 1 : y);
  const std::uint32_t inner0 = std::max(x0, 1u);
  const std::uint32_t inner1 = std::min(x1, src.width - 1);
  if (x0 == 0) sharpen_pixel(row, up, down, out, 0, src.width);
  if (inner0 < inner1) {
    const std::size_t at = 4 * std::size_t{inner0};
    sharpen_bytes(row + at, up + at, down + at, out + 4 * std::size_t{inner0 - x0},
                  4 * std::size_t{inner1 - inner0});
  }
  if (x1 == src.width && src.width > 1) {
    sharpen_pixel(row, up, down, out + 4 * std::size_t{x1 - 1 - x0}, src.width - 1, src.width);
  }
}

void ConvertPicture(const BgraView& src, const Nv12View& dst) {
  const ChannelOrder order;
  for (std::uint32_t cy = 0; cy < dst.chroma_height(); ++cy) {
    const std::uint32_t y = 2 * cy;
    const bool pair = y + 1 < dst.height;
    convert_rows(src.row(y), src.row(pair ? y + 1 : y), dst.y + y * dst.y_stride,
                 pair ? dst.y + (y + 1) * dst.y_stride : nullptr, dst.uv + cy * dst.uv_stride,
                 dst.width, order);
  }
}

void SharpenPicture(const BgraView& src, const MutableBgraView& dst) {
  for (std::uint32_t y = 0; y < src.height; ++y) sharpen_span(src, y, 0, src.width, dst.row(y));
}

// The blue, green and red of one source row, each as two planes of 16-bit
// values: Q(i) is column x0 + i of the picture, for the columns -1 .. n
// (n = x1 - x0) that sharpening columns [x0, x1) reads, the picture's left
// and right edges extended. even[m] holds Q(2m), odd[m] holds Q(2m + 1),
// from odd[-1] = Q(-1). Split this way once per row, every neighbour the
// kernel reads is a plain load of 16-bit lanes already lined up with the
// even or odd output pixels. The six planes of a row lie kPlaneStride
// apart from `base` (blue, green, red; even before odd), each odd one a
// cache line (kPlaneLead) into its space so that odd[-1] lies in the line
// before; every plane starts on a cache line, so every vector store into it
// is aligned. Held by value: the compiler then knows no byte store changes
// `base`, and reaches all planes from it with fixed displacements.
struct Planes {
  std::uint16_t* base;

  std::uint16_t* even(std::size_t c) const { return base + 2 * c * kPlaneStride; }
  std::uint16_t* odd(std::size_t c) const { return even(c) + kPlaneStride + kPlaneLead; }
  std::uint16_t& at(std::size_t c, std::int64_t i) const {
    return i % 2 == 0 ? even(c)[i / 2] : odd(c)[(i - 1) / 2];
  }
};

#if KIVO_VIDEO_VECTORS
// The even and odd halves of Q(i) .. Q(i + Lanes(D8) - 1) of colour c; i is
// even.
HWY_INLINE void store_planes(D16 d16, const Split& parts, Planes out, std::size_t c,
                             std::int64_t i) {
  hn::StoreU(parts.even, d16, out.even(c) + i / 2);
  hn::StoreU(parts.odd, d16, out.odd(c) + i / 2);
}

// The rounded average of each 2x2 block of two rows of sharpened values,
// one block per 16-bit lane: its four values sum to at most 1020.
HWY_INLINE V16 block_mean(D16 d16, const Split& upper, const Split& lower) {
  const V16 sum = hn::Add(hn::Add(upper.even, upper.odd), hn::Add(lower.even, lower.odd));
  return hn::ShiftRight<2>(hn::Add(sum, weight(d16, 2)));
}
#endif

// Source row `y` (clamped to the picture, which extends its top and bottom
// edges) into `out`.
void deinterleave_row(const BgraView& src, std::int64_t y, std::uint32_t x0, std::uint32_t x1,
                      Planes out, [[maybe_unused]] const ChannelOrder& channel_order) {
  const auto clamped = static_cast<std::uint32_t>(std::clamp<std::int64_t>(y, 0, src.height - 1));
  const std::uint8_t* row = src.row(clamped);
  const auto n = static_cast<std::int64_t>(x1 - x0);
  // Q(0) .. Q(inside - 1) lie inside the picture; the rest is the edge.
  const std::int64_t inside = std::min<std::int64_t>(n + 1, std::int64_t{src.width} - x0);
  const std::uint8_t* base = row + 4 * std::size_t{x0};
  std::int64_t i = 0;
#if KIVO_VIDEO_VECTORS
  const D8 d8;
  const D16 d16;
  const auto step = static_cast<std::int64_t>(hn::Lanes(d8));
  const auto order = channel_order.indices();
  for (; i + step <= inside; i += step) {
    const Channels loaded = load_channels(d8, base + 4 * i);
    store_planes(d16, split(in_order(d8, loaded.b, order)), out, 0, i);
    store_planes(d16, split(in_order(d8, loaded.g, order)), out, 1, i);
    store_planes(d16, split(in_order(d8, loaded.r, order)), out, 2, i);
  }
#endif
  for (; i <= n; ++i) {
    const std::uint8_t* p = base + 4 * std::min(i, inside - 1);
    for (std::size_t c = 0; c < 3; ++c) out.at(c, i) = p[c];
  }
  const std::uint8_t* left = x0 == 0 ? base : base - 4;
  for (std::size_t c = 0; c < 3; ++c) out.at(c, -1) = left[c];
}

// Pixels [k, n) of the sharpened row `centre` into `out` from out[0], 4
// bytes a pixel; alpha is left out, as conversion does not read it.
void sharpen_planes_tail(Planes up, Planes centre, Planes down, std::int64_t k, std::int64_t n,
                         std::uint8_t* out) {
  for (std::int64_t j = k; j < n; ++j) {
    for (std::size_t c = 0; c < 3; ++c) {
      out[4 * static_cast<std::size_t>(j - k) + c] = color::sharpen(
          centre.at(c, j), centre.at(c, j - 1), centre.at(c, j + 1), up.at(c, j), down.at(c, j));
    }
  }
}

#if KIVO_VIDEO_VECTORS
// The sharpened values of output pixels 2m .. 2m + 2 * lanes - 1 of colour
// c of row `centre`, even and odd pixels apart.
HWY_INLINE Split sharpen_planes(D16 d16, const Multipliers& w, Planes up, Planes centre,
                                Planes down, std::size_t c, std::size_t m) {
  const V16 c_even = hn::LoadU(d16, centre.even(c) + m);
  const V16 c_even_next = hn::LoadU(d16, centre.even(c) + m + 1);
  const V16 c_odd_before = hn::LoadU(d16, centre.odd(c) + m - 1);
  const V16 c_odd = hn::LoadU(d16, centre.odd(c) + m);
  return {sharpen_lanes(d16, w, c_even, c_odd_before, c_odd, hn::LoadU(d16, up.even(c) + m),
                        hn::LoadU(d16, down.even(c) + m)),
          sharpen_lanes(d16, w, c_odd, c_even, c_even_next, hn::LoadU(d16, up.odd(c) + m),
                        hn::LoadU(d16, down.odd(c) + m))};
}
#endif

// Sharpens and converts columns [x0, x1) of chroma rows [cy0, cy1); x0 is
// even, and x1 is even or the picture's width. Each source row is split
// into planes once, in `planes` (kTilePlaneValues), and the sharpened values
// go straight from vector registers into conversion; only row ends narrower
// than a vector pass through `tails` (8 * kTileColumns bytes). At most
// kTileColumns columns.
void SharpenConvertBlock(const BgraView& src, const Nv12View& dst, std::uint32_t x0,
                         std::uint32_t x1, std::uint32_t cy0, std::uint32_t cy1,
                         std::uint16_t* planes, std::uint8_t* tails) {
  const std::size_t n = x1 - x0;
  std::uint8_t* tail_top = tails;
  std::uint8_t* tail_bottom = tails + 4 * n;
  // Four rows of planes, reused in turn: row v of the picture (v >= -1) is
  // in slot (v + 1) % 4.
  const auto slot = [&](std::int64_t v) {
    return Planes{planes + static_cast<std::size_t>(v + 1) % 4 * 6 * kPlaneStride};
  };
  const ChannelOrder order;
  const auto fill = [&](std::int64_t v) { deinterleave_row(src, v, x0, x1, slot(v), order); };

  for (std::uint32_t cy = cy0; cy < cy1; ++cy) {
    const std::int64_t y = 2 * std::int64_t{cy};
    if (cy == cy0) {
      fill(y - 1);
      fill(y);
    }
    fill(y + 1);
    fill(y + 2);
    const Planes above = slot(y - 1);
    const Planes top = slot(y);
    const Planes bottom = slot(y + 1);
    const Planes below = slot(y + 2);
    // An odd height's last chroma row takes its one row twice.
    const bool pair = y + 1 < dst.height;
    std::uint8_t* y_top = dst.y + static_cast<std::size_t>(y) * dst.y_stride + x0;
    std::uint8_t* y_bottom = pair ? y_top + dst.y_stride : nullptr;
    std::uint8_t* uv = dst.uv + cy * dst.uv_stride + x0;
    std::size_t k = 0;
#if KIVO_VIDEO_VECTORS
    const D8 d8;
    const D16 d16;
    const Multipliers w(d16);
    const std::size_t step = hn::Lanes(d8);
    for (; k + step <= n; k += step) {
      // Written out per colour, without arrays of vectors, so that -O2
      // keeps everything in registers as -O3 does.
      const std::size_t m = k / 2;
      const Split upper_b = sharpen_planes(d16, w, above, top, bottom, 0, m);
      const Split upper_g = sharpen_planes(d16, w, above, top, bottom, 1, m);
      const Split upper_r = sharpen_planes(d16, w, above, top, bottom, 2, m);
      hn::StoreU(join(d8, luma_lanes(d16, w, upper_b.even, upper_g.even, upper_r.even),
                      luma_lanes(d16, w, upper_b.odd, upper_g.odd, upper_r.odd)),
                 d8, y_top + k);
      Split lower_b = upper_b, lower_g = upper_g, lower_r = upper_r;
      if (pair) {
        lower_b = sharpen_planes(d16, w, top, bottom, below, 0, m);
        lower_g = sharpen_planes(d16, w, top, bottom, below, 1, m);
        lower_r = sharpen_planes(d16, w, top, bottom, below, 2, m);
        hn::StoreU(join(d8, luma_lanes(d16, w, lower_b.even, lower_g.even, lower_r.even),
                        luma_lanes(d16, w, lower_b.odd, lower_g.odd, lower_r.odd)),
                   d8, y_bottom + k);
      }
      const V16 b = block_mean(d16, upper_b, lower_b);
      const V16 g = block_mean(d16, upper_g, lower_g);
      const V16 r = block_mean(d16, upper_r, lower_r);
      hn::StoreU(hn::BitCast(d8, chroma_pair(d16, w, b, g, r)), d8, uv + k);
    }
#endif
    if (k == n) continue;
    const auto from = static_cast<std::int64_t>(k), to = static_cast<std::int64_t>(n);
    sharpen_planes_tail(above, top, bottom, from, to, tail_top);
    luma_pixels(tail_top, y_top + k, 0, n - k);
    if (pair) {
      sharpen_planes_tail(top, bottom, below, from, to, tail_bottom);
      luma_pixels(tail_bottom, y_bottom + k, 0, n - k);
    }
    chroma_pixels(tail_top, pair ? tail_bottom : tail_top, uv + k, 0, (n - k + 1) / 2, n - k);
  }
}

}  // namespace kivo::video::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

// Once: the entry points, which pick the best compiled copy.
#if HWY_ONCE
namespace kivo::video {
namespace {

HWY_EXPORT(ConvertPicture);
HWY_EXPORT(SharpenPicture);
HWY_EXPORT(SharpenConvertBlock);

// Scratch memory for sharpening and converting one tile of columns, kept
// per thread so that a frame allocates nothing once the first has run.
struct Scratch {
  hwy::AlignedFreeUniquePtr<std::uint16_t[]> planes;
  std::vector<std::uint8_t> tails;
};
Scratch& scratch() {
  thread_local Scratch memory;
  if (memory.planes == nullptr) {
    memory.planes = hwy::AllocateAligned<std::uint16_t>(kTilePlaneValues);
    memory.tails.resize(8 * std::size_t{kTileColumns});
  }
  return memory;
}

// Sharpens and converts columns [x0, x1) of chroma rows [cy0, cy1) a tile of
// columns at a time; x0 is even, and x1 is even or the picture's width.
void sharpen_convert(const BgraView& src, const Nv12View& dst, std::uint32_t x0, std::uint32_t x1,
                     std::uint32_t cy0, std::uint32_t cy1) {
  Scratch& memory = scratch();
  for (std::uint32_t begin = x0; begin < x1; begin += kTileColumns) {
    const std::uint32_t end = x1 - begin > kTileColumns ? begin + kTileColumns : x1;
    HWY_DYNAMIC_DISPATCH(SharpenConvertBlock)
    (src, dst, begin, end, cy0, cy1, memory.planes.get(), memory.tails.data());
  }
}

// The columns or rows [begin, end) within [0, limit) that a change of
// `start, length` needs redone: one more on each side for the sharpening
// kernel's reach (a change just beyond the limit, in a larger source, still
// reaches the last one), then out to even bounds for chroma's 2x2 blocks.
// Saturates rather than overflows for any 64-bit rectangle.
struct Span {
  std::uint32_t begin = 0, end = 0;
};
Span widened_span(std::int64_t start, std::int64_t length, std::uint32_t limit) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (length <= 0) return {};
  const std::int64_t first = start > std::numeric_limits<std::int64_t>::min() ? start - 1 : start;
  const std::int64_t last = start > kMax - length - 1 ? kMax : start + length + 1;
  if (first >= std::int64_t{limit} || last <= 0) return {};
  const std::int64_t begin = std::max<std::int64_t>(first, 0) & ~std::int64_t{1};
  std::int64_t end = std::min<std::int64_t>(last, limit);
  end = std::min<std::int64_t>(end + (end & 1), limit);
  return {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
}

}  // namespace

bool bgra_to_nv12(const BgraView& src, const Nv12View& dst) {
  if (!color::nv12_fits(src, dst)) return false;
  HWY_DYNAMIC_DISPATCH(ConvertPicture)(src, dst);
  return true;
}

bool sharpen_bgra(const BgraView& src, const MutableBgraView& dst) {
  if (!color::sharpen_fits(src, dst)) return false;
  HWY_DYNAMIC_DISPATCH(SharpenPicture)(src, dst);
  return true;
}

bool sharpen_bgra_to_nv12(const BgraView& src, const Nv12View& dst) {
  if (!color::nv12_fits(src, dst)) return false;
  sharpen_convert(src, dst, 0, dst.width, 0, dst.chroma_height());
  return true;
}

bool sharpen_bgra_to_nv12_region(const BgraView& src, const Nv12View& dst,
                                 std::span<const Rect> changed) {
  if (!color::nv12_fits(src, dst)) return false;
  for (const Rect& rect : changed) {
    const Rect area = converted_region(rect, dst.width, dst.height);
    if (area.empty()) continue;
    // Within the picture, so each bound fits 32 bits; an odd height's last
    // row is the one row of its chroma row.
    const auto x0 = static_cast<std::uint32_t>(area.x);
    const auto y0 = static_cast<std::uint32_t>(area.y);
    const auto x1 = static_cast<std::uint32_t>(area.x + area.width);
    const auto y1 = static_cast<std::uint32_t>(area.y + area.height);
    sharpen_convert(src, dst, x0, x1, y0 / 2, (y1 + 1) / 2);
  }
  return true;
}

Rect converted_region(const Rect& changed, std::uint32_t width, std::uint32_t height) {
  const Span columns = widened_span(changed.x, changed.width, width);
  const Span rows = widened_span(changed.y, changed.height, height);
  if (columns.begin >= columns.end || rows.begin >= rows.end) return {};
  return {columns.begin, rows.begin, columns.end - columns.begin, rows.end - rows.begin};
}

}  // namespace kivo::video
#endif  // HWY_ONCE
