/*
 * Frames an Opus payload as an audio packet and parses one back. Eight header bytes are written:
 * two type bytes, the sequence as 32 bits little-endian, and the payload length as 16 bits
 * little-endian; the payload follows. parse_playback_payload can override the embedded sequence
 * with the frame's own.
 */
#include "kivo/audio/audio_packet.hpp"

#include <fmt/format.h>

#include <limits>

namespace kivo::audio {

Result<std::vector<std::uint8_t>> encode_audio_packet(std::uint32_t sequence,
                                                      std::span<const std::uint8_t> opus) {
  // The 16-bit length field cannot describe a payload over 65535 bytes.
  if (opus.size() > std::numeric_limits<std::uint16_t>::max()) {
    return fail(
        KivoError::invalid_message(fmt::format("payload too large: {} bytes", opus.size())));
  }
  const auto length = static_cast<std::uint16_t>(opus.size());
  std::vector<std::uint8_t> packet;
  packet.reserve(kAudioPacketHeaderSize + opus.size());
  packet.push_back(kAudioPacketTypeLow);
  packet.push_back(kAudioPacketTypeHigh);
  // Least significant byte first: 0x01020304 is written as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) {
    packet.push_back(static_cast<std::uint8_t>(sequence >> shift));
  }
  packet.push_back(static_cast<std::uint8_t>(length));
  packet.push_back(static_cast<std::uint8_t>(length >> 8));
  packet.insert(packet.end(), opus.begin(), opus.end());
  return packet;
}

Result<AudioPacketView> parse_audio_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() < kAudioPacketHeaderSize) {
    return fail(KivoError::invalid_message("packet too short"));
  }
  if (packet[0] != kAudioPacketTypeLow) {
    return fail(KivoError::invalid_message(fmt::format("invalid message type: {}", packet[0])));
  }
  if (packet[1] != kAudioPacketTypeHigh) {
    return fail(KivoError::invalid_message(fmt::format("invalid message type: {}", packet[1])));
  }
  const auto length = static_cast<std::size_t>(packet[6] | (packet[7] << 8));
  // The length must match exactly, so trailing and missing bytes are both refused; a length of 10
  // needs exactly the header plus 10 bytes.
  if (packet.size() != kAudioPacketHeaderSize + length) {
    return fail(KivoError::invalid_message("invalid fragment layout"));
  }
  AudioPacketView view;
  for (int i = 0; i < 4; ++i) {
    view.sequence |= static_cast<std::uint32_t>(packet[2 + static_cast<std::size_t>(i)]) << (8 * i);
  }
  // The view points into the caller's buffer and is valid only while that buffer lives.
  view.opus = packet.subspan(kAudioPacketHeaderSize);
  return view;
}

Result<AudioPacketView> parse_playback_payload(std::uint32_t frame_sequence,
                                               std::span<const std::uint8_t> payload) {
  auto view = parse_audio_packet(payload);
  // A nonzero frame sequence replaces the embedded one, while 0 keeps it; parse errors pass
  // through unchanged.
  if (view && frame_sequence != 0) view->sequence = frame_sequence;
  return view;
}

}  // namespace kivo::audio
