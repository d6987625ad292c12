/*
 * Tests read_frame, which takes one length-prefixed frame from a stream socket: a 4-byte
 * little-endian body length followed by that many body bytes, returned together with the prefix.
 * Each parameterized case writes bytes into the peer end of a socket pair, then either closes the
 * peer or makes the agent end non-blocking. It then checks either the frame, which is nullopt for
 * a clean end between frames, or the error's kind, declared length, errno and text. A final test
 * reads consecutive frames from one stream, showing that each call consumes exactly one frame.
 */
#include "kivo/xpc/frame_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "kivo/testing/socket_pair.hpp"

namespace kivo::xpc {
namespace {

using Kind = FrameReadError::Kind;

// Kept tiny so a case can reach the limit and pass it with a handful of bytes: a prefix of
// {3,0,0,0} is the largest accepted, {4,0,0,0} is refused.
constexpr std::uint32_t kMaxBody = 3;

// Loops because one write may take fewer bytes than asked. The fatal assertion only returns from
// this helper, so a failed write is reported but the calling test goes on.
void write_all(int fd, const protocol::Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

struct FrameReadCase {
  const char* name = "";
  protocol::Bytes sent = {};
  // The peer then closes its end; otherwise it stays silent and the reader,
  // which does not block, fails to read what is missing.
  bool peer_closes = true;
  std::optional<protocol::Bytes> frame = {};  // what comes, when it succeeds
  std::optional<Kind> error = {};             // else how it fails
  // The body length the prefix declared; it stays 0 when the reader failed before all four prefix
  // bytes arrived or when the prefix itself declared 0.
  std::uint32_t declared = 0;
  // The errno behind a failed read, 0 when the stream simply ended or the length was refused.
  int os_error = 0;
  std::string text = {};
};

class FrameReadTest : public ::testing::TestWithParam<FrameReadCase> {};

TEST_P(FrameReadTest, GivesOneWholeFrameOrSaysWhyNot) {
  const FrameReadCase& c = GetParam();
  kivo::testing::SocketPair pair;
  // Everything is written before the reader starts, so the reader finds all the bytes already
  // buffered.
  write_all(pair.peer.get(), c.sent);
  if (c.peer_closes) {
    // Dropping the peer makes the agent see end of stream right after the written bytes.
    pair.peer.reset();
  } else {
    // Without this, a read of bytes that never come would block forever; non-blocking turns it
    // into an EAGAIN error the case can check.
    ASSERT_EQ(::fcntl(pair.agent.get(), F_SETFL, O_NONBLOCK), 0);
  }

  auto read = read_frame(pair.agent.get(), kMaxBody);
  if (!c.error) {
    ASSERT_TRUE(read) << read.error().text();
    // For ClosedBetweenFrames the expected frame is nullopt: an end of stream before any prefix
    // byte is a clean end, not an error.
    EXPECT_EQ(*read, c.frame);
    return;
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, *c.error);
  EXPECT_EQ(read.error().declared, c.declared);
  EXPECT_EQ(read.error().os_error, c.os_error);
  EXPECT_EQ(read.error().text(), c.text);
}

// The expected text of both unreadable cases: the reader's error text must equal the display of a
// plain EAGAIN I/O error.
const std::string kWouldBlock = KivoError::io_errno(EAGAIN).display();

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameReadTest,
    ::testing::Values(FrameReadCase{.name = "WholeFrame",
                                    .sent = {2, 0, 0, 0, 0xAA, 0xBB},
                                    .frame = protocol::Bytes{2, 0, 0, 0, 0xAA, 0xBB}},
                      FrameReadCase{.name = "LargestBody",
                                    .sent = {3, 0, 0, 0, 1, 2, 3, 9},
                                    .frame = protocol::Bytes{3, 0, 0, 0, 1, 2, 3}},
                      FrameReadCase{
                          .name = "ClosedBetweenFrames", .sent = {}, .frame = std::nullopt},
                      FrameReadCase{.name = "ZeroLength",
                                    .sent = {0, 0, 0, 0, 1},
                                    .error = Kind::kLengthRejected,
                                    .text = "packet too short"},
                      FrameReadCase{.name = "AboveMaximum",
                                    .sent = {4, 0, 0, 0, 1, 2, 3, 4},
                                    .error = Kind::kLengthRejected,
                                    .declared = 4,
                                    .text = "payload too large: 4 bytes"},
                      FrameReadCase{.name = "LengthNearTheTopOfItsRange",
                                    .sent = {0xFF, 0xFF, 0xFF, 0xFF},
                                    .error = Kind::kLengthRejected,
                                    .declared = 0xFFFFFFFF,
                                    .text = "payload too large: 4294967295 bytes"},
                      FrameReadCase{.name = "ClosedInsideLength",
                                    .sent = {2, 0},
                                    .error = Kind::kCutShort,
                                    .text = "the stream ended inside a frame"},
                      FrameReadCase{.name = "ClosedInsideBody",
                                    .sent = {2, 0, 0, 0, 0xAA},
                                    .error = Kind::kCutShort,
                                    .declared = 2,
                                    .text = "the stream ended inside a frame"},
                      FrameReadCase{.name = "LengthUnreadable",
                                    .sent = {},
                                    .peer_closes = false,
                                    .error = Kind::kLengthUnreadable,
                                    .os_error = EAGAIN,
                                    .text = kWouldBlock},
                      FrameReadCase{.name = "BodyUnreadable",
                                    .sent = {2, 0, 0, 0},
                                    .peer_closes = false,
                                    .error = Kind::kBodyUnreadable,
                                    .declared = 2,
                                    .os_error = EAGAIN,
                                    .text = kWouldBlock}),
    [](const ::testing::TestParamInfo<FrameReadCase>& param_info) {
      // Each case is named after its name field, so a failure reports e.g.
      // FrameReadTest.GivesOneWholeFrameOrSaysWhyNot/Streams/ClosedInsideBody.
      return std::string(param_info.param.name);
    });

// Two frames with bodies of 1 and 2 bytes arrive in one write; if the first call took more than
// its 5 bytes, the second frame would come out wrong.
TEST(FrameReaderTest, ReadsFramesBackToBackThenTheCleanEnd) {
  kivo::testing::SocketPair pair;
  write_all(pair.peer.get(), {1, 0, 0, 0, 0x11, 2, 0, 0, 0, 0x21, 0x22});
  pair.peer.reset();
  EXPECT_EQ(*read_frame(pair.agent.get(), kMaxBody), (protocol::Bytes{1, 0, 0, 0, 0x11}));
  EXPECT_EQ(*read_frame(pair.agent.get(), kMaxBody), (protocol::Bytes{2, 0, 0, 0, 0x21, 0x22}));
  // The third call finds the stream closed exactly at a frame boundary, so it succeeds with
  // nullopt.
  EXPECT_EQ(*read_frame(pair.agent.get(), kMaxBody), std::nullopt);
}

}  // namespace
}  // namespace kivo::xpc
