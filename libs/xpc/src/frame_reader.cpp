/*
 * Reads one length-prefixed frame from a file descriptor: a little-endian 32-bit body length, then
 * exactly that many body bytes, returned together with the prefix in one buffer. A clean end of
 * stream before the first prefix byte yields an empty optional rather than an error, so a caller
 * can tell a peer that closed between frames from one that stopped inside a frame. FrameReadError
 * records which step failed, the errno when a read failed, and the declared length once it is
 * known; text() turns that into a message.
 */
#include "kivo/xpc/frame_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <span>

#include "kivo/protocol/protocol_error.hpp"

namespace kivo::xpc {
namespace {

enum class Fill : std::uint8_t { kFull, kNothing, kPart, kFailed };

// Reads exactly `out.size()` bytes: kNothing when the stream ended before the
// first of them, kPart when it ended later; `error` holds errno after kFailed.
Fill fill(int fd, std::span<std::uint8_t> out, int& error) {
  std::size_t done = 0;
  // Short reads are normal on pipes and sockets, so the loop keeps reading into the rest of the
  // span until it is full.
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return done == 0 ? Fill::kNothing : Fill::kPart;
    } else if (errno != EINTR) {
      error = errno;
      return Fill::kFailed;
    }
  }
  return Fill::kFull;
}

std::uint32_t load_le32(const std::uint8_t* bytes) {
  // bytes[0] is the least significant byte, so the prefix 05 00 00 00 gives 5 and 00 01 00 00
  // gives 256.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8U |
         static_cast<std::uint32_t>(bytes[2]) << 16U | static_cast<std::uint32_t>(bytes[3]) << 24U;
}

}  // namespace

std::string FrameReadError::text() const {
  switch (kind) {
    case Kind::kLengthUnreadable:
    case Kind::kBodyUnreadable:
      return KivoError::io_errno(os_error).display();
    case Kind::kLengthRejected:
      // A zero length is reported as a frame too short; any other rejected length is reported as
      // too large, with the declared value.
      return (declared == 0 ? protocol::ProtocolError::packet_too_short()
                            : protocol::ProtocolError::payload_too_large(declared))
          .display();
    case Kind::kCutShort:
      break;
  }
  return "the stream ended inside a frame";
}

Expected<std::optional<protocol::Bytes>, FrameReadError> read_frame(int fd,
                                                                    std::uint32_t max_body) {
  using Kind = FrameReadError::Kind;
  std::uint8_t prefix[protocol::kFrameLengthPrefixSize];
  int error = 0;
  switch (fill(fd, prefix, error)) {
    case Fill::kFull:
      break;
    case Fill::kNothing:
      // Not an error: the Expected holds a value, and that value is an empty optional.
      return std::optional<protocol::Bytes>();
    case Fill::kPart:
      return fail(FrameReadError{Kind::kCutShort});
    case Fill::kFailed:
      return fail(FrameReadError{Kind::kLengthUnreadable, error});
  }

  const std::uint32_t declared = load_le32(prefix);
  // Checked before anything is allocated, so a hostile or corrupt length never makes the reader
  // reserve up to 4 GiB.
  if (declared == 0 || declared > max_body) {
    return fail(FrameReadError{Kind::kLengthRejected, 0, declared});
  }
  // The buffer keeps the prefix in front of the body, so a declared length of 10 gives the prefix
  // size plus 10 bytes.
  protocol::Bytes frame(protocol::kFrameLengthPrefixSize + std::size_t{declared});
  std::copy(std::begin(prefix), std::end(prefix), frame.begin());
  switch (fill(fd, std::span(frame).subspan(protocol::kFrameLengthPrefixSize), error)) {
    case Fill::kFull:
      return std::optional<protocol::Bytes>(std::move(frame));
    case Fill::kNothing:
    // Once the prefix has been read, an end of stream is a cut frame even if no body byte arrived.
    case Fill::kPart:
      return fail(FrameReadError{Kind::kCutShort, 0, declared});
    case Fill::kFailed:
      break;
  }
  return fail(FrameReadError{Kind::kBodyUnreadable, error, declared});
}

}  // namespace kivo::xpc
