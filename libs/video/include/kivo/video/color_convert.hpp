// The two pixel operations before encoding: BGRA to NV12 (BT.709 matrix,
// full range, luma kept within 1..255) and the 3x3 text-sharpening filter.
//
// Each comes twice: a plain per-pixel version that states the arithmetic,
// and a fast version in explicit vector code for the best instruction set
// of the processor it runs on, picked once at run time. Both give the same
// bytes for every input; the tests hold them to that.
//
// Threading: every function may run on any thread, and on several at once
// for different destinations. The sharpen-and-convert functions keep 15 KiB
// of scratch memory per thread (four rows of a 512-column tile), so that a
// frame allocates nothing once the first has run on that thread.
#pragma once

#include <span>

#include "kivo/video/image.hpp"

namespace kivo::video {

// Converts the top-left dst.width x dst.height pixels of `src`. Chroma is
// taken from the average of each 2x2 block; at an odd right or bottom edge
// the last column or row stands in for the missing one. Returns false, and
// writes nothing, when dst is empty or larger than src.
[[nodiscard]] bool bgra_to_nv12(const BgraView& src, const Nv12View& dst);
[[nodiscard]] bool bgra_to_nv12_reference(const BgraView& src, const Nv12View& dst);

// Sharpens every channel (alpha too) with the kernel
//    0 -1  0
//   -1  7 -1   / 3, rounded, clamped to 0..255,
//    0 -1  0
// extending the edge pixels outwards. Returns false when the sizes differ
// or are empty. `src` and `dst` must not overlap.
[[nodiscard]] bool sharpen_bgra(const BgraView& src, const MutableBgraView& dst);
[[nodiscard]] bool sharpen_bgra_reference(const BgraView& src, const MutableBgraView& dst);

// sharpen_bgra of the whole of `src`, then bgra_to_nv12 of its top-left
// dst.width x dst.height, in one pass: the same bytes without the sharpened
// copy of the frame going through memory.
[[nodiscard]] bool sharpen_bgra_to_nv12(const BgraView& src, const Nv12View& dst);

// sharpen_bgra_to_nv12 for the parts of `dst` that `changed` rectangles of
// `src` (in source pixels) reach, where `dst` already holds the conversion
// of the previous frame and `src` differs from that frame only inside
// `changed`: afterwards `dst` holds the bytes a whole conversion of `src`
// would give. Each rectangle is widened by one pixel on every side (the
// kernel's reach), clamped to `dst`, and taken out to even bounds (chroma's
// 2x2 blocks); all other bytes of `dst` are left as they are. Rectangles may
// overlap, reach beyond the picture or be empty. Returns false, and writes
// nothing, when dst is empty or larger than src.
[[nodiscard]] bool sharpen_bgra_to_nv12_region(const BgraView& src, const Nv12View& dst,
                                               std::span<const Rect> changed);

// The part of a width x height picture that sharpen_bgra_to_nv12_region
// rewrites for one changed rectangle: widened by one pixel on every side,
// clamped to the picture and taken out to even bounds. Empty when the
// change reaches no pixel of the picture. Exact for any 64-bit rectangle.
[[nodiscard]] Rect converted_region(const Rect& changed, std::uint32_t width, std::uint32_t height);

}  // namespace kivo::video
