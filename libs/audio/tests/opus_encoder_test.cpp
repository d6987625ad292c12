/*
 * Checks the encoder wrapper against libopus itself: its fixed settings, the one frame length it
 * accepts, a round trip through a raw libopus decoder that must keep the tone's energy, and how
 * small packets get once the input is silent.
 */
#include "kivo/audio/opus_encoder.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "kivo/audio/pcm_accumulator.hpp"

namespace kivo::audio {
namespace {

TEST(OpusEncoder, IsConfiguredForSystemAudio) {
  auto encoder = OpusEncoder::create();
  ASSERT_TRUE(encoder) << encoder.error().display();
  EXPECT_EQ((*encoder)->settings(), (OpusEncoderSettings{.sample_rate = 48000,
                                                         .application = OPUS_APPLICATION_AUDIO,
                                                         .bitrate = 24000,
                                                         .vbr = 1,
                                                         .vbr_constraint = 0,
                                                         .complexity = 5,
                                                         .signal = OPUS_SIGNAL_MUSIC,
                                                         .inband_fec = 0,
                                                         .dtx = 1}));
}

TEST(OpusEncoder, TakesExactlyOneTwentyMillisecondFrame) {
  auto encoder = OpusEncoder::create();
  ASSERT_TRUE(encoder);
  // 959 and 961 miss the 960-sample frame by one on each side, and 0 is an empty span; each must
  // fail with the expected and the given count.
  for (std::size_t count : {std::size_t{959}, std::size_t{961}, std::size_t{0}}) {
    std::vector<std::int16_t> frame(count);
    auto packet = (*encoder)->encode(frame);
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error(), AudioError::frame_size(960, count));
  }
}

TEST(OpusEncoder, PacketsDecodeBackToTheTone) {
  auto encoder = OpusEncoder::create();
  ASSERT_TRUE(encoder);
  int status = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &status);
  ASSERT_EQ(status, OPUS_OK);

  // 440 Hz at half scale for one second; after the codec's start-up the
  // decoded signal keeps its level.
  double energy_in = 0;
  double energy_out = 0;
  std::vector<std::int16_t> frame(kFrameSamples);
  std::vector<std::int16_t> decoded(5760);
  // Fifty 960-sample frames at 48 kHz make one second.
  for (int index = 0; index < 50; ++index) {
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      // The phase uses the absolute sample index, so the sine continues across frame boundaries
      // instead of restarting in each frame.
      const double t = static_cast<double>(static_cast<std::size_t>(index) * kFrameSamples + i);
      frame[i] =
          static_cast<std::int16_t>(16383 * std::sin(2 * std::numbers::pi * 440 * t / 48000));
    }
    auto packet = (*encoder)->encode(frame);
    ASSERT_TRUE(packet) << packet.error().display();
    ASSERT_LE(packet->size(), 4000u);
    const int samples = opus_decode(
        decoder, packet->data(), static_cast<opus_int32>(packet->size()), decoded.data(), 5760, 0);
    ASSERT_EQ(samples, 960);
    // The first five frames, 100 ms, stay out of both sums so the codec's start-up does not count.
    if (index < 5) continue;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      energy_in += frame[i] * static_cast<double>(frame[i]);
      energy_out += decoded[i] * static_cast<double>(decoded[i]);
    }
  }
  opus_decoder_destroy(decoder);
  // Energy after decoding must be within 20 percent of the energy that went in.
  EXPECT_NEAR(energy_out / energy_in, 1.0, 0.2);
}

TEST(OpusEncoder, SilenceCostsAlmostNothing) {
  auto encoder = OpusEncoder::create();
  ASSERT_TRUE(encoder);
  std::vector<std::int16_t> silence(kFrameSamples);
  std::size_t last = 0;
  // Twenty silent frames give discontinuous transmission time to start; only the last packet's
  // size is checked.
  for (int index = 0; index < 20; ++index) {
    auto packet = (*encoder)->encode(silence);
    ASSERT_TRUE(packet);
    last = packet->size();
  }
  EXPECT_LE(last, 3u);  // DTX
}

}  // namespace
}  // namespace kivo::audio
