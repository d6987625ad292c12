/*
 * Moves whole messages, descriptors included, over a connected Unix stream socket. Sending puts
 * any descriptors in one SCM_RIGHTS control message on the first sendmsg and writes the remaining
 * bytes with send, either until done or until the socket is full, so a caller can resume at the
 * returned offset. Receiving reads the length prefix and then the body through recvmsg, wrapping
 * each descriptor that arrives in a UniqueFd, and rejects the message once its body is read if the
 * kernel truncated the control data.
 */
#include "socket_io.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kivo::xpc::detail {
namespace {

// Room for the most descriptors a message may carry. More than that arrive
// truncated (the kernel closes the excess) and the message is malformed.
constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(int) * kMaxDescriptors);

// The union gives the byte buffer the alignment of cmsghdr, which CMSG_FIRSTHDR and CMSG_DATA rely
// on.
union ControlBuffer {
  cmsghdr align;
  std::array<unsigned char, kControlSpace> bytes;
};

KivoError end_of_stream() {
  return KivoError::io(IoKind::kUnexpectedEof, "end of stream");
}

// Fills `out` completely. Every read goes through recvmsg, so descriptors are
// collected whichever bytes of the message they ride on.
Result<void> receive_exact(int fd, std::span<std::uint8_t> out, std::vector<UniqueFd>& fds,
                           bool& truncated) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A fresh, zeroed control buffer for each recvmsg, since descriptors may come with any read of
    // the message.
    ControlBuffer control{};
    iovec io{out.data() + done, out.size() - done};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control.bytes.data();
    header.msg_controllen = control.bytes.size();
    const ssize_t got = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(KivoError::io_errno(errno));
    }
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr;
         item = CMSG_NXTHDR(&header, item)) {
      if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
      // The payload length is cmsg_len minus the bare header length; a header length plus two ints
      // gives a count of 2.
      const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(item) + i * sizeof(int), sizeof(int));
        // Wrapped at once, so a descriptor is owned even if a later read or decode fails.
        fds.emplace_back(received);
      }
    }
    // A truncation is only noted here; reading goes on so the whole message is consumed and the
    // stream stays at a message boundary.
    if ((header.msg_flags & MSG_CTRUNC) != 0) truncated = true;
    // Descriptors that came with this last read were already collected into `fds` above.
    if (got == 0) return fail(end_of_stream());
    done += static_cast<std::size_t>(got);
  }
  return ok();
}

}  // namespace

Result<std::size_t> send_message_from(int fd, const EncodedMessage& message, std::size_t offset,
                                      SendMode mode) {
  const auto& bytes = message.bytes;
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal; kUntilFull adds
  // MSG_DONTWAIT so a full socket returns at once.
  const int flags = MSG_NOSIGNAL | (mode == SendMode::kUntilFull ? MSG_DONTWAIT : 0);
  const auto would_block = [](int error) { return error == EAGAIN || error == EWOULDBLOCK; };
  std::size_t done = offset;

  // Descriptors go only on a send that starts at offset 0; a resumed send after a partial write
  // skips straight to plain data.
  if (done == 0) {
    ControlBuffer control{};
    iovec io{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    if (!message.descriptors.empty()) {
      const std::size_t payload = sizeof(int) * message.descriptors.size();
      header.msg_control = control.bytes.data();
      // The control length covers only the descriptors actually sent, not the whole buffer.
      header.msg_controllen = CMSG_SPACE(payload);
      cmsghdr* item = CMSG_FIRSTHDR(&header);
      item->cmsg_level = SOL_SOCKET;
      item->cmsg_type = SCM_RIGHTS;
      item->cmsg_len = CMSG_LEN(payload);
      std::memcpy(CMSG_DATA(item), message.descriptors.data(), payload);
    }
    ssize_t sent = -1;
    do {
      sent = ::sendmsg(fd, &header, flags);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      // Nothing was sent, so `done` is still 0 and a later call resends from the start,
      // descriptors included.
      if (mode == SendMode::kUntilFull && would_block(errno)) return done;
      return fail(KivoError::io_errno(errno));
    }
    // The descriptors went with the first bytes; the rest is plain data.
    done = static_cast<std::size_t>(sent);
  }
  while (done < bytes.size()) {
    const ssize_t more = ::send(fd, bytes.data() + done, bytes.size() - done, flags);
    if (more < 0) {
      if (errno == EINTR) continue;
      // Returns the offset reached so the caller can finish this message later with `offset` set
      // to it.
      if (mode == SendMode::kUntilFull && would_block(errno)) return done;
      return fail(KivoError::io_errno(errno));
    }
    done += static_cast<std::size_t>(more);
  }
  return done;
}

Result<ReceivedMessage> receive_message(int fd) {
  std::vector<UniqueFd> fds;
  bool truncated = false;
  std::array<std::uint8_t, kLengthPrefixSize> prefix{};
  KIVO_TRY(receive_exact(fd, prefix, fds, truncated));
  auto length = decode_body_length(prefix);
  if (!length) return fail(std::move(length).error());

  std::vector<std::uint8_t> body(*length);
  KIVO_TRY(receive_exact(fd, body, fds, truncated));
  // Checked only after the whole body is read, so the next message starts at its own prefix.
  if (truncated) {
    return fail(KivoError::invalid_message(
        "malformed service link message: more descriptors than a message may carry"));
  }
  auto wire = decode_body(body, std::move(fds));
  if (!wire) return fail(std::move(wire).error());
  // The body length travels with the message; the connection's reader adds it to the held bytes it
  // counts against its limit while a reply is awaited.
  return ReceivedMessage{std::move(*wire), *length};
}

}  // namespace kivo::xpc::detail
