/*
 * Exercises the Opus decoder wrapper end to end. A frame from the matching encoder decodes to one
 * full frame, and concealment also yields a full frame. Malformed or empty input fails, and after
 * reset the decoder still decodes the earlier packet.
 */
#include "kivo/audio/opus_decoder.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <vector>

#include "kivo/audio/opus_encoder.hpp"
#include "kivo/audio/pcm_accumulator.hpp"

namespace kivo::audio {
namespace {

TEST(OpusDecoder, DecodesConcealsAndRejects) {
  auto encoder = OpusEncoder::create();
  auto decoder = OpusDecoder::create();
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(decoder) << decoder.error().display();

  std::vector<std::int16_t> frame(kFrameSamples, 1000);
  auto packet = (*encoder)->encode(frame);
  ASSERT_TRUE(packet);
  std::vector<std::uint8_t> bytes(packet->begin(), packet->end());
  auto decoded = (*decoder)->decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), kFrameSamples);

  auto concealed = (*decoder)->conceal();
  ASSERT_TRUE(concealed);
  EXPECT_EQ(concealed->size(), kFrameSamples);

  // A code-3 packet header that claims more frames than it carries.
  const std::vector<std::uint8_t> garbage{0x03, 0xFF};
  auto bad = (*decoder)->decode(garbage);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AudioError::Kind::kOpus);
  EXPECT_LT(bad.error().opus_status(), 0);

  // An empty packet must fail; only failure is checked here, not the error kind.
  EXPECT_FALSE((*decoder)->decode({}));
  (*decoder)->reset();
  EXPECT_TRUE((*decoder)->decode(bytes));
}

}  // namespace
}  // namespace kivo::audio
