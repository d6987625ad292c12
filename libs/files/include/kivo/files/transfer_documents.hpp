// The JSON documents of a file transfer with the peer, and the progress
// record reported to the service.
//
// Writing uses the camelCase keys in the order declared below; an absent
// optional text is written as null unless its field says it is left out.
// Reading also takes each key's snake_case spelling (except where a field
// says "no alias"); a key given twice, in either spelling, is "duplicate
// field `taskId`", a missing required one "missing field `taskId`", unknown
// keys are skipped. The "type" member is read as any text: which type a
// document must have is for its handler to check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kivo/core/json_codec.hpp"
#include "kivo/files/file_transfer_error.hpp"
#include "kivo/protocol/string_enum.hpp"

namespace kivo::files {

// FILE_TRANSFER_REQUEST: the sender offers one file.
struct FileTransferRequest {
  std::string type = "FILE_TRANSFER_REQUEST";
  std::string task_id;  // the sender's
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string session_id;
  std::optional<std::string> request_from;
  std::optional<std::string> dest_directory;
  std::optional<std::string> relative_path;
  bool is_directory = false;
  std::optional<std::string> conflict_policy;
  std::optional<std::string> ui_mode;
  bool show_receiver_progress_dialog = false;       // no alias
  std::optional<std::string> file_icon_png_base64;  // no alias
  // The drop point; -1 means none and is left out on writing. Must be a
  // whole number in the signed 32-bit range when present (null is refused).
  std::int32_t drop_x = -1;
  std::int32_t drop_y = -1;
  friend bool operator==(const FileTransferRequest&, const FileTransferRequest&) = default;
};

// FILE_TRANSFER_ACK: the receiver accepts and names its task.
struct FileTransferAck {
  std::string type = "FILE_TRANSFER_ACK";
  std::string client_task_id;  // the sender's
  std::string server_task_id;  // the receiver's: the recvTaskId of every chunk
  std::string session_id;
  bool from_direct_mode = false;  // no alias
  friend bool operator==(const FileTransferAck&, const FileTransferAck&) = default;
};

// FILE_CHUNK_ACK: the receiver acknowledges one chunk; only ever on a 0x12
// FileAck frame. Written as compact JSON in exactly this key order.
struct FileChunkAck {
  std::string type = "FILE_CHUNK_ACK";
  std::string send_task_id;
  std::string recv_task_id;
  std::optional<std::string> client_task_id;
  std::optional<std::string> server_task_id;
  std::uint32_t chunk_index = 0;
  std::uint32_t bytes_received = 0;  // data bytes of that chunk
  std::string session_id;
  friend bool operator==(const FileChunkAck&, const FileChunkAck&) = default;
};

// FILE_TRANSFER_COMPLETED: the receiver's final outcome.
struct FileTransferCompleted {
  std::string type = "FILE_TRANSFER_COMPLETED";
  std::string task_id;  // the receiving side's
  std::optional<std::string> peer_task_id;
  std::string session_id;
  bool success = false;
  std::optional<std::string> reason;
  std::optional<std::string> file_path;
  friend bool operator==(const FileTransferCompleted&, const FileTransferCompleted&) = default;
};

// FILE_TRANSFER_CONTROL (pause, resume) or FILE_TRANSFER_CANCEL (cancel), as
// the agent writes it.
struct FileTransferControl {
  std::string type = "FILE_TRANSFER_CONTROL";
  std::string task_id;  // the other side's when known, else our own
  std::string local_task_id;
  std::string action;
  std::string session_id;
  friend bool operator==(const FileTransferControl&, const FileTransferControl&) = default;
};

// What a FILE_TRANSFER_CONTROL or FILE_TRANSFER_CANCEL from the peer asks.
struct TransferControlRequest {
  std::string task_id;  // never blank
  std::string action;
  std::optional<std::string> session_id;
};

// Reads a control from the peer. The task id is the first present of
// "taskId"/"task_id" and "localTaskId"/"local_task_id"; it must be a text
// that is not blank, else "FILE_TRANSFER_CONTROL missing taskId". The action
// is "action" when it is a text, else `default_action` ("pause" for a
// control, "cancel" for a cancel). A repeated key is a Json error.
FileResult<TransferControlRequest> read_transfer_control(const json::Value& document,
                                                         std::string_view default_action);

enum class TransferStatus : std::uint8_t {
  kPendingAck,
  kSending,
  kPaused,
  kReceiving,
  kCommitting,
  kCompleted,
  kFailed,
  kCancelled,
};

// The progress of one task as reported to the service; it has no "type".
struct TransferSnapshot {
  std::string task_id;                      // the agent's
  std::optional<std::string> peer_task_id;  // left out when absent
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint64_t bytes_transferred = 0;
  bool is_sending = false;
  std::string session_id;
  TransferStatus status = TransferStatus::kPendingAck;
  std::optional<std::string> file_path;  // left out when absent
  friend bool operator==(const TransferSnapshot&, const TransferSnapshot&) = default;
};

// Reads a document as T; reader errors become FileTransferError::Json.
template <class T>
FileResult<T> read_document(const json::Value& document) {
  Result<T> value = json::decode<T>(document);
  if (!value) return fail(FileTransferError::from_kivo(value.error()));
  return std::move(*value);
}

template <class T>
FileResult<T> read_document_text(std::string_view text) {
  Result<T> value = json::decode_document<T>(text);
  if (!value) return fail(FileTransferError::from_kivo(value.error()));
  return std::move(*value);
}

}  // namespace kivo::files

template <>
struct kivo::protocol::StringEnum<kivo::files::TransferStatus> {
  static constexpr std::array<std::string_view, 8> names{"pending_ack", "sending",    "paused",
                                                         "receiving",   "committing", "completed",
                                                         "failed",      "cancelled"};
};

namespace kivo::json {

template <>
struct Record<files::FileTransferRequest> {
  using T = files::FileTransferRequest;
  static constexpr std::string_view name = "FileTransferRequest";
  static constexpr auto fields = std::make_tuple(
      field("type", &T::type), field("taskId", &T::task_id).alias("task_id"),
      field("fileName", &T::file_name).alias("file_name"),
      field("fileSize", &T::file_size).alias("file_size"),
      field("sessionId", &T::session_id).alias("session_id"),
      field("requestFrom", &T::request_from).alias("request_from").omit(Omit::kNever),
      field("destDirectory", &T::dest_directory).alias("dest_directory").omit(Omit::kNever),
      field("relativePath", &T::relative_path).alias("relative_path").omit(Omit::kNever),
      field("isDirectory", &T::is_directory).alias("is_directory").or_default(),
      field("conflictPolicy", &T::conflict_policy).alias("conflict_policy").omit(Omit::kNever),
      field("uiMode", &T::ui_mode).alias("ui_mode").omit(Omit::kNever),
      field("showReceiverProgressDialog", &T::show_receiver_progress_dialog).or_default(),
      field("fileIconPngBase64", &T::file_icon_png_base64).omit(Omit::kNever),
      field("dropX", &T::drop_x).alias("drop_x").or_default(),
      field("dropY", &T::drop_y).alias("drop_y").or_default());
};

// Reads through the record; writes it with the drop point left out when it
// is -1, which the record's omission rules cannot say.
template <>
struct Codec<files::FileTransferRequest> {
  static Result<files::FileTransferRequest> decode(const Value& v) {
    files::FileTransferRequest out;
    Result<void> status = decode_fields(v, out);
    if (!status) return fail(std::move(status).error());
    return out;
  }
  static void encode(Writer& w, const files::FileTransferRequest& request);
};

template <>
struct Record<files::FileTransferAck> {
  using T = files::FileTransferAck;
  static constexpr std::string_view name = "FileTransferAck";
  static constexpr auto fields = std::make_tuple(
      field("type", &T::type), field("clientTaskId", &T::client_task_id).alias("client_task_id"),
      field("serverTaskId", &T::server_task_id).alias("server_task_id"),
      field("sessionId", &T::session_id).alias("session_id"),
      field("fromDirectMode", &T::from_direct_mode).or_default());
};

template <>
struct Record<files::FileChunkAck> {
  using T = files::FileChunkAck;
  static constexpr std::string_view name = "FileChunkAck";
  static constexpr auto fields = std::make_tuple(
      field("type", &T::type), field("sendTaskId", &T::send_task_id).alias("send_task_id"),
      field("recvTaskId", &T::recv_task_id).alias("recv_task_id"),
      field("clientTaskId", &T::client_task_id).alias("client_task_id").omit(Omit::kNever),
      field("serverTaskId", &T::server_task_id).alias("server_task_id").omit(Omit::kNever),
      field("chunkIndex", &T::chunk_index).alias("chunk_index"),
      field("bytesReceived", &T::bytes_received).alias("bytes_received"),
      field("sessionId", &T::session_id).alias("session_id"));
};

template <>
struct Record<files::FileTransferCompleted> {
  using T = files::FileTransferCompleted;
  static constexpr std::string_view name = "FileTransferCompleted";
  static constexpr auto fields = std::make_tuple(
      field("type", &T::type), field("taskId", &T::task_id).alias("task_id"),
      field("peerTaskId", &T::peer_task_id).alias("peer_task_id").omit(Omit::kNever),
      field("sessionId", &T::session_id).alias("session_id"), field("success", &T::success),
      field("reason", &T::reason).omit(Omit::kNever),
      field("filePath", &T::file_path).alias("file_path").omit(Omit::kNever));
};

template <>
struct Record<files::FileTransferControl> {
  using T = files::FileTransferControl;
  static constexpr std::string_view name = "FileTransferControl";
  static constexpr auto fields = std::make_tuple(
      field("type", &T::type), field("taskId", &T::task_id).alias("task_id"),
      field("localTaskId", &T::local_task_id).alias("local_task_id"), field("action", &T::action),
      field("sessionId", &T::session_id).alias("session_id"));
};

template <>
struct Record<files::TransferSnapshot> {
  using T = files::TransferSnapshot;
  static constexpr std::string_view name = "TransferSnapshot";
  static constexpr auto fields = std::make_tuple(
      field("taskId", &T::task_id).alias("task_id"),
      field("peerTaskId", &T::peer_task_id).alias("peer_task_id"),
      field("fileName", &T::file_name).alias("file_name"),
      field("fileSize", &T::file_size).alias("file_size"),
      field("bytesTransferred", &T::bytes_transferred).alias("bytes_transferred"),
      field("isSending", &T::is_sending).alias("is_sending"),
      field("sessionId", &T::session_id).alias("session_id"), field("status", &T::status),
      field("filePath", &T::file_path).alias("file_path"));
};

}  // namespace kivo::json
