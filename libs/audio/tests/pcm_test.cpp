/*
 * Tests conversion of captured PCM, described by an AudioStreamFormat, into 16-bit mono at 48 kHz,
 * and the accumulator that cuts that output into 960-sample frames. One parameterised suite feeds
 * sample formats and buffer layouts and compares exact output samples. A second feeds formats that
 * must fail with a given PcmError. Resampling counts, interpolation and the accumulator's
 * leftovers are then checked directly.
 */
#include "kivo/audio/pcm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "kivo/audio/pcm_accumulator.hpp"

namespace kivo::audio {
namespace {

// Copies the raw bytes of the values in host byte order, the way a capture buffer would hold them.
template <class T>
std::vector<std::uint8_t> bytes_of(std::initializer_list<T> values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

// Builds a linear PCM format with one frame per packet, so bytes per packet equals bytes per
// frame. Most cases leave that at 0; the padded-frame and frame-too-small cases set it and show
// that the converter honours it.
AudioStreamFormat format(double rate, std::uint32_t flags, std::uint32_t bits,
                         std::uint32_t channels, std::uint32_t bytes_per_frame = 0) {
  return AudioStreamFormat{.sample_rate = rate,
                           .format_id = kFormatLinearPcm,
                           .format_flags = flags,
                           .bytes_per_packet = bytes_per_frame,
                           .frames_per_packet = 1,
                           .bytes_per_frame = bytes_per_frame,
                           .channels_per_frame = channels,
                           .bits_per_channel = bits};
}

constexpr std::uint32_t kFloat = kFormatFlagIsFloat | kFormatFlagIsPacked;
constexpr std::uint32_t kInt = kFormatFlagIsSignedInteger | kFormatFlagIsPacked;
// Non-interleaved alone; cases combine it with kInt, so each buffer holds its own channels.
constexpr std::uint32_t kPlanar = kFormatFlagIsNonInterleaved;

struct SampleCase {
  const char* name;
  AudioStreamFormat format;
  std::vector<AudioBuffer> buffers;
  std::vector<std::int16_t> expected;
};

class SampleConversion : public ::testing::TestWithParam<SampleCase> {};

// Each case must convert successfully and match its expected samples exactly.
TEST_P(SampleConversion, MixesToMono) {
  const auto& c = GetParam();
  auto mono = convert_to_pcm16_mono_48k(c.format, c.buffers);
  ASSERT_TRUE(mono) << pcm_error_text(mono.error());
  EXPECT_EQ(*mono, c.expected);
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Worked cases: opposite stereo floats 0.5 and -0.5 average to 0, and 1.0 maps to 32767. Float
// -4.0 clamps to -32767, and 0.5/32767 rounds away from zero to 1. Int24 bytes 12 34 56 keep the
// upper two bytes as 0x5634. Int32 -65536 keeps its upper half, -1. (-3 + 0)/2 truncates to -1.
// Sixteen channels of -1 sum to -16 and average to -1. Planar {100,200,300} and {300,400} give
// only two frames: 200 and 300. A two-channel buffer plus a silent one gives (30+60+0)/3 = 30 and
// (90+120+0)/3 = 70.
INSTANTIATE_TEST_SUITE_P(
    Formats, SampleConversion,
    ::testing::Values(
        SampleCase{"StereoFloatOppositeCancels",
                   format(48000, kFloat, 32, 2, 8),
                   {{bytes_of<float>({0.5f, -0.5f, 1.0f, 1.0f}), 2}},
                   {0, 32767}},
        SampleCase{
            "NanAndInfinityAreSilence",
            format(48000, kFloat, 32, 1),
            {{bytes_of<float>({static_cast<float>(kNan), std::numeric_limits<float>::infinity()}),
              1}},
            {0, 0}},
        SampleCase{"FloatClampsAndRoundsHalfAway",
                   format(48000, kFloat, 64, 1),
                   {{bytes_of<double>({-4.0, 2.0, 0.5 / 32767.0, -0.5 / 32767.0}), 1}},
                   {-32767, 32767, 1, -1}},
        SampleCase{"Int16AsIs",
                   format(48000, kInt, 16, 1),
                   {{bytes_of<std::int16_t>({-32768, 7, 32767}), 1}},
                   {-32768, 7, 32767}},
        SampleCase{
            "Int24UpperTwoBytes", format(48000, kInt, 24, 1), {{{0x12, 0x34, 0x56}, 1}}, {0x5634}},
        SampleCase{"Int32UpperHalf",
                   format(48000, kInt, 32, 1),
                   {{bytes_of<std::int32_t>({0x12345678, -65536}), 1}},
                   {0x1234, -1}},
        SampleCase{"AverageTruncatesTowardZero",
                   format(48000, kInt, 16, 2),
                   {{bytes_of<std::int16_t>({-3, 0, 3, 0}), 2}},
                   {-1, 1}},
        SampleCase{"SixteenLoudChannelsDoNotOverflow",
                   format(48000, kInt, 16, 16),
                   {{std::vector<std::uint8_t>(32, 0xFF), 16}},  // every sample -1
                   {-1}},
        SampleCase{"PaddedFramesSkipTheirPadding",
                   format(48000, kInt, 16, 1, 4),
                   {{bytes_of<std::int16_t>({10, 999, 20, 999}), 1}},
                   {10, 20}},
        SampleCase{"ShortFirstBufferYieldsNothing",
                   format(48000, kInt, 16, 2),
                   {{bytes_of<std::int16_t>({1}), 2}},
                   {}},
        SampleCase{
            "PlanarShortestBufferDecides",
            format(48000, kInt | kPlanar, 16, 2),
            {{bytes_of<std::int16_t>({100, 200, 300}), 1}, {bytes_of<std::int16_t>({300, 400}), 1}},
            {200, 300}},
        SampleCase{
            "PlanarBufferOfTwoChannels",
            format(48000, kInt | kPlanar, 16, 3),
            {{bytes_of<std::int16_t>({30, 60, 90, 120}), 2}, {bytes_of<std::int16_t>({0, 0}), 1}},
            {30, 70}},
        SampleCase{"PlanarSkipsBuffersWithoutChannels",
                   format(48000, kInt | kPlanar, 16, 1),
                   {{bytes_of<std::int16_t>({5}), 0}, {bytes_of<std::int16_t>({8}), 1}},
                   {8}}),
    [](const auto& test) { return test.param.name; });

struct RejectCase {
  const char* name;
  AudioStreamFormat format;
  std::vector<AudioBuffer> buffers;
  PcmError expected;
};

class RejectedFormat : public ::testing::TestWithParam<RejectCase> {};

// A bad format or layout must be reported as its specific error, not as an empty result.
TEST_P(RejectedFormat, FailsBeforeReading) {
  const auto& c = GetParam();
  auto mono = convert_to_pcm16_mono_48k(c.format, c.buffers);
  ASSERT_FALSE(mono);
  EXPECT_EQ(mono.error(), c.expected) << pcm_error_text(mono.error());
}

// Takes the format by value, so the shared helper's output is changed only in this copy.
AudioStreamFormat with_id(AudioStreamFormat f, std::uint32_t id) {
  f.format_id = id;
  return f;
}

// 64 zero bytes declared as two channels; rejected cases must fail on the format alone, so its
// contents never matter.
const std::vector<AudioBuffer> kOneBuffer{{std::vector<std::uint8_t>(64), 2}};

// Rates are rejected when zero, NaN or outside a usable range; a huge rate fails as well as a tiny
// one. Big-endian, 16-bit float, unsigned and 8-bit samples are unsupported. Layout errors cover
// zero channels, frames too small for their channels, no buffers at all, and planar buffers
// without channels.
INSTANTIATE_TEST_SUITE_P(
    Formats, RejectedFormat,
    ::testing::Values(RejectCase{"NotLinearPcm", with_id(format(48000, kInt, 16, 1), 0x61616320),
                                 kOneBuffer, PcmError::kNotLinearPcm},
                      RejectCase{"ZeroRate", format(0, kInt, 16, 1), kOneBuffer,
                                 PcmError::kUnsupportedSampleRate},
                      RejectCase{"NanRate", format(kNan, kInt, 16, 1), kOneBuffer,
                                 PcmError::kUnsupportedSampleRate},
                      // A tiny rate would ask for billions of output samples.
                      RejectCase{"TinyRate", format(1e-300, kInt, 16, 1), kOneBuffer,
                                 PcmError::kUnsupportedSampleRate},
                      RejectCase{"HugeRate", format(1e9, kInt, 16, 1), kOneBuffer,
                                 PcmError::kUnsupportedSampleRate},
                      RejectCase{"NoChannels", format(48000, kInt, 16, 0), kOneBuffer,
                                 PcmError::kInvalidBufferLayout},
                      RejectCase{"BigEndian", format(48000, kInt | kFormatFlagIsBigEndian, 16, 1),
                                 kOneBuffer, PcmError::kUnsupportedSampleFormat},
                      RejectCase{"Float16", format(48000, kFloat, 16, 1), kOneBuffer,
                                 PcmError::kUnsupportedSampleFormat},
                      RejectCase{"UnsignedInteger", format(48000, kFormatFlagIsPacked, 16, 1),
                                 kOneBuffer, PcmError::kUnsupportedSampleFormat},
                      RejectCase{"Int8", format(48000, kInt, 8, 1), kOneBuffer,
                                 PcmError::kUnsupportedSampleFormat},
                      // Two 32-bit channels claimed to fit 2 bytes per frame: reading
                      // them would run past each frame and past the buffer.
                      RejectCase{"FrameSmallerThanItsChannels", format(48000, kFloat, 32, 2, 2),
                                 kOneBuffer, PcmError::kInvalidBufferLayout},
                      RejectCase{"InterleavedWithoutBuffers",
                                 format(48000, kInt, 16, 1),
                                 {},
                                 PcmError::kInvalidBufferLayout},
                      RejectCase{"PlanarWithoutChannels",
                                 format(48000, kInt | kPlanar, 16, 1),
                                 {{std::vector<std::uint8_t>(8), 0}},
                                 PcmError::kInvalidBufferLayout}),
    [](const auto& test) { return test.param.name; });

TEST(Resampling, CountsFollowTheRate) {
  struct Case {
    double rate;
    std::size_t in;
    std::size_t out;
  };
  // Output counts scale by 48000 over the rate: 441 samples at 44.1 kHz give 480, 960 at 96 kHz
  // give 480, and 160 at 8 kHz give 960. Empty input gives empty output, and a lone sample at 96
  // kHz, half an output by the ratio, still gives one.
  for (const auto& c : {Case{44100, 441, 480}, Case{96000, 960, 480}, Case{8000, 160, 960},
                        Case{44100, 0, 0}, Case{96000, 1, 1}}) {
    std::vector<std::int16_t> ramp(c.in);
    for (std::size_t i = 0; i < c.in; ++i) ramp[i] = static_cast<std::int16_t>(i);
    std::vector<std::uint8_t> bytes(ramp.size() * 2);
    // Skipped when empty, so memcpy is never handed the data of an empty vector.
    if (!ramp.empty()) std::memcpy(bytes.data(), ramp.data(), bytes.size());
    std::vector<AudioBuffer> buffers{{bytes, 1}};
    auto out = convert_to_pcm16_mono_48k(format(c.rate, kInt, 16, 1), buffers);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), c.out) << c.rate << " Hz, " << c.in << " samples";
  }
}

TEST(Resampling, InterpolatesLinearlyAndRepeatsASingleSample) {
  // 24 kHz to 48 kHz: every second output lies halfway between inputs; the
  // last one repeats the final sample.
  std::vector<AudioBuffer> ramp{{bytes_of<std::int16_t>({0, 100, 300}), 1}};
  auto out = convert_to_pcm16_mono_48k(format(24000, kInt, 16, 1), ramp);
  ASSERT_TRUE(out);
  // Halfway points: (0+100)/2 = 50 and (100+300)/2 = 200; the final 300 repeats because nothing
  // follows it.
  EXPECT_EQ(*out, (std::vector<std::int16_t>{0, 50, 100, 200, 300, 300}));

  std::vector<AudioBuffer> single{{bytes_of<std::int16_t>({-7}), 1}};
  out = convert_to_pcm16_mono_48k(format(16000, kInt, 16, 1), single);
  ASSERT_TRUE(out);
  // 16 kHz to 48 kHz triples the count, and one input sample is copied into all three outputs.
  EXPECT_EQ(*out, (std::vector<std::int16_t>{-7, -7, -7}));
}

TEST(PcmAccumulator, CutsTwentyMillisecondFramesAndKeepsTheRest) {
  PcmAccumulator accumulator;
  std::vector<std::int16_t> first(500), second(500), third(1880);
  for (std::size_t i = 0; i < 500; ++i) {
    first[i] = static_cast<std::int16_t>(i);
    second[i] = static_cast<std::int16_t>(500 + i);
  }
  EXPECT_TRUE(accumulator.push(first).empty());
  // 500 + 500 = 1000 samples make one 960-sample frame holding 0 to 959; the remaining 40 are
  // kept.
  auto frames = accumulator.push(second);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), kFrameSamples);
  EXPECT_EQ(frames[0][0], 0);
  EXPECT_EQ(frames[0][959], 959);
  EXPECT_EQ(accumulator.held(), 40u);

  frames = accumulator.push(third);  // 40 + 1880 = two frames exactly
  ASSERT_EQ(frames.size(), 2u);
  // The held 40 samples, values 960 to 999, come first, so the next frame starts at 960.
  EXPECT_EQ(frames[0][0], 960);
  EXPECT_EQ(accumulator.held(), 0u);

  accumulator.push(first);
  // Clearing drops the 500 just pushed without producing frames.
  accumulator.clear();
  EXPECT_EQ(accumulator.held(), 0u);
}

}  // namespace
}  // namespace kivo::audio
