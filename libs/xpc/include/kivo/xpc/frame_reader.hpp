// Reading the frames of the media and bulk sockets, the two stream sockets
// beside the service link: a 4-byte little-endian body length L, then L body
// bytes (kivo/protocol/frames.hpp decodes them). The agent's readers and the
// stand-in service's read with this one function.
//
// Blocking: a read waits as long as the peer takes; shutting the socket down
// (or the peer closing it) ends the wait. One reader per socket at a time;
// the descriptor stays the caller's.
//
// Errors: after any failure the stream is done. The reader never looks for
// the start of the next frame, since nothing in the bytes marks one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kivo/core/result.hpp"
#include "kivo/protocol/frames.hpp"

namespace kivo::xpc {

struct FrameReadError {
  enum class Kind : std::uint8_t {
    kLengthUnreadable,  // a read of the length failed: os_error
    kLengthRejected,    // the length is 0 or above the maximum: declared
    kBodyUnreadable,    // a read of the body failed: os_error, declared
    kCutShort,          // the stream ended after the frame's first byte
  };

  Kind kind = Kind::kCutShort;
  int os_error = 0;            // errno of the failed read
  std::uint32_t declared = 0;  // the body length the frame announced, once read

  // What the peer did, as the stand-in service books it: "the stream ended
  // inside a frame", the OS error's display text, or the protocol's text
  // for the length ("payload too large: L bytes", "packet too short"), the
  // same as protocol::media_frame_body_length and bulk_frame_body_length.
  std::string text() const;
};

// One whole frame, length prefix included, whose body is at most `max_body`
// bytes; nothing when the stream ended cleanly before a frame began. The
// frame's buffer is allocated once, at the announced size, and only after
// the length passed the check.
Expected<std::optional<protocol::Bytes>, FrameReadError> read_frame(int fd, std::uint32_t max_body);

}  // namespace kivo::xpc
