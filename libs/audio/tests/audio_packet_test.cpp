/*
 * Tests the audio packet wire layout: two fixed leading bytes, a little-endian 32-bit sequence, a
 * little-endian 16-bit payload length, then the Opus bytes. The tests also cover the error text
 * for each malformed input, how playback parsing picks the sequence number, and the display texts
 * of AudioError.
 */
#include "kivo/audio/audio_packet.hpp"

#include <gtest/gtest.h>

#include "kivo/audio/audio_error.hpp"

namespace kivo::audio {
namespace {

TEST(AudioPacket, RoundTripsWithLittleEndianHeader) {
  const std::vector<std::uint8_t> opus{0xAA, 0xBB, 0xCC};
  auto packet = encode_audio_packet(0x01020304, opus);
  ASSERT_TRUE(packet);
  // 0x04 0x03 lead, then 0x01020304 byte-reversed, then the length 3 as 03 00, then the payload
  // unchanged.
  EXPECT_EQ(*packet, (std::vector<std::uint8_t>{0x04, 0x03, 0x04, 0x03, 0x02, 0x01, 0x03, 0x00,
                                                0xAA, 0xBB, 0xCC}));
  auto view = parse_audio_packet(*packet);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->sequence, 0x01020304u);
  EXPECT_EQ(std::vector<std::uint8_t>(view->opus.begin(), view->opus.end()), opus);
}

TEST(AudioPacket, EmptyPayloadIsValid) {
  auto packet = encode_audio_packet(9, {});
  // An empty payload still carries the full eight-byte header with a length of zero.
  ASSERT_TRUE(packet);
  auto view = parse_audio_packet(*packet);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->sequence, 9u);
  EXPECT_TRUE(view->opus.empty());
}

TEST(AudioPacket, PayloadMustFitSixteenBits) {
  // The length field has 16 bits, so 65535 is the largest payload encode accepts.
  EXPECT_TRUE(encode_audio_packet(1, std::vector<std::uint8_t>(65535)));
  auto too_large = encode_audio_packet(1, std::vector<std::uint8_t>(65536));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), KivoError::invalid_message("payload too large: 65536 bytes"));
}

TEST(AudioPacket, RejectsMalformedPackets) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* reason;
  };
  for (const auto& c : {
           // Seven bytes is one short of the header; changing either leading byte is reported as
           // that byte's message type; a declared length that does not match the bytes that follow
           // is a layout error whether it is larger (2 against 1) or smaller (0 against 1).
           Case{{0x04, 0x03, 0, 0, 0, 0, 0}, "packet too short"},
           Case{{0x05, 0x03, 0, 0, 0, 0, 0, 0}, "invalid message type: 5"},
           Case{{0x04, 0x04, 0, 0, 0, 0, 0, 0}, "invalid message type: 4"},
           Case{{0x04, 0x03, 0, 0, 0, 0, 2, 0, 0xAA}, "invalid fragment layout"},
           Case{{0x04, 0x03, 0, 0, 0, 0, 0, 0, 0xAA}, "invalid fragment layout"},
       }) {
    auto view = parse_audio_packet(c.bytes);
    ASSERT_FALSE(view) << c.reason;
    EXPECT_EQ(view.error(), KivoError::invalid_message(c.reason));
  }
}

TEST(AudioPacket, PlaybackFramesNumberPacketsByTheirOwnSequenceUnlessZero) {
  auto packet = encode_audio_packet(77, {});  // 8 bytes, declared length 0
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet->size(), 8u);
  // A frame sequence of 0 leaves the packet's own number in place, and any other value replaces
  // it.
  for (const auto& [frame_sequence, expected] :
       {std::pair<std::uint32_t, std::uint32_t>{0, 77}, {5, 5}}) {
    auto view = parse_playback_payload(frame_sequence, *packet);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->sequence, expected);
    EXPECT_TRUE(view->opus.empty());  // pushed as an empty (lost) packet
  }
  // Two bytes cannot hold the header, so parsing fails even with a non-zero frame sequence.
  EXPECT_FALSE(parse_playback_payload(5, std::vector<std::uint8_t>{4, 3}));
}

// worker_stopped also converts to an invalid_message KivoError that carries its text.
TEST(AudioError, DisplaysFixedTextsAndBecomesInvalidMessage) {
  EXPECT_EQ(AudioError::opus(-3).display(), "opus error: -3");
  EXPECT_EQ(AudioError::frame_size(960, 959).display(),
            "opus encoder requires 960 samples, got 959");
  EXPECT_EQ(AudioError::worker_stopped().to_kivo_error(),
            KivoError::invalid_message("audio worker stopped"));
  EXPECT_EQ(AudioError::queue("no device").display(), "audio queue error: no device");
}

}  // namespace
}  // namespace kivo::audio
