/*
 * Connection and Sender are handles that forward every call to a shared ConnectionCore, which
 * holds the socket, the threads and all state. connect() creates and connects a Unix stream
 * socket, then adopt() wraps it in a new core. A Sender shares the same core, so it can outlive
 * the Connection it came from.
 */
#include "kivo/xpc/connection.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>

#include "connection_core.hpp"
#include "unix_address.hpp"

namespace kivo::xpc {

std::string_view reason_text(ConnectionError error) {
  switch (error) {
    case ConnectionError::kInvalid:
      return "connection_invalid";
  }
  // Reached only for a value outside the enum's one member.
  return "unknown";
}

Result<void> Sender::send(Message message) const {
  // reply_to 0 marks a message that answers nothing.
  return core_->send(0, std::move(message));
}

Result<void> Sender::send_reply(std::uint64_t request_id, Message reply) const {
  return core_->send(request_id, std::move(reply));
}

Result<Connection> Connection::connect(const std::filesystem::path& path) {
  // Every failure of connect is reported as InvalidMessage carrying the OS error's text.
  const auto creation_failed = [](const KivoError& os_error) {
    return KivoError::invalid_message(
        fmt::format("failed to create privileged XPC connection: {}", os_error.text()));
  };
  auto address = detail::unix_address(path);
  if (!address) return fail(creation_failed(address.error()));
  // SOCK_CLOEXEC keeps the socket from leaking into processes started later.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(creation_failed(KivoError::io_errno(errno)));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) !=
      0) {
    return fail(creation_failed(KivoError::io_errno(errno)));
  }
  return adopt(std::move(socket));
}

Connection Connection::adopt(UniqueFd socket) {
  return Connection(std::make_shared<detail::ConnectionCore>(std::move(socket)));
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The connection being replaced is cancelled and its threads joined before this handle takes
    // the other's core.
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

Connection::~Connection() {
  release();
}

void Connection::release() {
  if (core_) core_->release();
  core_.reset();
}

void Connection::set_event_handler(EventHandler handler) {
  core_->set_event_handler(std::move(handler));
}

void Connection::resume(ReaderPriority reader) {
  core_->resume(core_, reader);
}

Result<void> Connection::send(Message message) {
  return core_->send(0, std::move(message));
}

Result<void> Connection::send_reply(std::uint64_t request_id, Message reply) {
  return core_->send(request_id, std::move(reply));
}

Result<Reply> Connection::send_with_reply(Message message) {
  return core_->send_with_reply(std::move(message));
}

bool Connection::flush(std::chrono::milliseconds timeout) {
  return core_->flush(timeout);
}

void Connection::cancel() {
  core_->cancel();
}

bool Connection::is_ended() const {
  return core_->is_ended();
}

}  // namespace kivo::xpc
