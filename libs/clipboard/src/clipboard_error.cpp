/*
 * Builds the clipboard error kinds, each with an optional detail, and turns them into a message or
 * a KivoError. display prefixes the detail according to the kind. to_kivo_error maps an
 * unauthorised route to permission denied on the lease and an unavailable pasteboard to
 * unsupported; every other kind becomes invalid_message carrying display's text.
 */
#include "kivo/clipboard/clipboard_error.hpp"

namespace kivo::clipboard {

// The route error carries no detail; display prints a fixed text for it.
ClipboardError ClipboardError::route_not_authorized() {
  return {Kind::kRouteNotAuthorized, {}};
}
ClipboardError ClipboardError::invalid_data(std::string text) {
  return {Kind::kInvalidData, std::move(text)};
}
ClipboardError ClipboardError::protocol(const protocol::ProtocolError& error) {
  return {Kind::kProtocol, error.display()};
}
ClipboardError ClipboardError::system(std::string text) {
  return {Kind::kSystem, std::move(text)};
}
ClipboardError ClipboardError::unavailable(std::string text) {
  return {Kind::kUnavailable, std::move(text)};
}

std::string ClipboardError::display() const {
  switch (kind_) {
    case Kind::kRouteNotAuthorized:
      return "clipboard route is not authorized";
    case Kind::kInvalidData:
      return "invalid clipboard data: " + detail_;
    case Kind::kProtocol:
      return "clipboard protocol error: " + detail_;
    case Kind::kSystem:
      return "system clipboard error: " + detail_;
    case Kind::kUnavailable:
      return "clipboard unavailable: " + detail_;
  }
  // Reached only for a kind value outside the listed enumerators.
  return "invalid clipboard error";
}

KivoError ClipboardError::to_kivo_error() const {
  switch (kind_) {
    case Kind::kRouteNotAuthorized:
      return KivoError::permission_denied("clipboard.authorized_route_lease");
    case Kind::kUnavailable:
      return KivoError::unsupported("clipboard");
    case Kind::kInvalidData:
    case Kind::kProtocol:
    case Kind::kSystem:
      break;
  }
  return KivoError::invalid_message(display());
}

}  // namespace kivo::clipboard
