/*
 * Tests read_framed_packet, which reads one frame as a four-byte little-endian length followed by
 * that many body bytes and returns the whole frame with its length prefix. A declared length of
 * zero, or one above the given maximum, is refused with one WARN line carrying the declared
 * length, the maximum and the channel name. A stream that closes at any point, even partway
 * through a frame, ends with an empty result and logs nothing. A failed read logs the OS error
 * instead. A last test checks that duplicate_socket_fd never returns a standard stream descriptor.
 */
#include "sockets/socket_io.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kivo/core/log.hpp"
#include "socket_test_support.hpp"

namespace kivo::agent {
namespace {

struct FramedReadCase {
  const char* name;
  protocol::Bytes sent;  // then the peer closes
  // The frame exactly as it was sent, length prefix included, or empty when the stream ends.
  std::optional<protocol::Bytes> expected;
  // The WARN line, if any, and its "declared" field.
  std::optional<std::string> warning;
  std::optional<std::string> declared;
};

class FramedReadTest : public ::testing::TestWithParam<FramedReadCase> {};

TEST_P(FramedReadTest, ReturnsOneWholeFrameOrEndsTheStream) {
  const FramedReadCase& c = GetParam();
  testing::SocketPair pair;
  // The bytes are written and then the peer is closed, so the reader sees end of stream after them
  // and never waits for more.
  testing::write_all(pair.peer.get(), c.sent);
  pair.peer.reset();

  // The capture is in place before the read so that any line the read logs is collected.
  kivo::log::ScopedCapture capture;
  EXPECT_EQ(read_framed_packet(pair.agent.get(), protocol::kMaxBulkBodyLength, kBulkChannel),
            c.expected);

  const auto events = capture.events();
  // No warning is expected, so the read must log nothing at all: a stream that ends cleanly or
  // partway through a frame is silent.
  if (!c.warning) {
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, kivo::log::Level::kWarn);
  EXPECT_EQ(events[0].message, *c.warning);
  EXPECT_EQ(events[0].field("declared"), c.declared);
  // The maximum passed in, kMaxBulkBodyLength, appears in the line as decimal text.
  EXPECT_EQ(events[0].field("max"), "33554432");
  EXPECT_EQ(events[0].field("channel"), "bulk");
}

// AboveMaximum declares 0x02000001, one more than the maximum, from the little-endian bytes {1, 0,
// 0, 2}. ClosedInsideLength sends two of the four length bytes, and ClosedInsideBody declares five
// body bytes but sends one.
INSTANTIATE_TEST_SUITE_P(
    Streams, FramedReadTest,
    ::testing::Values(
        FramedReadCase{"WholeFrame",
                       {2, 0, 0, 0, 0xAA, 0xBB},
                       protocol::Bytes{2, 0, 0, 0, 0xAA, 0xBB},
                       std::nullopt,
                       std::nullopt},
        FramedReadCase{
            "ZeroLength", {0, 0, 0, 0}, std::nullopt, "rejected invalid framed packet length", "0"},
        FramedReadCase{"AboveMaximum",
                       {1, 0, 0, 2},
                       std::nullopt,
                       "rejected invalid framed packet length",
                       "33554433"},
        FramedReadCase{"ClosedBetweenFrames", {}, std::nullopt, std::nullopt, std::nullopt},
        FramedReadCase{"ClosedInsideLength", {5, 0}, std::nullopt, std::nullopt, std::nullopt},
        FramedReadCase{
            "ClosedInsideBody", {5, 0, 0, 0, 0x11}, std::nullopt, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<FramedReadCase>& param_info) {
      // Each case's name becomes the test's suffix, so names must be unique and valid in an
      // identifier.
      return std::string(param_info.param.name);
    });

// A peer that stays silent: the reader, which does not block here, fails to
// read what is missing, as a read of a broken socket would.
struct FailedReadCase {
  const char* name;
  protocol::Bytes sent;
  std::string warning;
};

class FailedReadTest : public ::testing::TestWithParam<FailedReadCase> {};

TEST_P(FailedReadTest, IsLoggedWithTheOsErrorAndEndsTheStream) {
  const FailedReadCase& c = GetParam();
  testing::SocketPair pair;
  testing::write_all(pair.peer.get(), c.sent);
  // Unlike the framed cases, the peer stays open, so a blocking read would hang; with O_NONBLOCK
  // the read fails at once with EAGAIN.
  ASSERT_EQ(::fcntl(pair.agent.get(), F_SETFL, O_NONBLOCK), 0);

  kivo::log::ScopedCapture capture;
  EXPECT_EQ(read_framed_packet(pair.agent.get(), protocol::kMaxBulkBodyLength, kBulkChannel),
            std::nullopt);

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, kivo::log::Level::kWarn);
  EXPECT_EQ(events[0].message, c.warning);
  // The error field is the displayed form of the errno error, so it depends on the same formatting
  // KivoError::io_errno uses.
  EXPECT_EQ(events[0].field("error"), KivoError::io_errno(EAGAIN).display());
  EXPECT_EQ(events[0].field("channel"), "bulk");
}

// Length sends nothing, so reading the prefix fails. Payload declares five body bytes and sends
// one, so reading the body fails, and a different message is logged.
INSTANTIATE_TEST_SUITE_P(
    Reads, FailedReadTest,
    ::testing::Values(FailedReadCase{"Length", {}, "failed to read frame length"},
                      FailedReadCase{
                          "Payload", {5, 0, 0, 0, 0x11}, "failed to read frame payload"}),
    [](const ::testing::TestParamInfo<FailedReadCase>& param_info) {
      return std::string(param_info.param.name);
    });

// Descriptors 0, 1 and 2 are the standard streams; a duplicate numbered 3 or above cannot take one
// of their places.
TEST(SocketIoTest, DuplicatesNeverLandOnStandardStreams) {
  testing::SocketPair pair;
  auto copy = duplicate_socket_fd(pair.agent.get());
  ASSERT_TRUE(copy);
  EXPECT_GE(copy->get(), 3);
}

}  // namespace
}  // namespace kivo::agent
