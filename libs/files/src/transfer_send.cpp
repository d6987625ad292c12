// The sending half of the manager: send tasks and their chunks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "kivo/core/utf8.hpp"
#include "kivo/files/file_data.hpp"
#include "kivo/files/file_operations.hpp"
#include "kivo/files/receive_quota.hpp"
#include "kivo/files/safe_names.hpp"
#include "kivo/files/task_ids.hpp"
#include "transfer_state.hpp"

namespace kivo::files {

namespace {

using SendIterator = std::unordered_map<std::string, SendTask>::iterator;

// Uses the last path component. A trailing separator gives an empty name, which is rejected, as
// are dot entries and non-UTF-8 names, before the shared name checks.
FileResult<std::string> source_file_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_utf8(name)) {
    return invalid("missing source file name");
  }
  if (auto valid = validate_file_name(name); !valid) return fail(std::move(valid).error());
  return name;
}

// Unlike the receive side, a send completion carries no file path.
FileTransferCompleted send_completion(const SendTask& task, bool success,
                                      std::optional<std::string> reason) {
  FileTransferCompleted completed;
  completed.task_id = task.task_id;
  completed.peer_task_id = task.peer_task_id;
  completed.session_id = task.session_id;
  completed.success = success;
  completed.reason = std::move(reason);
  return completed;
}

}  // namespace

// Progress counts only acknowledged bytes, not bytes read or in flight.
TransferSnapshot SendTask::snapshot(TransferStatus status) const {
  return task_snapshot(*this, bytes_acknowledged, true, status);
}

// read_next_chunk reads only while nothing is in flight, so this sum covers at most one chunk.
std::uint64_t SendTask::inflight_bytes() const {
  std::uint64_t sum = 0;
  for (const auto& [index, chunk] : inflight) sum += chunk.bytes;
  return sum;
}

FileResult<SendSource> open_local_file_to_send(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // Open failures report the errno from the open call.
  if (!file) return io_failure(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return io_failure(errno);
  // Refuses FIFOs, devices and directories after opening, using fstat on the same descriptor.
  if (!S_ISREG(info.st_mode)) return invalid("only regular files are supported in MVP");
  int flags = ::fcntl(file.get(), F_GETFL);
  // Restores blocking mode so later pread calls wait for data instead of failing with EAGAIN.
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return io_failure(errno);
  FileResult<std::string> name = source_file_name(path);
  if (!name) return fail(std::move(name).error());
  // The size is fixed here; a file that shrinks later is caught in read_next_chunk.
  return SendSource{std::move(file), std::move(*name), static_cast<std::uint64_t>(info.st_size)};
}

// Collects the declared sizes of this route's live sends and receives for enforce_peer_quota;
// cached completions are not counted.
std::vector<std::uint64_t> FileTransferManager::State::route_sizes(
    const AuthorizedRoute& route) const {
  std::vector<std::uint64_t> sizes;
  for (const auto& [id, task] : sends) {
    if (route.owns(task.peer_id, task.lease)) sizes.push_back(task.file_size);
  }
  for (const auto& [key, task] : receives) {
    if (route.owns(task.peer_id, task.lease)) sizes.push_back(task.file_size);
  }
  return sizes;
}

// Registers a send that waits for the peer's FILE_TRANSFER_ACK; no data is read until that ack
// supplies the peer's receive task id.
FileResult<SendStart> FileTransferManager::start_send(const AuthorizedRoute& route,
                                                      SendSource source,
                                                      const SendOptions& options) {
  if (auto ok = route.check(); !ok) return fail(std::move(ok).error());
  expire_completed_caches();
  if (auto ok = enforce_peer_quota(state_->route_sizes(route), source.file_size); !ok) {
    return fail(std::move(ok).error());
  }
  if (auto ok = validate_file_name(source.file_name); !ok) return fail(std::move(ok).error());

  SendTask task;
  task.task_id = random_task_id("send");
  task.peer_id = route.peer_id;
  task.lease = route.lease;
  task.session_id = options.session_id;
  task.file_name = std::move(source.file_name);
  task.file_size = source.file_size;
  task.file = std::move(source.file);
  task.last_activity = state_->now();

  // The request is filled from the task before the task is moved into the map.
  SendStart start;
  start.snapshot = task.snapshot(TransferStatus::kPendingAck);
  start.request.task_id = task.task_id;
  start.request.file_name = task.file_name;
  start.request.file_size = task.file_size;
  start.request.session_id = task.session_id;
  // The sender's role is derived from the route.
  start.request.request_from = route.controller ? "client" : "server";
  start.request.dest_directory = options.dest_directory;
  start.request.ui_mode = options.ui_mode;
  if (!state_->sends.try_emplace(task.task_id, std::move(task)).second) {
    return invalid("duplicate send task id");
  }
  return start;
}

// Opens the path relative to the received root through open_safe_file_to_send, then runs the
// ordinary start_send checks.
FileResult<SendStart> FileTransferManager::start_send_from_received_root(
    const AuthorizedRoute& route, std::string_view path, const SendOptions& options) {
  if (auto ok = route.check(); !ok) return fail(std::move(ok).error());
  FileResult<SafeFileToSend> checked = open_safe_file_to_send(state_->received_root, path);
  if (!checked) return fail(std::move(checked).error());
  FileResult<std::string> name = source_file_name(checked->full_path);
  if (!name) return fail(std::move(name).error());
  return start_send(route, SendSource{std::move(checked->file), std::move(*name), checked->size},
                    options);
}

// The TaskEnd is built before the erase, and the iterator is invalid afterwards.
TaskEnd FileTransferManager::State::end_send(SendIterator task, TransferStatus status,
                                             std::optional<std::string> reason) {
  bool success = status == TransferStatus::kCompleted;
  TaskEnd end{task->second.peer_id, task->second.lease, task->second.snapshot(status),
              send_completion(task->second, success, std::move(reason))};
  sends.erase(task);
  return end;
}

// One chunk at a time: it returns an empty step while paused, while a chunk awaits its ack, before
// the peer's id is known, or once the end has been read.
FileResult<ChunkStep> FileTransferManager::State::read_next_chunk(SendIterator it) {
  SendTask& task = it->second;
  if (task.paused || !task.inflight.empty() || !task.peer_task_id || task.end_reached) {
    return ChunkStep{};
  }
  // With nothing in flight this is the acknowledged count. For example, 300 bytes acked of 1000
  // leaves 700, and up to kFileChunkBytes of them are read at offset 300.
  std::uint64_t position = task.bytes_acknowledged + task.inflight_bytes();
  std::uint64_t remaining = task.file_size - position;
  if (remaining == 0) {
    task.end_reached = true;
    return ChunkStep{};
  }
  // Guards the cast to off_t for pread.
  if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(FileTransferError::protocol("transfer size overflow"));
  }
  std::vector<std::uint8_t> data(std::min<std::uint64_t>(remaining, kFileChunkBytes));
  ssize_t count = 0;
  // Retries reads interrupted by a signal.
  do {
    count = ::pread(task.file.get(), data.data(), data.size(), static_cast<off_t>(position));
  } while (count < 0 && errno == EINTR);
  if (count < 0) return io_failure(errno);
  if (count == 0) {
    // The file is shorter than when the task began: no chunk would ever
    // complete it.
    return ChunkStep{std::nullopt,
                     end_send(it, TransferStatus::kFailed, "source file shrank during transfer")};
  }
  // A short read sends a shorter chunk, and the next read starts where it ended.
  data.resize(static_cast<std::size_t>(count));
  auto packet = encode_file_data_packet(*task.peer_task_id, task.next_chunk_index, data);
  if (!packet) return fail(FileTransferError::from_protocol(packet.error()));
  // The index advances only after encoding succeeds, so a failed encode does not skip an index.
  std::uint32_t index = task.next_chunk_index++;
  // The encoded packet is kept so inflight_packet can resend it.
  task.inflight[index] = InflightChunk{*packet, static_cast<std::uint32_t>(data.size())};
  // Marks the end once this chunk reaches the file size, so its ack can complete the task.
  if (position + data.size() >= task.file_size) task.end_reached = true;
  task.last_activity = now();
  return ChunkStep{std::move(*packet), std::nullopt};
}

// Completes only when the end has been read and every byte acked, and keeps a cache entry so late
// duplicate acks are still answered.
FileResult<TaskEnd> FileTransferManager::State::complete_send(SendIterator task) {
  if (task->second.bytes_acknowledged > task->second.file_size) {
    return invalid("sent bytes exceed file size");
  }
  if (!task->second.end_reached || task->second.bytes_acknowledged < task->second.file_size) {
    return invalid("send task is not complete");
  }
  CompletedSend cached{task->second.peer_id,
                       task->second.lease,
                       task->second.session_id,
                       task->second.peer_task_id,
                       task->second.last_acknowledged,
                       {},
                       now()};
  // Copied because end_send erases the task that owns the id.
  std::string id = task->second.task_id;
  TaskEnd end = end_send(task, TransferStatus::kCompleted, std::nullopt);
  cached.snapshot = end.snapshot;
  completed_sends.insert_or_assign(id, std::move(cached));
  return end;
}

// The sender's id may arrive in either field. The client field is tried first, and the other field
// is then taken as the peer's receive task id.
FileResult<TransferAckOutcome> FileTransferManager::handle_transfer_ack(
    const AuthorizedRoute& route, const FileTransferAck& ack) {
  if (auto ok = route.check(); !ok) return fail(std::move(ok).error());
  expire_completed_caches();
  // Tasks owned by other routes are treated as unknown.
  auto owned = [&](const std::string& id) {
    auto it = state_->sends.find(id);
    if (it != state_->sends.end() && !route.owns(it->second.peer_id, it->second.lease)) {
      return state_->sends.end();
    }
    return it;
  };
  bool by_client_id = true;
  auto task = owned(ack.client_task_id);
  if (task == state_->sends.end()) {
    by_client_id = false;
    task = owned(ack.server_task_id);
  }
  if (task == state_->sends.end()) {
    // After completion, only server_task_id is looked up in the cache.
    auto cached = state_->completed_sends.find(ack.server_task_id);
    if (cached != state_->completed_sends.end() &&
        route.owns(cached->second.peer_id, cached->second.lease)) {
      if (cached->second.session_id != ack.session_id) {
        return invalid("FILE_TRANSFER_ACK session mismatch");
      }
      return TransferAckOutcome{cached->second.snapshot, std::nullopt, std::nullopt};
    }
    return fail(FileTransferError::task_not_found("FILE_TRANSFER_ACK"));
  }
  const std::string& peer_id = by_client_id ? ack.server_task_id : ack.client_task_id;
  if (trim_unicode_white_space(peer_id).empty()) {
    return invalid("FILE_TRANSFER_ACK missing remote receive task id");
  }
  if (ack.session_id != task->second.session_id) {
    return invalid("FILE_TRANSFER_ACK session mismatch");
  }
  task->second.peer_task_id = peer_id;
  task->second.last_activity = state_->now();
  // A zero-byte file completes on this ack without any chunk.
  if (task->second.file_size == 0) {
    task->second.end_reached = true;
    FileResult<TaskEnd> end = state_->complete_send(task);
    if (!end) return fail(std::move(end).error());
    return TransferAckOutcome{end->snapshot, std::nullopt, std::move(*end)};
  }
  // The sending snapshot is taken before the first chunk is read.
  TransferSnapshot sending = task->second.snapshot(TransferStatus::kSending);
  FileResult<ChunkStep> step = state_->read_next_chunk(task);
  if (!step) return fail(std::move(step).error());
  if (step->failure)
    return TransferAckOutcome{step->failure->snapshot, std::nullopt, step->failure};
  return TransferAckOutcome{std::move(sending), std::move(step->packet), std::nullopt};
}

// Returns an empty step when read_next_chunk has nothing to send.
FileResult<ChunkStep> FileTransferManager::next_file_chunk(const AuthorizedRoute& route,
                                                           std::string_view task_id) {
  if (auto ok = route.check(); !ok) return fail(std::move(ok).error());
  auto task = state_->sends.find(std::string(task_id));
  if (task == state_->sends.end()) {
    return fail(FileTransferError::task_not_found(std::string(task_id)));
  }
  if (!route.owns(task->second.peer_id, task->second.lease)) {
    return fail(FileTransferError::route_not_authorized());
  }
  return state_->read_next_chunk(task);
}

// An unknown task or a chunk no longer in flight gives an empty result, not an error; a task on
// another route is an error.
FileResult<std::optional<FilePacket>> FileTransferManager::inflight_packet(
    const AuthorizedRoute& route, std::string_view task_id, std::uint32_t chunk_index) {
  if (auto ok = route.check(); !ok) return fail(std::move(ok).error());
  auto task = state_->sends.find(std::string(task_id));
  if (task == state_->sends.end()) return std::optional<FilePacket>{};
  if (!route.owns(task->second.peer_id, task->second.lease)) {
    return fail(FileTransferError::route_not_authorized());
  }
  auto chunk = task->second.inflight.find(chunk_index);
  if (chunk == task->second.inflight.end()) return std::optional<FilePacket>{};
  return std::optional<FilePacket>{chunk->second.packet};
}

// Checks each ack against the in-flight chunk, advances progress, then completes the send or reads
// the next chunk.
FileResult<ChunkAckOutcome> FileTransferManager::handle_chunk_ack(const AuthorizedRoute& route,
                                                                  const FileChunkAck& ack) {
  if (auto ok = route.check(); !ok) return fail(std::move(ok).error());
  expire_completed_caches();
  auto task = state_->sends.find(ack.send_task_id);
  if (task == state_->sends.end()) {
    auto cached = state_->completed_sends.find(ack.send_task_id);
    // An ack for a finished send is a harmless duplicate if its ids match and its index is at or
    // below the last acked chunk.
    if (cached != state_->completed_sends.end() &&
        route.owns(cached->second.peer_id, cached->second.lease) &&
        cached->second.session_id == ack.session_id &&
        cached->second.peer_task_id == ack.recv_task_id && cached->second.last_acknowledged &&
        *cached->second.last_acknowledged >= ack.chunk_index) {
      ChunkAckOutcome outcome;
      outcome.snapshot = cached->second.snapshot;
      outcome.duplicate = true;
      return outcome;
    }
    return fail(FileTransferError::task_not_found(ack.send_task_id));
  }
  SendTask& send = task->second;
  if (!route.owns(send.peer_id, send.lease)) {
    return fail(FileTransferError::route_not_authorized());
  }
  if (ack.session_id != send.session_id) return invalid("FILE_CHUNK_ACK session mismatch");
  if (!send.peer_task_id || *send.peer_task_id != ack.recv_task_id) {
    return invalid("FILE_CHUNK_ACK recvTaskId mismatch");
  }
  // Stale or repeated acks are reported as duplicates without changing state.
  if (send.last_acknowledged && *send.last_acknowledged >= ack.chunk_index) {
    ChunkAckOutcome outcome;
    outcome.snapshot = send.snapshot(TransferStatus::kSending);
    outcome.duplicate = true;
    return outcome;
  }
  auto chunk = send.inflight.find(ack.chunk_index);
  if (chunk == send.inflight.end()) {
    return invalid("FILE_CHUNK_ACK does not match an inflight chunk");
  }
  // The acked byte count must equal what was sent for that chunk.
  if (chunk->second.bytes != ack.bytes_received) {
    return invalid("FILE_CHUNK_ACK byte count mismatch");
  }
  std::uint64_t total = send.bytes_acknowledged + chunk->second.bytes;
  if (total < send.bytes_acknowledged) {
    return fail(FileTransferError::protocol("transfer size overflow"));
  }
  if (total > send.file_size) return invalid("acked bytes exceed file size");
  send.inflight.erase(chunk);
  send.bytes_acknowledged = total;
  send.last_acknowledged = ack.chunk_index;
  send.last_activity = state_->now();

  ChunkAckOutcome outcome;
  // Completes as soon as the last chunk has been read and every byte acked.
  if (send.end_reached && send.bytes_acknowledged == send.file_size) {
    FileResult<TaskEnd> end = state_->complete_send(task);
    if (!end) return fail(std::move(end).error());
    outcome.snapshot = end->snapshot;
    outcome.end = std::move(*end);
    return outcome;
  }
  outcome.snapshot = send.snapshot(TransferStatus::kSending);
  FileResult<ChunkStep> step = state_->read_next_chunk(task);
  if (!step) return fail(std::move(step).error());
  // A shrunken source ends the task, and that end is returned together with any packet.
  if (step->failure) {
    outcome.snapshot = step->failure->snapshot;
    outcome.end = std::move(step->failure);
  }
  outcome.packet = std::move(step->packet);
  return outcome;
}

// Unknown tasks report as not paused.
bool FileTransferManager::send_task_paused(std::string_view task_id) const {
  auto task = state_->sends.find(std::string(task_id));
  return task != state_->sends.end() && task->second.paused;
}

// Ends a live send as failed with a fixed reason and no route check; unknown ids return nothing.
std::optional<TaskEnd> FileTransferManager::fail_transfer(std::string_view task_id) {
  auto task = state_->sends.find(std::string(task_id));
  if (task == state_->sends.end()) return std::nullopt;
  return state_->end_send(task, TransferStatus::kFailed, "connection unavailable");
}

}  // namespace kivo::files
