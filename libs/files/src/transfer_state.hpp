// The manager's tables, shared by its send and receive halves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kivo/core/ascii_text.hpp"
#include "kivo/core/clock.hpp"
#include "kivo/core/unique_fd.hpp"
#include "kivo/files/receive_file.hpp"
#include "kivo/files/transfer_manager.hpp"

namespace kivo::files {

// The snapshot fields a send and a receive task share; the caller adds what
// differs (bytes moved, direction, the landed path).
template <typename Task>
TransferSnapshot task_snapshot(const Task& task, std::uint64_t bytes_transferred, bool is_sending,
                               TransferStatus status) {
  TransferSnapshot out;
  out.task_id = task.task_id;
  out.peer_task_id = task.peer_task_id;
  out.file_name = task.file_name;
  out.file_size = task.file_size;
  out.bytes_transferred = bytes_transferred;
  out.is_sending = is_sending;
  out.session_id = task.session_id;
  out.status = status;
  return out;
}

struct InflightChunk {
  FilePacket packet;
  std::uint32_t bytes = 0;
};

struct SendTask {
  std::string task_id;
  std::string peer_id;
  std::uint64_t lease = 0;
  std::string session_id;
  std::optional<std::string> peer_task_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  UniqueFd file;
  std::uint64_t bytes_acknowledged = 0;
  std::uint32_t next_chunk_index = 0;
  std::map<std::uint32_t, InflightChunk> inflight;
  std::optional<std::uint32_t> last_acknowledged;
  bool paused = false;
  bool end_reached = false;
  Clock::time_point last_activity;

  TransferSnapshot snapshot(TransferStatus status) const;
  std::uint64_t inflight_bytes() const;
};

struct CompletedSend {
  std::string peer_id;
  std::uint64_t lease = 0;
  std::string session_id;
  std::optional<std::string> peer_task_id;
  std::optional<std::uint32_t> last_acknowledged;
  TransferSnapshot snapshot;
  Clock::time_point finished;
};

struct ReceiveTask {
  std::string task_id;
  std::string peer_task_id;
  std::string peer_id;
  std::uint64_t lease = 0;
  std::string session_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint64_t received_bytes = 0;
  std::uint32_t next_chunk_index = 0;
  std::map<std::uint32_t, std::uint32_t> history;  // chunk index -> bytes
  std::optional<ReceiveFile> file;                 // moved out for the commit
  std::filesystem::path folder;
  std::optional<std::filesystem::path> final_file_path;
  bool paused = false;
  bool committing = false;
  bool from_direct_mode = false;
  std::optional<std::string> approved_target_key;
  FileTransferRequest request;
  Clock::time_point last_activity;

  TransferSnapshot snapshot(TransferStatus status) const;
  FileChunkAck chunk_ack(std::uint32_t chunk_index, std::uint32_t bytes) const;
  FileTransferAck transfer_ack() const;
};

struct CompletedReceive {
  std::optional<FileChunkAck> last_chunk_ack;
  std::optional<std::uint32_t> last_chunk_index;
  FileTransferAck transfer_ack;
  TransferSnapshot snapshot;
  FileTransferCompleted completed;
  FileTransferRequest request;
  std::filesystem::path folder;
  Clock::time_point finished;
};

// (peer id, lease, id): a receive task, a completed receive, an approved target.
using RouteKey = std::tuple<std::string, std::uint64_t, std::string>;

inline RouteKey route_key(const AuthorizedRoute& route, std::string_view id) {
  return {route.peer_id, route.lease, std::string(id)};
}

struct FileTransferManager::State {
  std::filesystem::path received_root;
  std::shared_ptr<const Clock> clock;
  std::unordered_map<std::string, SendTask> sends;
  std::unordered_map<std::string, CompletedSend> completed_sends;
  std::map<RouteKey, ReceiveTask> receives;
  std::map<RouteKey, CompletedReceive> completed_receives;
  std::map<RouteKey, ApprovedReceiveTarget> approved;

  Clock::time_point now() const { return clock->now(); }
  // The file sizes of all tasks of the route, for the quota.
  std::vector<std::uint64_t> route_sizes(const AuthorizedRoute& route) const;
  // Removes the send task and answers its end.
  TaskEnd end_send(std::unordered_map<std::string, SendTask>::iterator task, TransferStatus status,
                   std::optional<std::string> reason);
  TaskEnd end_receive(std::map<RouteKey, ReceiveTask>::iterator task, TransferStatus status,
                      std::optional<std::string> reason);
  // Reads the next chunk of the task, if one is due.
  FileResult<ChunkStep> read_next_chunk(std::unordered_map<std::string, SendTask>::iterator task);
  // Removes the task when it is complete; otherwise an error.
  FileResult<TaskEnd> complete_send(std::unordered_map<std::string, SendTask>::iterator task);
};

}  // namespace kivo::files
