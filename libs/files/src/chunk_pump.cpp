/*
 * Tracks outbound FILE_DATA chunks between the transfer manager and the link. send enqueues a
 * chunk and records an acknowledgement deadline plus a receipt keyed by the link's packet id.
 * on_receipt and acknowledged then refresh or clear that state. tick, called repeatedly, resends
 * chunks whose retry delay or deadline has passed, fails tasks that have kept failing for
 * kChunkFailureLimit, and prunes idle transfers. The deadline and retry tables are keyed by
 * (route, task, chunk), failure start times by task, and receipts by packet id; the forget_* calls
 * drop entries once a task or route is gone.
 */
#include "kivo/files/chunk_pump.hpp"

#include "kivo/core/log.hpp"

namespace kivo::files {

namespace {

constexpr std::string_view kLogTarget = "kivo_file";

}  // namespace

FileChunkPump::FileChunkPump(FileTransferManager& manager, FileChunkLink& link,
                             std::shared_ptr<const Clock> clock)
    : manager_(manager), link_(link), clock_(std::move(clock)) {}

// Returns an error only for a malformed packet. A failed enqueue is reported as kRetryScheduled,
// and no deadline or receipt is recorded for that attempt.
FileResult<FileChunkPump::Sent> FileChunkPump::send(std::uint64_t route_id,
                                                    std::string_view task_id,
                                                    const FilePacket& packet) {
  if (packet.empty() || packet.front() != kFileDataPacketId) {
    return invalid("expected FILE_DATA packet");
  }
  auto chunk = decode_file_data_payload(std::span(packet).subspan(1));
  if (!chunk) return fail(FileTransferError::from_protocol(chunk.error()));
  ChunkKey key{route_id, std::string(task_id), chunk->chunk_index};
  // A successful enqueue gives the packet id that a later on_receipt call quotes back.
  Result<std::uint64_t> packet_id = link_.enqueue_file_data(route_id, *chunk);
  if (!packet_id) {
    schedule_retry(key);
    return Sent::kRetryScheduled;
  }
  // Assigning rather than inserting restarts the deadline on every resend of the same chunk.
  deadlines_[key] = clock_->now() + kChunkAckDeadline;
  receipts_[*packet_id] =
      Receipt{std::string(task_id), packet.size(), route_id, chunk->chunk_index};
  return Sent::kSent;
}

// Both inserts keep the earliest entry. Failures at t=0 and t=5 leave the task failing since t=0,
// and a retry already due stays at its first due time.
void FileChunkPump::schedule_retry(const ChunkKey& key) {
  const Clock::time_point now = clock_->now();
  failing_since_.try_emplace(std::get<1>(key), Failing{now, std::get<0>(key)});
  if (!retries_.try_emplace(key, now + kChunkRetryDelay).second) {
    KIVO_TRACE(kLogTarget, "file chunk retry already scheduled",
               log::field("route_id", std::get<0>(key)), log::field("task_id", std::get<1>(key)),
               log::field("chunk_index", std::get<2>(key)));
  }
}

void FileChunkPump::clear_chunk(const ChunkKey& key) {
  deadlines_.erase(key);
  retries_.erase(key);
}

// A real acknowledgement is the only event that resets the task's failure clock, besides
// forgetting the task.
void FileChunkPump::acknowledged(std::uint64_t route_id, std::string_view task_id,
                                 std::uint32_t chunk_index) {
  failing_since_.erase(std::string(task_id));
  clear_chunk(ChunkKey{route_id, std::string(task_id), chunk_index});
}

// Returns false only when the packet id is unknown to this pump. Returning true means the receipt
// was consumed, even when it was ignored.
bool FileChunkPump::on_receipt(std::uint64_t route_id, std::uint64_t packet_id, bool accepted) {
  auto found = receipts_.find(packet_id);
  if (found == receipts_.end()) return false;
  // The receipt is removed before any check, so each packet id is handled at most once.
  Receipt receipt = std::move(found->second);
  receipts_.erase(found);
  if (receipt.route_id != route_id) {
    KIVO_TRACE(kLogTarget, "ignored outbound file receipt for mismatched route",
               log::field("route_id", route_id), log::field("expected_route_id", receipt.route_id),
               log::field("packet_id", packet_id), log::field("packet_len", receipt.packet_len));
    // The chunk's deadline and retry state are left untouched here; only the receipt is dropped.
    return true;
  }
  ChunkKey key{route_id, receipt.task_id, receipt.chunk_index};
  Result<AuthorizedRoute> route = link_.authorize(route_id);
  if (!route) {
    KIVO_TRACE(kLogTarget, "ignored outbound file receipt for missing route",
               log::field("error", route.error()), log::field("route_id", route_id),
               log::field("packet_id", packet_id), log::field("packet_len", receipt.packet_len));
    clear_chunk(key);
    return true;
  }
  // An error means the manager could not be asked. An empty value means the chunk is no longer in
  // flight, so any timers for it are pointless.
  auto inflight = manager_.inflight_packet(*route, receipt.task_id, receipt.chunk_index);
  if (!inflight || !*inflight) {
    if (!inflight) {
      KIVO_WARN(kLogTarget, "failed to inspect outbound file chunk",
                log::field("error", inflight.error().display()), log::field("route_id", route_id),
                log::field("packet_id", packet_id), log::field("task_id", receipt.task_id),
                log::field("chunk_index", receipt.chunk_index));
    } else {
      KIVO_TRACE(kLogTarget, "ignored stale outbound file receipt",
                 log::field("route_id", route_id), log::field("packet_id", packet_id),
                 log::field("task_id", receipt.task_id),
                 log::field("chunk_index", receipt.chunk_index),
                 log::field("packet_len", receipt.packet_len));
    }
    clear_chunk(key);
    return true;
  }
  auto deadline = deadlines_.find(key);
  // A link receipt proves progress, so the ack deadline restarts, but it is not cleared: only
  // acknowledged ends the wait.
  if (deadline != deadlines_.end()) deadline->second = clock_->now() + kChunkAckDeadline;
  // A rejected packet starts or continues the task's failure clock through schedule_retry.
  if (accepted) {
    retries_.erase(key);
  } else {
    schedule_retry(key);
  }
  return true;
}

// Receipts are matched by the task id stored in each one, because they are keyed by packet id.
void FileChunkPump::forget_task(std::string_view task_id) {
  auto of_task = [&](const auto& entry) { return std::get<1>(entry.first) == task_id; };
  std::erase_if(deadlines_, of_task);
  std::erase_if(retries_, of_task);
  failing_since_.erase(std::string(task_id));
  std::erase_if(receipts_, [&](const auto& entry) { return entry.second.task_id == task_id; });
}

void FileChunkPump::forget_all() {
  deadlines_.clear();
  retries_.clear();
  failing_since_.clear();
  receipts_.clear();
}

// Unlike forget_task, this leaves failure start times in place, so tick may still fail those
// tasks.
void FileChunkPump::forget_route(std::uint64_t route_id) {
  auto of_route = [&](const auto& entry) { return std::get<0>(entry.first) == route_id; };
  std::erase_if(deadlines_, of_route);
  std::erase_if(retries_, of_route);
  std::erase_if(receipts_, [&](const auto& entry) { return entry.second.route_id == route_id; });
}

// tick has already removed the key from its table. Each early return therefore leaves the chunk
// with no timer until something sends it again.
void FileChunkPump::resend(const ChunkKey& key, bool timed_out) {
  const auto& [route_id, task_id, chunk_index] = key;
  if (manager_.send_task_paused(task_id)) {
    KIVO_TRACE(kLogTarget,
               timed_out ? "paused timed-out file chunk retry skipped"
                         : "paused delayed file chunk retry skipped",
               log::field("route_id", route_id), log::field("task_id", task_id),
               log::field("chunk_index", chunk_index));
    return;
  }
  Result<AuthorizedRoute> route = link_.authorize(route_id);
  if (!route) {
    KIVO_WARN(kLogTarget,
              timed_out ? "failed to resolve route for timed-out file chunk retry"
                        : "failed to resolve route for delayed file chunk retry",
              log::field("error", route.error()), log::field("route_id", route_id),
              log::field("task_id", task_id), log::field("chunk_index", chunk_index));
    return;
  }
  auto packet = manager_.inflight_packet(*route, task_id, chunk_index);
  if (!packet) {
    KIVO_WARN(kLogTarget,
              timed_out ? "failed to read cached packet for timed-out retry"
                        : "failed to read cached packet for delayed retry",
              log::field("error", packet.error().display()), log::field("route_id", route_id),
              log::field("task_id", task_id), log::field("chunk_index", chunk_index));
    return;
  }
  if (!*packet) {
    KIVO_TRACE(kLogTarget,
               timed_out ? "timed-out file chunk is no longer inflight"
                         : "no cached packet available for delayed retry",
               log::field("route_id", route_id), log::field("task_id", task_id),
               log::field("chunk_index", chunk_index));
    return;
  }
  // Resending goes through send, which records a fresh deadline and receipt, or schedules another
  // retry if the link refuses.
  auto sent = send(route_id, task_id, **packet);
  if (!sent) {
    KIVO_WARN(kLogTarget,
              timed_out ? "failed to retry timed-out file chunk"
                        : "failed to retry file chunk after delay",
              log::field("error", sent.error().display()), log::field("route_id", route_id),
              log::field("task_id", task_id), log::field("chunk_index", chunk_index));
  }
}

FileChunkPump::TickReport FileChunkPump::tick() {
  const Clock::time_point now = clock_->now();
  // Due entries are removed before they are resent, so timers that send adds again are not seen or
  // erased in the same pass.
  auto take_due = [&](std::map<ChunkKey, Clock::time_point>& table) {
    std::vector<ChunkKey> due;
    for (auto it = table.begin(); it != table.end();) {
      if (it->second <= now) {
        due.push_back(it->first);
        it = table.erase(it);
      } else {
        ++it;
      }
    }
    return due;
  };
  // Retries run first. A successful resend overwrites that chunk's deadline with a later one, so a
  // chunk due in both tables is not sent twice when kChunkAckDeadline is positive.
  for (const ChunkKey& key : take_due(retries_)) resend(key, false);
  for (const ChunkKey& key : take_due(deadlines_)) resend(key, true);

  TickReport report;
  // Expired tasks are collected first because forget_task erases from failing_since_, which would
  // break the loop over it.
  std::vector<std::pair<std::string, std::uint64_t>> failing;
  for (const auto& [task_id, state] : failing_since_) {
    if (now - state.since >= kChunkFailureLimit) failing.emplace_back(task_id, state.route_id);
  }
  for (const auto& [task_id, route_id] : failing) {
    forget_task(task_id);
    // A task is reported only when the manager actually ended a transfer for it.
    if (auto end = manager_.fail_transfer(task_id)) {
      report.failed.push_back(FailedTask{route_id, std::move(*end)});
    }
  }
  report.idle = manager_.cleanup_idle();
  // Transfers the manager removed as idle also lose their chunk state here.
  for (const IdleRemoval& removed : report.idle) forget_task(removed.end.snapshot.task_id);
  return report;
}

}  // namespace kivo::files
