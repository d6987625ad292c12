/*
 * Builds FileTransferError values of each kind and converts them to and from KivoError and display
 * text. Io errors keep the OS error number and io kind so that to_kivo_error can rebuild a
 * matching KivoError. Kinds without their own KivoError mapping become an invalid message that
 * carries the display text.
 */
#include "kivo/files/file_transfer_error.hpp"

namespace kivo::files {

FileTransferError FileTransferError::invalid_message(std::string text) {
  return {Kind::kInvalidMessage, std::move(text)};
}
FileTransferError FileTransferError::task_not_found(std::string text) {
  return {Kind::kTaskNotFound, std::move(text)};
}
FileTransferError FileTransferError::route_not_authorized() {
  return {Kind::kRouteNotAuthorized, {}};
}
FileTransferError FileTransferError::quota_exceeded() {
  return {Kind::kQuotaExceeded, {}};
}
FileTransferError FileTransferError::protocol(std::string text) {
  return {Kind::kProtocol, std::move(text)};
}
FileTransferError FileTransferError::from_protocol(const protocol::ProtocolError& error) {
  return protocol(error.display());
}

// KivoError supplies the text and io kind for the errno, so both directions describe the error the
// same way.
FileTransferError FileTransferError::io_errno(int error_number) {
  KivoError system = KivoError::io_errno(error_number);
  FileTransferError error{Kind::kIo, system.text()};
  error.os_error_ = error_number;
  error.io_kind_ = system.io_kind();
  return error;
}

FileTransferError FileTransferError::from_kivo(const KivoError& error) {
  switch (error.kind()) {
    case KivoError::Kind::kIo: {
      FileTransferError out{Kind::kIo, error.text()};
      out.os_error_ = error.os_error();
      out.io_kind_ = error.io_kind();
      return out;
    }
    case KivoError::Kind::kJson:
      return {Kind::kJson, error.text()};
    // Any other KivoError kind becomes an invalid message holding its full display text.
    default:
      return invalid_message(error.display());
  }
}

std::string FileTransferError::display() const {
  switch (kind_) {
    case Kind::kInvalidMessage:
      return fmt::format("invalid file transfer message: {}", text_);
    case Kind::kTaskNotFound:
      return fmt::format("file transfer task not found: {}", text_);
    case Kind::kRouteNotAuthorized:
      return "file transfer route is not authorized";
    case Kind::kQuotaExceeded:
      return "file transfer quota exceeded";
    case Kind::kProtocol:
      return fmt::format("file transfer protocol error: {}", text_);
    case Kind::kIo:
      return fmt::format("io error: {}", text_);
    case Kind::kJson:
      return fmt::format("json error: {}", text_);
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return "invalid file transfer error";
}

KivoError FileTransferError::to_kivo_error() const {
  switch (kind_) {
    case Kind::kRouteNotAuthorized:
      return KivoError::permission_denied("file.authorized_route_lease");
    case Kind::kIo:
      // The errno is preferred; without one, the stored io kind and text are used.
      if (os_error_) return KivoError::io_errno(*os_error_);
      return KivoError::io(io_kind_, text_);
    case Kind::kJson:
      return KivoError::json(text_);
    default:
      // Wraps the display text, so task_not_found("t1") becomes an invalid message reading "file
      // transfer task not found: t1".
      return KivoError::invalid_message(display());
  }
}

}  // namespace kivo::files
