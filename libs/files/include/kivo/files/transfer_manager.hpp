// FileTransferManager: every file transfer of the agent, the files it sends
// to the peer and the files it receives from it.
//
// Sending is stop and wait: a task has at most one chunk (up to 16384 bytes
// of the file, as a FILE_DATA packet) in flight, and the next one is read
// only after the peer acknowledged it. Receiving writes the chunks in order
// into a hidden part file, acknowledges each, and commits the finished file
// under its final name durably, never replacing a file (receive_file.hpp).
//
// The manager does no socket I/O, keeps no timers and starts no threads:
// each call answers what the agent must send (FILE_DATA packets for its bulk
// socket, documents for the peer) and report (snapshots, completions). The
// chunk pump (chunk_pump.hpp) puts packets on the wire and re-sends them.
// Time comes from the injected clock: last activity, the 60 s caches and
// the 600 s idle limit.
//
// Errors are FileTransferError; the texts are listed with each call. A task
// of another peer id or lease is RouteNotAuthorized; an unusable route too.
//
// Threads: not synchronised. The agent owns one manager and calls it with its
// state lock held. A PendingReceiveCommit it hands out runs without that lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/core/clock.hpp"
#include "kivo/core/unique_fd.hpp"
#include "kivo/files/authorized_route.hpp"
#include "kivo/files/file_transfer_error.hpp"
#include "kivo/files/receive_file.hpp"
#include "kivo/files/transfer_documents.hpp"

namespace kivo::files {

inline constexpr std::size_t kFileChunkBytes = 16384;
inline constexpr std::chrono::seconds kCompletedCacheLifetime{60};
inline constexpr std::chrono::seconds kIdleTaskLimit{600};
// Approved receive targets one peer id and lease may hold at once.
inline constexpr std::size_t kMaxApprovedTargetsPerRoute = 64;

// A complete FILE_DATA packet: 0x11 followed by its payload (file_data.hpp).
using FilePacket = std::vector<std::uint8_t>;

// An open regular file to send. Its size is taken from the open descriptor,
// so what is sent is the file that was checked.
struct SendSource {
  UniqueFd file;
  std::string file_name;
  std::uint64_t file_size = 0;
};

// The agent's own "send" of a local path: opened read-only following links
// (the user named it), without waiting on a FIFO; Io for a failed open,
// "only regular files are supported in MVP", "missing source file name" (no
// last component, or one that is not UTF-8), validate_file_name's refusals.
FileResult<SendSource> open_local_file_to_send(const std::filesystem::path& path);

// What the new send task puts into its FILE_TRANSFER_REQUEST.
struct SendOptions {
  std::string session_id;
  std::optional<std::string> dest_directory;
  std::optional<std::string> ui_mode;
};

// A task that ended: what to report ("file.progress" with the snapshot,
// "file.completed" with the document) and, for the peer, the document.
struct TaskEnd {
  std::string peer_id;
  std::uint64_t lease = 0;
  TransferSnapshot snapshot;  // "completed", "failed" or "cancelled"
  FileTransferCompleted completed;
};

struct SendStart {
  TransferSnapshot snapshot;    // "pending_ack"
  FileTransferRequest request;  // for the peer
};

// The next chunk of a send task, or the end of the task when the source
// file turned out shorter than at the start ("source file shrank during
// transfer": the task fails rather than wait for bytes that never come).
struct ChunkStep {
  std::optional<FilePacket> packet;
  std::optional<TaskEnd> failure;
};

struct TransferAckOutcome {
  TransferSnapshot snapshot;         // "sending", or the end's snapshot
  std::optional<FilePacket> packet;  // the first chunk
  std::optional<TaskEnd> end;        // an empty file completes here
};

struct ChunkAckOutcome {
  std::optional<TransferSnapshot> snapshot;
  std::optional<FilePacket> packet;  // the next chunk
  std::optional<TaskEnd> end;        // completion, or a shrunken source
  bool duplicate = false;            // a repeated or stale acknowledgement
};

struct ControlOutcome {
  TransferSnapshot snapshot;
  // A resumed send task: the chunk in flight again (its deadline may have
  // passed while paused, and a paused task's re-sends are dropped), else
  // the next chunk.
  std::optional<FilePacket> packet;
  std::optional<TaskEnd> end;
};

// A task removed for idleness: reported as its end (snapshot "failed",
// completion with "success": false, "reason": "transfer idle timeout"), and
// the peer is told with the cancel document.
struct IdleRemoval {
  TaskEnd end;
  FileTransferControl peer_cancel;
};

// The document that tells the peer of a pause, resume or cancel of a task:
// FILE_TRANSFER_CONTROL, or FILE_TRANSFER_CANCEL for "cancel"; "taskId" is
// the peer's task id when known, else ours.
FileTransferControl peer_control_document(const TransferSnapshot& snapshot,
                                          std::string_view action);

// --- receiving ---

struct ReceiveAcceptance {
  FileTransferAck ack;                             // for the peer
  TransferSnapshot snapshot;                       // "receiving", or "completed" for an empty file
  std::filesystem::path folder;                    // where the file lands
  std::optional<FileTransferCompleted> completed;  // an empty file, committed already
};

struct FileDataOutcome {
  TransferSnapshot snapshot;
  // For the peer on a FileAck frame. Held back for the last chunk until its
  // commit is done.
  std::optional<FileChunkAck> chunk_ack;
  std::optional<TaskEnd> failure;  // the task failed and its part file is gone
  // The last chunk is written: run finish() without the state lock, then
  // hand the result to finish_receive_commit.
  std::optional<PendingReceiveCommit> commit;
};

struct ReceiveCommitOutcome {
  TransferSnapshot snapshot;  // "completed" with its "filePath", or "failed"
  // The acknowledgement of the last chunk; only when the file landed, so the
  // sender never takes a failed commit for a success.
  std::optional<FileChunkAck> last_chunk_ack;
  FileTransferCompleted completed;
};

// One file a file-clipboard approval expects.
struct ManifestSlot {
  std::string file_name;
  std::uint64_t file_size = 0;
  std::optional<std::string> relative_path;
  bool used = false;
};

// A folder approved for incoming files, found by the request's
// "destDirectory" equal to `key` (a receive intent id or a folder text).
// What an approved folder is for.
enum class ReceiveTargetKind : std::uint8_t {
  kClipboardStaging = 0,  // the staging folder of a file-clipboard offer
  kDirectPaste = 1,       // a folder of the user's, for a paste or a plain request
  kRemoteDrop = 2,        // the Desktop, for a drag and drop
};

// How long an approval made for one request or offer stays usable.
inline constexpr std::chrono::seconds kReceiveIntentLifetime{1800};

struct ApprovedReceiveTarget {
  std::string key;
  std::filesystem::path folder;
  Clock::time_point expires;
  bool direct_mode = true;
  std::optional<std::vector<ManifestSlot>> manifest;
  ReceiveTargetKind kind = ReceiveTargetKind::kDirectPaste;
};

class FileTransferManager {
 public:
  // Sweeps part files a killed agent left below the received root (it is
  // opened with open_private_root and made if missing); a failure there is
  // logged and ignored: the first receive reports it. Create the manager
  // before any receive begins.
  FileTransferManager(std::filesystem::path received_root, std::shared_ptr<const Clock> clock);
  ~FileTransferManager();
  FileTransferManager(const FileTransferManager&) = delete;
  FileTransferManager& operator=(const FileTransferManager&) = delete;

  const std::filesystem::path& received_root() const;

  // --- sending ---

  // A new send task from an open source: quota checked (QuotaExceeded), id
  // "send_…", snapshot "pending_ack" and the FILE_TRANSFER_REQUEST
  // ("requestFrom" "client" on a controller route, else "server").
  FileResult<SendStart> start_send(const AuthorizedRoute& route, SendSource source,
                                   const SendOptions& options);
  // The peer's FILE_OPERATION "send": the path is resolved below the
  // received root and the file sent from the descriptor that was checked
  // (open_safe_file_to_send's refusals), never from any other place.
  FileResult<SendStart> start_send_from_received_root(const AuthorizedRoute& route,
                                                      std::string_view path,
                                                      const SendOptions& options);

  // The receiver accepted. Not found "FILE_TRANSFER_ACK"; "FILE_TRANSFER_ACK
  // missing remote receive task id"; "FILE_TRANSFER_ACK session mismatch".
  FileResult<TransferAckOutcome> handle_transfer_ack(const AuthorizedRoute& route,
                                                     const FileTransferAck& ack);
  // Nothing while paused, with a chunk in flight, before the peer's ack or at
  // the end. Io for a failed read.
  FileResult<ChunkStep> next_file_chunk(const AuthorizedRoute& route, std::string_view task_id);
  // A copy of the stored chunk still in flight; nothing for an unknown task
  // or chunk.
  FileResult<std::optional<FilePacket>> inflight_packet(const AuthorizedRoute& route,
                                                        std::string_view task_id,
                                                        std::uint32_t chunk_index);
  // "FILE_CHUNK_ACK session mismatch", "FILE_CHUNK_ACK recvTaskId mismatch",
  // "FILE_CHUNK_ACK does not match an inflight chunk", "FILE_CHUNK_ACK byte
  // count mismatch", "transfer size overflow", "acked bytes exceed file
  // size"; a refused acknowledgement changes nothing.
  FileResult<ChunkAckOutcome> handle_chunk_ack(const AuthorizedRoute& route,
                                               const FileChunkAck& ack);
  // Whether the send task is paused (false for an unknown task).
  bool send_task_paused(std::string_view task_id) const;

  // --- both sides ---

  // "pause"/"paused", "resume"/"resumed", "cancel"/"canceled"/"cancelled"
  // (trimmed, ASCII case ignored), else "unsupported transfer control
  // action: {action}"; a send task first, then a receive task of the route.
  FileResult<ControlOutcome> control_transfer(const AuthorizedRoute& route,
                                              std::string_view task_id, std::string_view action);
  // Snapshot "cancelled"; the part file of a receive is removed. A receive
  // whose commit is running answers "committing" and stays: its file is
  // landing already.
  FileResult<TransferSnapshot> cancel_transfer(const AuthorizedRoute& route,
                                               std::string_view task_id);
  // The send task could not reach the peer for too long: removed, with
  // "reason": "connection unavailable".
  std::optional<TaskEnd> fail_transfer(std::string_view task_id);
  // Tasks without activity for more than 600 s, removed.
  std::vector<IdleRemoval> cleanup_idle();
  // Every task and cache entry of the peer id (of that lease only, when
  // given); answers the removed task ids.
  std::vector<std::string> cancel_peer(std::string_view peer_id,
                                       std::optional<std::uint64_t> lease);
  void cancel_all();
  // Drops cache entries older than 60 s and expired approved targets; every
  // call that comes from the network does this first.
  void expire_completed_caches();

  // --- receiving ---

  // Refusals in the order checked: "expected FILE_TRANSFER_REQUEST",
  // "directory transfer is deferred", "missing taskId or sessionId", the file
  // name's, "duplicate transfer request changed metadata", QuotaExceeded
  // (tasks, bytes, free space), the approved target's ("FILE_TRANSFER_REQUEST
  // does not match approved clipboard manifest", "approved clipboard
  // manifest slot was already consumed", "unknown or expired approved
  // receive intent"), the conflict policy's and the part file's. A refused
  // request leaves nothing on disk and revokes the approved target it named.
  FileResult<ReceiveAcceptance> handle_transfer_request(const AuthorizedRoute& route,
                                                        const FileTransferRequest& request);
  // A chunk for a receive task. "receive task already failed", "receive task
  // is paused", "duplicate chunk has no ACK history"; a chunk out of order
  // ("non-contiguous file chunk"), of a bad length ("invalid file chunk
  // length"), past the size ("received bytes exceed file size") or that
  // cannot be written fails the task (the outcome's failure).
  FileResult<FileDataOutcome> handle_file_data(const AuthorizedRoute& route,
                                               std::string_view task_id, std::uint32_t chunk_index,
                                               std::span<const std::uint8_t> data);
  // The result of PendingReceiveCommit::finish. "receive task is not
  // committing". A task removed while its commit ran (cancel_peer,
  // cancel_all) is not found here, though its file has landed.
  FileResult<ReceiveCommitOutcome> finish_receive_commit(
      const AuthorizedRoute& route, std::string_view task_id,
      const FileResult<std::filesystem::path>& commit_result);

  // "approved receive target is already expired"; more than 64 live targets
  // of one route is QuotaExceeded. Replaces a target under the same key.
  FileResult<void> approve_receive_target(const AuthorizedRoute& route,
                                          ApprovedReceiveTarget target);
  void revoke_receive_target(const AuthorizedRoute& route, std::string_view key);
  bool receive_task_exists(const AuthorizedRoute& route, std::string_view task_id) const;
  // Whether the request repeats one this route made for a running receive
  // (same sender task id) or for one completed within 60 s (same sender task
  // id, session, name, size and relative path, whatever destination it
  // names). handle_transfer_request answers a repeat from that receive.
  bool repeats_known_request(const AuthorizedRoute& route,
                             const FileTransferRequest& request) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kivo::files
