// Telling control documents apart: which kind a control document from the
// peer is, and the check of a 0x12 FileAck frame's payload.
#pragma once

#include <cstdint>
#include <span>

#include "kivo/core/json_value.hpp"
#include "kivo/files/control_type.hpp"
#include "kivo/files/file_transfer_error.hpp"
#include "kivo/files/transfer_documents.hpp"

namespace kivo::files {

// The kind of a control document that came as a 0x05 Control. Refusals
// (InvalidMessage): "FILE control missing type" (not an object, or no text
// "type"), "unknown FILE control type", and "FILE_CHUNK_ACK must be sent on
// 0x12 FileAck, not 0x05 Control".
FileResult<FileControlType> classify_control_document(const json::Value& document);

// Reads the payload of a 0x12 FileAck frame: a JSON document whose "type"
// is "FILE_CHUNK_ACK" (else InvalidMessage "0x12 payload must be
// FILE_CHUNK_ACK", checked before its fields), then its fields (Json errors).
FileResult<FileChunkAck> read_file_ack_payload(std::span<const std::uint8_t> payload);

}  // namespace kivo::files
