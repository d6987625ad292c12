// FileTransferError: the error of the file library, seven kinds with fixed
// display texts. FileResult<T> is a value or this error.
//
// Callers that answer the service turn it into a KivoError with
// to_kivo_error(): RouteNotAuthorized becomes PermissionDenied
// "file.authorized_route_lease", Io and Json keep their kind, everything else
// becomes InvalidMessage carrying this error's display text.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/core/error.hpp"
#include "kivo/core/result.hpp"
#include "kivo/protocol/protocol_error.hpp"

namespace kivo::files {

class FileTransferError {
 public:
  // The comment is the display text.
  enum class Kind : std::uint8_t {
    kInvalidMessage,      // "invalid file transfer message: {text}"
    kTaskNotFound,        // "file transfer task not found: {text}"
    kRouteNotAuthorized,  // "file transfer route is not authorized"
    kQuotaExceeded,       // "file transfer quota exceeded"
    kProtocol,            // "file transfer protocol error: {text}"
    kIo,                  // "io error: {operating-system error}"
    kJson,                // "json error: {reader text}"
  };

  static FileTransferError invalid_message(std::string text);
  static FileTransferError task_not_found(std::string text);
  static FileTransferError route_not_authorized();
  static FileTransferError quota_exceeded();
  static FileTransferError protocol(std::string text);
  // A binary format error, carried by its display text.
  static FileTransferError from_protocol(const protocol::ProtocolError& error);
  // An operating-system error number ("No such file or directory (os error 2)").
  static FileTransferError io_errno(int error_number);
  // A KivoError from a shared helper: Io and Json keep their kind, anything
  // else becomes InvalidMessage with its display text.
  static FileTransferError from_kivo(const KivoError& error);

  Kind kind() const { return kind_; }
  // The carried text: the message, task id, protocol text, the system's or
  // the JSON reader's text; empty for the two kinds without one.
  const std::string& text() const { return text_; }
  // For Io from the system: the errno.
  std::optional<int> os_error() const { return os_error_; }

  std::string display() const;
  KivoError to_kivo_error() const;

  friend bool operator==(const FileTransferError&, const FileTransferError&) = default;

 private:
  FileTransferError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<int> os_error_;
  IoKind io_kind_ = IoKind::kOther;
};

template <class T>
using FileResult = kivo::Expected<T, FileTransferError>;

// Shorthands for the most common failures.
inline Unexpected<FileTransferError> invalid(std::string text) {
  return fail(FileTransferError::invalid_message(std::move(text)));
}
inline Unexpected<FileTransferError> io_failure(int error_number) {
  return fail(FileTransferError::io_errno(error_number));
}
// The failure of a caller that answers the service, for `error`.
inline Unexpected<KivoError> fail_as_kivo(const FileTransferError& error) {
  return fail(error.to_kivo_error());
}

}  // namespace kivo::files

template <>
struct fmt::formatter<kivo::files::FileTransferError> : fmt::formatter<std::string_view> {
  auto format(const kivo::files::FileTransferError& error, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
