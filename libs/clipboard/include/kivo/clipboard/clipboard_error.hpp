// ClipboardError: the error of the clipboard engine. Five kinds with fixed
// display texts; the agent turns them into KivoError for its replies
// (to_kivo_error) and counts only kUnavailable as a failure of the
// clipboard capability.
#pragma once

#include <cstdint>
#include <string>

#include "kivo/core/error.hpp"
#include "kivo/core/result.hpp"
#include "kivo/protocol/protocol_error.hpp"

namespace kivo::clipboard {

class ClipboardError {
 public:
  enum class Kind : std::uint8_t {
    kRouteNotAuthorized,  // "clipboard route is not authorized"
    kInvalidData,         // "invalid clipboard data: {text}"
    kProtocol,            // "clipboard protocol error: {ProtocolError text}"
    kSystem,              // "system clipboard error: {text}"
    kUnavailable,         // "clipboard unavailable: {text}"
  };

  static ClipboardError route_not_authorized();
  static ClipboardError invalid_data(std::string text);
  static ClipboardError protocol(const protocol::ProtocolError& error);
  static ClipboardError system(std::string text);
  static ClipboardError unavailable(std::string text);

  Kind kind() const { return kind_; }
  // The carried text; empty for kRouteNotAuthorized.
  const std::string& detail() const { return detail_; }
  std::string display() const;

  // For replies: RouteNotAuthorized is PermissionDenied
  // "clipboard.authorized_route_lease", Unavailable is Unsupported
  // "clipboard", the others InvalidMessage with this error's display text.
  KivoError to_kivo_error() const;

  friend bool operator==(const ClipboardError&, const ClipboardError&) = default;

 private:
  ClipboardError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

template <class T>
using ClipboardResult = Expected<T, ClipboardError>;

}  // namespace kivo::clipboard
