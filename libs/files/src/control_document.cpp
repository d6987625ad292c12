/*
 * Classifies FILE control documents by their type field, and reads the FILE_CHUNK_ACK payload that
 * travels on its own 0x12 packet instead of the control channel.
 */
#include "kivo/files/control_document.hpp"

#include <string_view>

#include "kivo/core/json_parse.hpp"

namespace kivo::files {

FileResult<FileControlType> classify_control_document(const json::Value& document) {
  // A document that is not an object is treated as having no type.
  const json::Value* type = document.is_object() ? document.find("type") : nullptr;
  if (type == nullptr || !type->is_string()) return invalid("FILE control missing type");
  std::optional<FileControlType> kind = FileControlType::from_wire(type->as_string());
  if (!kind) return invalid("unknown FILE control type");
  // Chunk acks are a known type but are refused here, so they are accepted only through
  // read_file_ack_payload.
  if (*kind == FileControlType::kFileChunkAck) {
    return invalid("FILE_CHUNK_ACK must be sent on 0x12 FileAck, not 0x05 Control");
  }
  return *kind;
}

FileResult<FileChunkAck> read_file_ack_payload(std::span<const std::uint8_t> payload) {
  // The bytes are viewed as text without copying; the view lives only as long as payload.
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  Result<json::Value> document = json::parse(text);
  if (!document) return fail(FileTransferError::from_kivo(document.error()));
  const json::Value* type = document->find("type");
  // The type must be exactly FILE_CHUNK_ACK before the whole document is decoded.
  if (type == nullptr || !type->is_string() || type->as_string() != "FILE_CHUNK_ACK") {
    return invalid("0x12 payload must be FILE_CHUNK_ACK");
  }
  return read_document<FileChunkAck>(*document);
}

}  // namespace kivo::files
