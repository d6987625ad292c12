/*
 * Checks how each file-transfer error kind displays and how it maps to the agent-wide error.
 * Message, task, quota and protocol errors are wrapped as invalid messages. The route error
 * becomes a permission denial naming file.authorized_route_lease. I/O and JSON errors pass through
 * with their text unchanged.
 */
#include "kivo/files/file_transfer_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kivo::files {
namespace {

TEST(FileTransferErrorTest, DisplaysAndMapsToTheAgentError) {
  struct Case {
    FileTransferError error;
    const char* display;
    const char* agent_display;
  };
  const Case cases[] = {
      {FileTransferError::invalid_message("unsafe file name"),
       "invalid file transfer message: unsafe file name",
       "invalid message: invalid file transfer message: unsafe file name"},
      {FileTransferError::task_not_found("recv_1"), "file transfer task not found: recv_1",
       "invalid message: file transfer task not found: recv_1"},
      {FileTransferError::route_not_authorized(), "file transfer route is not authorized",
       "permission denied: file.authorized_route_lease"},
      {FileTransferError::quota_exceeded(), "file transfer quota exceeded",
       "invalid message: file transfer quota exceeded"},
      {FileTransferError::from_protocol(protocol::ProtocolError::packet_too_short()),
       "file transfer protocol error: packet too short",
       "invalid message: file transfer protocol error: packet too short"},
      {FileTransferError::io_errno(ENOENT), "io error: No such file or directory (os error 2)",
       "io error: No such file or directory (os error 2)"},
      {FileTransferError::from_kivo(KivoError::json("missing field `taskId`")),
       "json error: missing field `taskId`", "json error: missing field `taskId`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Each case is checked twice, first by its own display and then by the display after
    // conversion.
    EXPECT_EQ(c.error.to_kivo_error().display(), c.agent_display);
  }
  // The mapping keeps the errno itself, not only its text, so callers can still test the OS error
  // code.
  EXPECT_EQ(FileTransferError::io_errno(EACCES).to_kivo_error().os_error(), EACCES);
}

}  // namespace
}  // namespace kivo::files
