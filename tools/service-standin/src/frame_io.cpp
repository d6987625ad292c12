/*
 * Sends a byte span in full with non-blocking sends, waiting in poll for room in the socket until
 * the time-out, and fails on the first other error.
 */
#include "frame_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kivo::standin::detail {

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes,
                       std::chrono::milliseconds timeout) {
  // One deadline covers every partial send of the span.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(KivoError::io_errno(errno));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Only a full socket counts against the time-out; other errors fail at once.
    if (left.count() <= 0) {
      return fail(KivoError::io(IoKind::kTimedOut, "the agent did not read the socket in time"));
    }
    pollfd entry{fd, POLLOUT, 0};
    // Truncation is rounded up by one millisecond, and a single wait is capped at a minute.
    const int wait = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
    if (::poll(&entry, 1, wait) < 0 && errno != EINTR) return fail(KivoError::io_errno(errno));
  }
  return ok();
}

}  // namespace kivo::standin::detail
