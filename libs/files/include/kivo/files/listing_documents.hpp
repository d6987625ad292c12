// The documents of file operations and folder listings: the agent's
// FILE_OPERATION_RESULT, the peer's listing request and the agent's
// FILE_LIST_RESPONSE_FROM_SERVER with its entries. The FILE_OPERATION
// request itself is protocol::FileOperation (kivo/protocol/file_command.hpp),
// the same record the service's "file_command" carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kivo/core/json_codec.hpp"
#include "kivo/files/file_transfer_error.hpp"

namespace kivo::files {

// The outcome of a file operation carried out here.
struct FileOperationResult {
  std::string action;
  bool success = false;
  std::string message;                     // "file deleted successfully"
  std::optional<std::string> target_path;  // left out when absent
  std::optional<std::string> new_path;     // left out when absent
  std::string type = "FILE_OPERATION_RESULT";
  std::optional<std::string> session_id;  // left out when absent
  friend bool operator==(const FileOperationResult&, const FileOperationResult&) = default;
};

// FILE_LIST_REQUEST or FILE_LIST_REQUEST_SERVER from the peer.
struct FileListRequest {
  std::optional<std::string> path;  // nothing: the root
  std::optional<std::string> session_id;
};

// Reads "path" (a text; absent or of another type means the root) and
// "sessionId"/"session_id" (a text, else none). A repeated key is a Json error.
FileResult<FileListRequest> read_list_request(const json::Value& document);

struct FileListEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  std::uint64_t size = 0;
  std::uint64_t modified_time = 0;  // whole seconds since the Unix epoch
  std::string extension;
  friend bool operator==(const FileListEntry&, const FileListEntry&) = default;
};

// FILE_LIST_RESPONSE_FROM_SERVER: the listing produced here.
struct FileListResponse {
  std::string path;
  std::vector<FileListEntry> files;
  std::string type = "FILE_LIST_RESPONSE_FROM_SERVER";
  std::string target = "remote";
  std::optional<std::string> session_id;  // left out when absent
  std::string request_from = "server";
  friend bool operator==(const FileListResponse&, const FileListResponse&) = default;
};

}  // namespace kivo::files

namespace kivo::json {

template <>
struct Record<files::FileOperationResult> {
  using T = files::FileOperationResult;
  static constexpr std::string_view name = "FileOperationResult";
  static constexpr auto fields = std::make_tuple(
      field("action", &T::action), field("success", &T::success), field("message", &T::message),
      field("targetPath", &T::target_path).alias("target_path"),
      field("newPath", &T::new_path).alias("new_path"), field("type", &T::type),
      field("sessionId", &T::session_id).alias("session_id"));
};

template <>
struct Record<files::FileListEntry> {
  using T = files::FileListEntry;
  static constexpr std::string_view name = "FileListEntry";
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("path", &T::path),
      field("isDirectory", &T::is_directory).alias("is_directory"), field("size", &T::size),
      field("modifiedTime", &T::modified_time).alias("modified_time"),
      field("extension", &T::extension));
};

template <>
struct Record<files::FileListResponse> {
  using T = files::FileListResponse;
  static constexpr std::string_view name = "FileListResponse";
  static constexpr auto fields = std::make_tuple(
      field("path", &T::path), field("files", &T::files), field("type", &T::type),
      field("target", &T::target), field("sessionId", &T::session_id).alias("session_id"),
      field("requestFrom", &T::request_from).alias("request_from"));
};

}  // namespace kivo::json
