// The audio packet: one Opus packet and its sequence number, as carried in
// the payload of audio media frames in both directions. Little-endian:
//
//   offset 0  2 bytes  04 03 (type 0x0304)
//   offset 2  4 bytes  packet sequence number (u32)
//   offset 6  2 bytes  Opus payload length n (u16)
//   offset 8  n bytes  the Opus packet
//
// Pure functions, safe on any thread. Errors are KivoError::InvalidMessage
// with the texts below, as the agent reports them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kivo/core/result.hpp"

namespace kivo::audio {

inline constexpr std::size_t kAudioPacketHeaderSize = 8;
inline constexpr std::uint8_t kAudioPacketTypeLow = 0x04;
inline constexpr std::uint8_t kAudioPacketTypeHigh = 0x03;

// The packet around `opus`. "payload too large: {n} bytes" when the Opus
// packet does not fit the 16-bit length (65536 bytes or more).
Result<std::vector<std::uint8_t>> encode_audio_packet(std::uint32_t sequence,
                                                      std::span<const std::uint8_t> opus);

// A checked packet; `opus` views the bytes given to parse_audio_packet.
struct AudioPacketView {
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> opus;
};

// Checks, in this order: "packet too short" (under 8 bytes); "invalid
// message type: {byte}" for a first byte other than 4, then a second other
// than 3; "invalid fragment layout" when the length is not 8 plus the
// declared payload length. An empty payload is valid.
Result<AudioPacketView> parse_audio_packet(std::span<const std::uint8_t> packet);

// The packet carried by a playback frame, checked as parse_audio_packet
// does, numbered by the frame's own sequence unless that is 0, in which case
// by the number inside the packet.
Result<AudioPacketView> parse_playback_payload(std::uint32_t frame_sequence,
                                               std::span<const std::uint8_t> payload);

}  // namespace kivo::audio
