// FileControlType: the 22 kinds of JSON control documents exchanged with the
// peer, named by their exact, case-sensitive "type" strings. The numbers are
// the kinds' fixed order; FILE_CHUNK_ACK travels only as a 0x12 FileAck
// frame, never as a control document.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::files {

class FileControlType {
 public:
  enum Kind : std::uint8_t {
    kFileTransferRequest = 0,
    kFileTransferAck = 1,
    kFileTransferCompleted = 2,
    kFileTransferProgress = 3,
    kFileTransferStatusUpdate = 4,
    kFileTransferControl = 5,
    kFileTransferCancel = 6,
    kFileChunkAck = 7,
    kFileOperation = 8,
    kFileOperationServer = 9,
    kFileOperationResponse = 10,
    kFileConflictQuery = 11,
    kFileConflictResponse = 12,
    kFileClipboardOffer = 13,
    kFileClipboardPasteArm = 14,
    kFileClipboardPasteRequest = 15,
    kFileClipboardConsumed = 16,
    kFileClipboardLocalAvailable = 17,
    kFileListRequest = 18,
    kFileListResponse = 19,
    kFileListRequestServer = 20,
    kFileListResponseFromServer = 21,
  };
  static constexpr std::size_t kCount = 22;

  // The kind of an exact wire name ("FILE_CHUNK_ACK"); nothing for any other
  // text, other spellings ("file_chunk_ack") included.
  static std::optional<FileControlType> from_wire(std::string_view name);

  constexpr FileControlType(Kind kind) : kind_(kind) {}  // NOLINT: a kind is a type
  constexpr Kind kind() const { return kind_; }
  std::string_view wire_name() const;

  friend constexpr bool operator==(FileControlType, FileControlType) = default;

 private:
  Kind kind_;
};

// The type of the agent's own operation results; not a control kind.
inline constexpr std::string_view kFileOperationResultType = "FILE_OPERATION_RESULT";

}  // namespace kivo::files
