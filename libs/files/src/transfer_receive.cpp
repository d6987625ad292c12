// The receiving half of the manager: requests, chunks, commits and the
// approved receive targets.
#include <algorithm>

#include "kivo/core/utf8.hpp"
#include "kivo/files/file_data.hpp"
#include "kivo/files/receive_quota.hpp"
#include "kivo/files/safe_names.hpp"
#include "kivo/files/safe_paths.hpp"
#include "kivo/files/task_ids.hpp"
#include "transfer_state.hpp"

namespace kivo::files {

namespace {

// The same file from the same sender task: a repeat, whichever destination
// (or drop point, or interface mode) it names. The agent chooses the
// destination of a request that names none, so a repeat may differ there.
bool same_file_request(const FileTransferRequest& a, const FileTransferRequest& b) {
  // Every identifying field must match, so a request that differs only in size or relative path
  // counts as a new file, not a repeat.
  return a.task_id == b.task_id && a.session_id == b.session_id && a.file_name == b.file_name &&
         a.file_size == b.file_size && a.relative_path == b.relative_path &&
         a.is_directory == b.is_directory;
}

using ReceiveIterator = std::map<RouteKey, ReceiveTask>::iterator;

// Builds the completion event for a receive; file_path is set only on success and only once the
// commit has recorded where the file landed.
FileTransferCompleted receive_completion(const ReceiveTask& task, bool success,
                                         std::optional<std::string> reason) {
  FileTransferCompleted completed;
  completed.task_id = task.task_id;
  completed.peer_task_id = task.peer_task_id;
  completed.session_id = task.session_id;
  completed.success = success;
  completed.reason = std::move(reason);
  if (success && task.final_file_path) {
    completed.file_path = lossy_utf8(task.final_file_path->string());
  }
  return completed;
}

// The folder the request lands in, opened.
struct ChosenTarget {
  // The open folder descriptor; the free-space check and ReceiveFile::open both work against it
  // rather than against the path.
  UniqueFd folder;
  std::filesystem::path path;
  // Copied from the approval; stays false for the default received root.
  bool direct_mode = false;
  // Set only when an approval was used, so the refusal path knows which approval to erase.
  std::optional<std::string> key;
  // Points into the approval's manifest and is marked used only after every fallible step has
  // passed.
  ManifestSlot* slot = nullptr;
};

}  // namespace

// Reports received_bytes as progress and passes false where SendTask::snapshot passes true.
TransferSnapshot ReceiveTask::snapshot(TransferStatus status) const {
  TransferSnapshot out = task_snapshot(*this, received_bytes, false, status);
  if (final_file_path) out.file_path = lossy_utf8(final_file_path->string());
  return out;
}

// Fills both the send/recv and client/server id pairs with the same ids: the peer's task as
// sender/client and this task as receiver/server.
FileChunkAck ReceiveTask::chunk_ack(std::uint32_t chunk_index, std::uint32_t bytes) const {
  FileChunkAck ack;
  ack.send_task_id = peer_task_id;
  ack.recv_task_id = task_id;
  ack.client_task_id = peer_task_id;
  ack.server_task_id = task_id;
  ack.chunk_index = chunk_index;
  ack.bytes_received = bytes;
  ack.session_id = session_id;
  return ack;
}

// The client id is the peer's send task and the server id is ours; the sending side's
// handle_transfer_ack tries client_task_id first, then server_task_id.
FileTransferAck ReceiveTask::transfer_ack() const {
  FileTransferAck ack;
  ack.client_task_id = peer_task_id;
  ack.server_task_id = task_id;
  ack.session_id = session_id;
  ack.from_direct_mode = from_direct_mode;
  return ack;
}

// The TaskEnd is built before the erase because the snapshot and completion read the task. The
// iterator and any reference into the task are invalid afterwards.
TaskEnd FileTransferManager::State::end_receive(ReceiveIterator task, TransferStatus status,
                                                std::optional<std::string> reason) {
  TaskEnd end{
      task->second.peer_id, task->second.lease, task->second.snapshot(status),
      receive_completion(task->second, status == TransferStatus::kCompleted, std::move(reason))};
  // Destroying the task's ReceiveFile removes its part file.
  receives.erase(task);
  return end;
}

// The quota is counted only for a key the route does not yet hold. Re-approving an existing key
// replaces it even when the route is at kMaxApprovedTargetsPerRoute.
FileResult<void> FileTransferManager::approve_receive_target(const AuthorizedRoute& route,
                                                             ApprovedReceiveTarget target) {
  if (auto ok = route.check(); !ok) return fail(std::move(ok).error());
  expire_completed_caches();
  if (target.expires <= state_->now()) return invalid("approved receive target is already expired");
  RouteKey key = route_key(route, target.key);
  if (!state_->approved.contains(key)) {
    // Counts every approval owned by this route, with a linear pass over all routes' approvals.
    auto held = std::ranges::count_if(state_->approved, [&](const auto& entry) {
      return route.owns(std::get<0>(entry.first), std::get<1>(entry.first));
    });
    if (static_cast<std::size_t>(held) >= kMaxApprovedTargetsPerRoute)
      return fail(FileTransferError::quota_exceeded());
  }
  // Replacing a key also replaces its manifest, so used flags from the earlier approval do not
  // carry over.
  state_->approved.insert_or_assign(std::move(key), std::move(target));
  return {};
}

// Erasing an absent key does nothing. The route is part of the key, so a route cannot revoke
// another route's approval.
void FileTransferManager::revoke_receive_target(const AuthorizedRoute& route,
                                                std::string_view key) {
  state_->approved.erase(route_key(route, key));
}

// A live receive counts as a repeat on the peer's task id alone. A cached completion needs a full
// same_file_request match.
bool FileTransferManager::repeats_known_request(const AuthorizedRoute& route,
                                                const FileTransferRequest& request) const {
  for (const auto& [key, task] : state_->receives) {
    if (route.owns(task.peer_id, task.lease) && task.peer_task_id == request.task_id) return true;
  }
  // This const query does not prune the cache, so it checks each entry's age itself.
  const Clock::time_point now = state_->now();
  for (const auto& [key, done] : state_->completed_receives) {
    if (route.owns(std::get<0>(key), std::get<1>(key)) &&
        now - done.finished < kCompletedCacheLifetime && same_file_request(done.request, request)) {
      return true;
    }
  }
  return false;
}

// Looks up this side's receive task id, not the peer's send task id.
bool FileTransferManager::receive_task_exists(const AuthorizedRoute& route,
                                              std::string_view task_id) const {
  return state_->receives.contains(route_key(route, task_id));
}

// The steps run in order: validate, answer repeats (live, then completed), enforce quota, choose
// and open the target folder, open the part file, register the task. An empty file is committed
// before returning.
FileResult<ReceiveAcceptance> FileTransferManager::handle_transfer_request(
    const AuthorizedRoute& route, const FileTransferRequest& request) {
  if (auto ok = route.check(); !ok) return fail(std::move(ok).error());
  expire_completed_caches();
  if (request.type != "FILE_TRANSFER_REQUEST") return invalid("expected FILE_TRANSFER_REQUEST");
  if (request.is_directory) return invalid("directory transfer is deferred");
  if (is_blank(request.task_id) || is_blank(request.session_id)) {
    return invalid("missing taskId or sessionId");
  }
  if (auto ok = validate_file_name(request.file_name); !ok) return fail(std::move(ok).error());

  // A live repeat must keep its session, name and size. It gets the original ack and does not
  // consume an approval or open a second file.
  for (auto& [key, task] : state_->receives) {
    if (!route.owns(task.peer_id, task.lease) || task.peer_task_id != request.task_id) continue;
    if (task.session_id != request.session_id || task.request.file_name != request.file_name ||
        task.file_size != request.file_size) {
      return invalid("duplicate transfer request changed metadata");
    }
    task.last_activity = state_->now();
    return ReceiveAcceptance{task.transfer_ack(), task.snapshot(TransferStatus::kReceiving),
                             task.folder, std::nullopt};
  }
  // A repeat after a finished commit gets the cached ack and completion, with no new file. Caches
  // were expired above, so no age check is needed here.
  for (const auto& [key, done] : state_->completed_receives) {
    if (route.owns(std::get<0>(key), std::get<1>(key)) &&
        same_file_request(done.request, request)) {
      return ReceiveAcceptance{done.transfer_ack, done.snapshot, done.folder, done.completed};
    }
  }
  // Repeats have already returned, so an accepted file is never counted twice against the route's
  // quota.
  if (auto ok = enforce_peer_quota(state_->route_sizes(route), request.file_size); !ok) {
    return fail(std::move(ok).error());
  }

  ChosenTarget target;
  const std::string dest = request.dest_directory.value_or("");
  // A blank destination goes to the default received root. A non-blank one is looked up as an
  // approval key of this route.
  auto approved =
      is_blank(dest) ? state_->approved.end() : state_->approved.find(route_key(route, dest));
  if (approved != state_->approved.end()) {
    ApprovedReceiveTarget& approval = approved->second;
    target.key = approval.key;
    target.direct_mode = approval.direct_mode;
    target.path = approval.folder;
    // A refused request ends the approval it used: the peer gets no second
    // try at a folder the user opened for one transfer.
    auto refuse = [&](FileTransferError error) {
      state_->approved.erase(approved);
      return fail(std::move(error));
    };
    // A manifest limits the approval to listed files. Each slot admits one transfer of a matching
    // name, size and relative path, so two identical slots admit the file twice.
    if (approval.manifest) {
      auto matches = [&](const ManifestSlot& slot) {
        return slot.file_name == request.file_name && slot.file_size == request.file_size &&
               slot.relative_path == request.relative_path;
      };
      auto free_slot = std::ranges::find_if(*approval.manifest, [&](const ManifestSlot& slot) {
        return matches(slot) && !slot.used;
      });
      // With no free slot, the error tells a consumed slot apart from a file the manifest never
      // listed.
      if (free_slot == approval.manifest->end()) {
        bool taken = std::ranges::any_of(*approval.manifest, matches);
        return refuse(FileTransferError::invalid_message(
            taken ? "approved clipboard manifest slot was already consumed"
                  : "FILE_TRANSFER_REQUEST does not match approved clipboard manifest"));
      }
      target.slot = &*free_slot;
    }
    FileResult<UniqueFd> folder = open_existing_approved_root_dir(approval.folder);
    if (!folder) return refuse(std::move(folder).error());
    target.folder = std::move(*folder);
  } else if (looks_like_receive_intent(dest)) {
    return invalid("unknown or expired approved receive intent");
  } else {
    FileResult<UniqueFd> folder = open_private_root(state_->received_root);
    if (!folder) return fail(std::move(folder).error());
    target.folder = std::move(*folder);
    target.path = state_->received_root;
  }

  // Erases by key, not by the earlier iterator, so it also works when no approval was chosen;
  // target.key is empty then and nothing is erased.
  auto refuse = [&](FileTransferError error) -> Unexpected<FileTransferError> {
    if (target.key) state_->approved.erase(route_key(route, *target.key));
    return fail(std::move(error));
  };
  // Checks space for the whole declared size before any byte arrives.
  if (auto ok = check_free_space(target.folder.get(), request.file_size); !ok) {
    return refuse(std::move(ok).error());
  }
  std::string task_id = random_task_id("recv");
  // A random id that collides with a live task is refused instead of overwriting that task.
  if (state_->receives.contains(route_key(route, task_id))) {
    return refuse(FileTransferError::invalid_message("duplicate receive task id"));
  }
  FileResult<ConflictPolicy> policy = parse_conflict_policy(request.conflict_policy);
  if (!policy) return refuse(std::move(policy).error());
  FileResult<ReceiveFile> file =
      ReceiveFile::open(target.folder.get(), target.path, request.relative_path, request.file_name,
                        *policy, state_->clock->unix_ms() / 1000);
  if (!file) return refuse(std::move(file).error());

  ReceiveTask task;
  task.task_id = task_id;
  task.peer_task_id = request.task_id;
  task.peer_id = route.peer_id;
  task.lease = route.lease;
  task.session_id = request.session_id;
  // Holds the name ReceiveFile settled on, while task.request keeps the requested name for repeat
  // checks.
  task.file_name = file->final_name();
  task.file_size = request.file_size;
  task.folder = target.path;
  task.from_direct_mode = target.direct_mode;
  task.approved_target_key = target.key;
  task.request = request;
  task.last_activity = state_->now();
  task.file = std::move(*file);
  // The slot is consumed only after every refusal point, so a refused request never marks it used.
  if (target.slot != nullptr) target.slot->used = true;

  auto inserted = state_->receives.emplace(route_key(route, task_id), std::move(task)).first;
  ReceiveAcceptance acceptance{inserted->second.transfer_ack(),
                               inserted->second.snapshot(TransferStatus::kReceiving),
                               inserted->second.folder, std::nullopt};
  // A non-empty file waits for its chunks in handle_file_data.
  if (request.file_size > 0) return acceptance;

  // An empty file has no chunks: it lands now.
  inserted->second.committing = true;
  PendingReceiveCommit commit(std::move(*inserted->second.file));
  inserted->second.file.reset();
  FileResult<std::filesystem::path> landed = commit.finish();
  // Called even when landing failed, so the task is ended and removed before the error is
  // returned.
  FileResult<ReceiveCommitOutcome> finished = finish_receive_commit(route, task_id, landed);
  // A failed commit has removed the task; the request fails with its cause.
  if (!landed) return fail(std::move(landed).error());
  if (!finished) return fail(std::move(finished).error());
  // On success the reply reports the completed state instead of receiving.
  acceptance.snapshot = finished->snapshot;
  acceptance.completed = std::move(finished->completed);
  return acceptance;
}

// Writes chunks strictly in order. Repeats of earlier chunks replay their ack, and the final chunk
// hands the file to the caller to commit instead of being acked.
FileResult<FileDataOutcome> FileTransferManager::handle_file_data(
    const AuthorizedRoute& route, std::string_view task_id, std::uint32_t chunk_index,
    std::span<const std::uint8_t> data) {
  if (auto ok = route.check(); !ok) return fail(std::move(ok).error());
  expire_completed_caches();
  auto it = state_->receives.find(route_key(route, task_id));
  if (it == state_->receives.end()) {
    // After completion, only a repeat of the last chunk is still answered, with its cached ack.
    // This covers a final ack the sender never got.
    auto done = state_->completed_receives.find(route_key(route, task_id));
    if (done != state_->completed_receives.end() && done->second.last_chunk_ack &&
        done->second.last_chunk_index == chunk_index) {
      return FileDataOutcome{done->second.snapshot, done->second.last_chunk_ack, std::nullopt,
                             std::nullopt};
    }
    return fail(FileTransferError::task_not_found(std::string(task_id)));
  }
  ReceiveTask& task = it->second;
  // While committing, chunks are ignored: a status is reported and no ack is sent.
  if (task.committing) {
    return FileDataOutcome{task.snapshot(TransferStatus::kCommitting), std::nullopt, std::nullopt,
                           std::nullopt};
  }
  // Paused tasks refuse data without ending the task.
  if (task.paused) return invalid("receive task is paused");
  auto failed = [&](std::string reason) {
    TaskEnd end = state_->end_receive(it, TransferStatus::kFailed, std::move(reason));
    TransferSnapshot snapshot = end.snapshot;
    return FileDataOutcome{std::move(snapshot), std::nullopt, std::move(end), std::nullopt};
  };
  // With next_chunk_index 5, chunk 7 ends the task as failed, while chunk 3 replays an ack with
  // the byte count recorded in history.
  if (chunk_index > task.next_chunk_index) return failed("non-contiguous file chunk");
  if (chunk_index < task.next_chunk_index) {
    auto seen = task.history.find(chunk_index);
    if (seen == task.history.end()) return invalid("duplicate chunk has no ACK history");
    return FileDataOutcome{task.snapshot(TransferStatus::kReceiving),
                           task.chunk_ack(chunk_index, seen->second), std::nullopt, std::nullopt};
  }
  // Size checks end the task rather than just rejecting the chunk.
  if (data.empty() || data.size() > kMaxFileChunkLength) return failed("invalid file chunk length");
  std::uint64_t total = task.received_bytes + data.size();
  if (total < task.received_bytes) return failed("receive size overflow");
  if (total > task.file_size) return failed("received bytes exceed file size");
  if (!task.file || !task.file->is_open()) return failed("receive file is closed");
  if (auto written = task.file->append(data); !written) return failed(written.error().display());

  // Progress moves only after append succeeds, so a failed write leaves the counters at the last
  // good chunk.
  task.received_bytes = total;
  task.history[chunk_index] = static_cast<std::uint32_t>(data.size());
  ++task.next_chunk_index;
  task.last_activity = state_->now();
  // Chunks before the last are acked at once. The last one's ack is produced by
  // finish_receive_commit once the file has landed.
  if (task.received_bytes < task.file_size) {
    return FileDataOutcome{task.snapshot(TransferStatus::kReceiving),
                           task.chunk_ack(chunk_index, static_cast<std::uint32_t>(data.size())),
                           std::nullopt, std::nullopt};
  }
  // The open file moves into the PendingReceiveCommit returned to the caller, which must run it
  // and pass the result to finish_receive_commit.
  task.committing = true;
  FileDataOutcome outcome{task.snapshot(TransferStatus::kCommitting), std::nullopt, std::nullopt,
                          PendingReceiveCommit(std::move(*task.file))};
  task.file.reset();
  return outcome;
}

// Completes a receive whose file was handed out for commit. A failed commit ends the task as
// failed and is returned as an outcome, not an error.
FileResult<ReceiveCommitOutcome> FileTransferManager::finish_receive_commit(
    const AuthorizedRoute& route, std::string_view task_id,
    const FileResult<std::filesystem::path>& commit_result) {
  if (auto ok = route.check(); !ok) return fail(std::move(ok).error());
  auto it = state_->receives.find(route_key(route, task_id));
  if (it == state_->receives.end()) {
    return fail(FileTransferError::task_not_found(std::string(task_id)));
  }
  ReceiveTask& task = it->second;
  if (!task.committing) return invalid("receive task is not committing");
  if (!commit_result) {
    TaskEnd end = state_->end_receive(it, TransferStatus::kFailed, commit_result.error().display());
    return ReceiveCommitOutcome{std::move(end.snapshot), std::nullopt, std::move(end.completed)};
  }
  task.final_file_path = *commit_result;
  task.committing = false;
  task.last_activity = state_->now();

  CompletedReceive done;
  // The history is empty for a zero-byte file, so no chunk ack is cached.
  if (!task.history.empty()) {
    // history is an ordered map, so the last entry has the highest chunk index.
    auto last = std::prev(task.history.end());
    done.last_chunk_index = last->first;
    done.last_chunk_ack = task.chunk_ack(last->first, last->second);
  }
  done.transfer_ack = task.transfer_ack();
  done.snapshot = task.snapshot(TransferStatus::kCompleted);
  done.completed = receive_completion(task, true, std::nullopt);
  done.request = task.request;
  done.folder = task.folder;
  done.finished = state_->now();
  ReceiveCommitOutcome outcome{done.snapshot, done.last_chunk_ack, done.completed};
  // The cache uses the same route key, so handle_file_data and handle_transfer_request find it by
  // this task id. The key is read before the live task is erased.
  state_->completed_receives.insert_or_assign(it->first, std::move(done));
  state_->receives.erase(it);
  return outcome;
}

}  // namespace kivo::files
