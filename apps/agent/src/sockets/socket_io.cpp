#include "sockets/socket_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "kivo/core/log.hpp"
#include "kivo/xpc/frame_reader.hpp"

namespace kivo::agent {
namespace {

constexpr int kLowestDuplicate = 3;

}  // namespace

Result<UniqueFd> duplicate_socket_fd(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestDuplicate);
  if (copy < 0) return fail(KivoError::io_errno(errno));
  return UniqueFd(copy);
}

Result<void> set_send_timeout(int fd) {
  timeval timeout{};
  timeout.tv_sec = 0;
  timeout.tv_usec = static_cast<suseconds_t>(kSendTimeout.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    return fail(KivoError::io_errno(errno));
  }
  return ok();
}

Result<void> write_frame_bytes(int fd, std::span<const std::uint8_t> bytes,
                               std::string_view zero_write_text,
                               const std::function<bool(std::size_t written)>& keep_going,
                               std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    if (!keep_going(written)) return ok();
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail(KivoError::invalid_message(std::string(zero_write_text)));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) {
      // sleep_for resumes after a signal on its own.
      std::this_thread::sleep_for(kWriteBackoff);
    } else if (errno != EINTR) {
      return fail(KivoError::io_errno(errno));
    }
  }
  return ok();
}

std::optional<protocol::Bytes> read_framed_packet(int fd, std::uint32_t max_body,
                                                  std::string_view channel) {
  auto frame = xpc::read_frame(fd, max_body);
  if (frame) return std::move(*frame);
  const xpc::FrameReadError& error = frame.error();
  switch (error.kind) {
    case xpc::FrameReadError::Kind::kLengthUnreadable:
      KIVO_WARN("kivo_agent", "failed to read frame length",
                kivo::log::field("error", KivoError::io_errno(error.os_error)),
                kivo::log::field("channel", channel));
      break;
    case xpc::FrameReadError::Kind::kLengthRejected:
      KIVO_WARN("kivo_agent", "rejected invalid framed packet length",
                kivo::log::field("declared", error.declared), kivo::log::field("max", max_body),
                kivo::log::field("channel", channel));
      break;
    case xpc::FrameReadError::Kind::kBodyUnreadable:
      KIVO_WARN("kivo_agent", "failed to read frame payload",
                kivo::log::field("error", KivoError::io_errno(error.os_error)),
                kivo::log::field("channel", channel));
      break;
    case xpc::FrameReadError::Kind::kCutShort:
      // A peer that goes away ends the stream, wherever it was.
      break;
  }
  return std::nullopt;
}

void shutdown_agent_socket(int fd, std::string_view channel) {
  if (::shutdown(fd, SHUT_RDWR) != 0) {
    KIVO_DEBUG("kivo_agent", "failed to shutdown agent socket fd",
               kivo::log::field("error", KivoError::io_errno(errno)),
               kivo::log::field("channel", channel));
  }
}

}  // namespace kivo::agent
