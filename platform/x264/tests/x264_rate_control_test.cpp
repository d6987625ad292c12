// Rate control of the x264 session as the encoding stage drives it: the
// data-rate limit (bitrate_kbps x 250 bytes in every 1 s window) holds on a
// picture that would need far more, a new target takes hold within a
// second, and the QP ceiling yields to the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "kivo/video/video_emitter.hpp"
#include "kivo/video/video_encoder.hpp"
#include "kivo/x264/x264_encoder.hpp"

namespace kivo::x264 {
namespace {

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;
constexpr std::uint32_t kFps = 30;

// A gradient that moves under fine grain that changes every frame: at the QP
// the quality asks for, the grain costs far more than the targets below
// allow; at high QP it is quantised away, so the limit can be met.
class MovingPicture {
 public:
  const std::vector<std::uint8_t>& frame(std::uint32_t n) {
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &pixels_[4 * (std::size_t{y} * kWidth + x)];
        const auto grain = static_cast<std::uint8_t>(random_() % 24);
        p[0] = static_cast<std::uint8_t>(x + n * 4 + grain);
        p[1] = static_cast<std::uint8_t>(y * 2 + n * 2 + grain);
        p[2] = static_cast<std::uint8_t>((x + y) / 3 + grain);
        p[3] = 255;
      }
    }
    return pixels_;
  }

 private:
  std::minstd_rand random_{3};
  std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(4 * std::size_t{kWidth} * kHeight);
};

// Encodes `count` frames through the stage, applying each target change
// before its frame as "set_target_bitrate" does; the size of every frame.
std::vector<std::size_t> encoded_sizes(
    std::uint32_t kbps, std::uint32_t count,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& changes = {}) {
  protocol::CaptureConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps = kFps;
  config.bitrate_kbps = kbps;
  X264EncoderFactory factory;
  auto context = std::make_shared<video::EncoderOutputContext>();
  auto encoder = video::VideoEncoder::create(factory, config, context);
  EXPECT_TRUE(encoder) << encoder.error().display();
  if (!encoder) return {};
  video::VideoEmitter emitter(context);
  std::vector<std::size_t> sizes;
  const auto sink = [&](video::EncodedVideoFrame frame) {
    sizes.push_back(frame.data.size());
    return true;
  };
  MovingPicture picture;
  for (std::uint32_t n = 0; n < count; ++n) {
    for (const auto& [at, next_kbps] : changes) {
      if (at != n) continue;
      config.bitrate_kbps = next_kbps;
      EXPECT_TRUE((*encoder)->apply_bitrate_update(config));
    }
    const video::RawFrame frame{video::kPixelFormatBgra,
                                {picture.frame(n).data(), kWidth, kHeight, 4 * kWidth},
                                std::int64_t{n} * 1000000 / kFps,
                                nullptr};
    EXPECT_TRUE((*encoder)->encode_frame(frame, context->flags.request.exchange(false)));
    EXPECT_TRUE(emitter.drain(0, sink));
  }
  (*encoder)->tear_down();
  EXPECT_TRUE(emitter.drain(0, sink));
  return sizes;
}

// The largest sum of `kFps` consecutive sizes among the windows that begin
// in [first, last].
std::size_t largest_window(const std::vector<std::size_t>& sizes, std::size_t first,
                           std::size_t last) {
  std::size_t largest = 0;
  for (std::size_t begin = first; begin <= last && begin + kFps <= sizes.size(); ++begin) {
    std::size_t sum = 0;
    for (std::size_t i = begin; i < begin + kFps; ++i) sum += sizes[i];
    largest = std::max(largest, sum);
  }
  return largest;
}

std::size_t limit_bytes(std::uint32_t kbps) {
  return std::size_t{kbps} * 250;
}

TEST(X264RateControl, EveryOneSecondWindowStaysWithinTheDataRateLimit) {
  // Measured with libx264 0.164: at most 3% over, where the picture hits
  // QP 51; the tolerance leaves room for other builds of the library.
  for (const std::uint32_t kbps : {1000u, 2000u}) {
    const std::vector<std::size_t> sizes = encoded_sizes(kbps, 4 * kFps);
    ASSERT_EQ(sizes.size(), 4 * kFps);
    EXPECT_LE(largest_window(sizes, 0, sizes.size()), limit_bytes(kbps) * 11 / 10) << kbps;
    // The picture needs more than the target: the stream is not starved.
    EXPECT_GE(largest_window(sizes, kFps, sizes.size()), limit_bytes(kbps) / 3) << kbps;
  }
}

TEST(X264RateControl, ANewTargetTakesHoldWithinASecond) {
  constexpr std::uint32_t kChange = 2 * kFps;
  const std::vector<std::size_t> lowered = encoded_sizes(4000, 4 * kFps, {{kChange, 1000}});
  ASSERT_EQ(lowered.size(), 4 * kFps);
  // The window that begins at the change still carries a frame or two coded
  // under the old buffer; a second later the new limit holds.
  EXPECT_LE(largest_window(lowered, kChange, kChange), limit_bytes(1000) * 3 / 2);
  EXPECT_LE(largest_window(lowered, kChange + kFps, lowered.size()), limit_bytes(1000) * 11 / 10);

  const std::vector<std::size_t> raised = encoded_sizes(1000, 4 * kFps, {{kChange, 4000}});
  ASSERT_EQ(raised.size(), 4 * kFps);
  EXPECT_GT(largest_window(raised, kChange + kFps, raised.size()),
            2 * largest_window(raised, kFps, kChange - kFps));
}

TEST(X264RateControl, TheRateFactorHoldsTheQpCeilingUnlessTheLimitRaisedTheQp) {
  struct Case {
    const char* name;
    RateFactorStep step;
    double expected;
  };
  const Case cases[] = {
      {"quality alone chose 23: three lower",
       {.base = 20, .current = 20, .frame_qp = 23, .raised_by_limit = 0, .ceiling = 20},
       17},
      {"the limit raised 23 from 19: room for one more",
       {.base = 20, .current = 18, .frame_qp = 23, .raised_by_limit = 4, .ceiling = 20},
       19},
      {"back under the ceiling: up to the base, not beyond",
       {.base = 20, .current = 14, .frame_qp = 12, .raised_by_limit = 0, .ceiling = 20},
       20},
      {"at most twelve below the base",
       {.base = 20, .current = 9, .frame_qp = 40, .raised_by_limit = 0, .ceiling = 20},
       8},
      {"never below zero",
       {.base = 5, .current = 2, .frame_qp = 40, .raised_by_limit = 0, .ceiling = 20},
       0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(rate_factor_under_ceiling(c.step), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kivo::x264
