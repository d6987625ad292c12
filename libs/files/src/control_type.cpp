/*
 * Maps each FileControlType to the exact string used on the wire and back again.
 */
#include "kivo/files/control_type.hpp"

namespace kivo::files {
namespace {

// The order must match the Kind enumerators, because an array index is cast straight to Kind.
constexpr std::array<std::string_view, FileControlType::kCount> kWireNames{
    "FILE_TRANSFER_REQUEST",
    "FILE_TRANSFER_ACK",
    "FILE_TRANSFER_COMPLETED",
    "FILE_TRANSFER_PROGRESS",
    "FILE_TRANSFER_STATUS_UPDATE",
    "FILE_TRANSFER_CONTROL",
    "FILE_TRANSFER_CANCEL",
    "FILE_CHUNK_ACK",
    "FILE_OPERATION",
    "FILE_OPERATION_SERVER",
    "FILE_OPERATION_RESPONSE",
    "FILE_CONFLICT_QUERY",
    "FILE_CONFLICT_RESPONSE",
    "FILE_CLIPBOARD_OFFER",
    "FILE_CLIPBOARD_PASTE_ARM",
    "FILE_CLIPBOARD_PASTE_REQUEST",
    "FILE_CLIPBOARD_CONSUMED",
    "FILE_CLIPBOARD_LOCAL_AVAILABLE",
    "FILE_LIST_REQUEST",
    "FILE_LIST_RESPONSE",
    "FILE_LIST_REQUEST_SERVER",
    "FILE_LIST_RESPONSE_FROM_SERVER",
};

}  // namespace

// Linear scan with an exact, case-sensitive match. Any other name, including a lowercase one,
// gives nullopt.
std::optional<FileControlType> FileControlType::from_wire(std::string_view name) {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == name) return FileControlType(static_cast<Kind>(i));
  }
  return std::nullopt;
}

// kind_ indexes the table directly, so it must be below kCount.
std::string_view FileControlType::wire_name() const {
  return kWireNames[kind_];
}

}  // namespace kivo::files
