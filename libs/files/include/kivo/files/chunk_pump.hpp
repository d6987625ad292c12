// FileChunkPump: puts the manager's FILE_DATA packets on the bulk socket and
// keeps them moving: a chunk without acknowledgement is sent again 10 s
// after it went out, a chunk the writer would not take is tried again 120 ms
// later, and a task whose chunks have found no way out for 120 s fails with
// "connection unavailable". Idle tasks are cleaned up on the same tick.
//
// The socket and the route table stay with the agent, behind FileChunkLink;
// the pump keeps only its tables (keyed by route id, task id and chunk
// index) and the packet ids awaiting the service's receipt. Retries run on
// tick(): a retry due 120 ms after a failure goes out at the next tick.
//
// Threads: not synchronised; called with the same lock as the manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kivo/core/clock.hpp"
#include "kivo/core/result.hpp"
#include "kivo/files/authorized_route.hpp"
#include "kivo/files/file_data.hpp"
#include "kivo/files/transfer_manager.hpp"

namespace kivo::files {

inline constexpr std::chrono::seconds kChunkAckDeadline{10};
inline constexpr std::chrono::milliseconds kChunkRetryDelay{120};
inline constexpr std::chrono::seconds kChunkFailureLimit{120};

// The agent's bulk socket and route table, as the pump sees them.
class FileChunkLink {
 public:
  virtual ~FileChunkLink() = default;
  // Hands a FileData bulk frame for the route to the bulk writer without
  // waiting and answers the packet id it carries (never 0). Congested when
  // the queue is full, NotConnected when the writer has ended,
  // "agent bulk fd is not installed" without a bulk socket.
  virtual Result<std::uint64_t> enqueue_file_data(std::uint64_t route_id,
                                                  const FileDataView& chunk) = 0;
  // The route's authorization now; an error when the route or its lease is
  // gone.
  virtual Result<AuthorizedRoute> authorize(std::uint64_t route_id) = 0;
};

class FileChunkPump {
 public:
  // Both must outlive the pump.
  FileChunkPump(FileTransferManager& manager, FileChunkLink& link,
                std::shared_ptr<const Clock> clock);

  enum class Sent : std::uint8_t { kSent, kRetryScheduled };
  // Sends a packet the manager answered for the send task `task_id` (the
  // packet itself names the receiver's task). A writer that does not take it
  // schedules a retry (kRetryScheduled); only a packet that is not FILE_DATA
  // ("expected FILE_DATA packet") or does not decode is an error.
  FileResult<Sent> send(std::uint64_t route_id, std::string_view task_id, const FilePacket& packet);

  // An acknowledgement of the chunk arrived (whatever the manager made of
  // it): the task's failure clock stops, the chunk's deadline and retry go.
  void acknowledged(std::uint64_t route_id, std::string_view task_id, std::uint32_t chunk_index);

  // The service's receipt of a bulk frame; false when the packet id is not a
  // chunk's (it belongs to another bulk user). Accepted: a queued retry
  // goes and an armed deadline restarts. Rejected: the deadline restarts and
  // a retry is scheduled.
  bool on_receipt(std::uint64_t route_id, std::uint64_t packet_id, bool accepted);

  // Forgets everything of a task that ended (completed, cancelled, failed).
  void forget_task(std::string_view task_id);
  // Forgets everything (the manager dropped every task).
  void forget_all();
  // Forgets the deadlines, retries and receipts of a route that went away;
  // its tasks' failure clocks keep running.
  void forget_route(std::uint64_t route_id);

  // A task that failed for want of a connection, with the route its
  // chunks were last sent on (where its events go).
  struct FailedTask {
    std::uint64_t route_id = 0;
    TaskEnd end;
  };
  // What one maintenance tick ended: tasks failed for want of a connection,
  // and tasks removed for idleness (their routes by peer id and lease).
  struct TickReport {
    std::vector<FailedTask> failed;
    std::vector<IdleRemoval> idle;
  };
  // In order: due retries, passed deadlines (both skipped while the task is
  // paused; resuming sends the chunk again), failure clocks of 120 s,
  // clean-up of idle tasks.
  TickReport tick();

  // For tests and diagnostics: the tables' sizes.
  std::size_t armed_deadlines() const { return deadlines_.size(); }
  std::size_t queued_retries() const { return retries_.size(); }

 private:
  using ChunkKey = std::tuple<std::uint64_t, std::string, std::uint32_t>;
  struct Receipt {
    std::string task_id;
    std::size_t packet_len = 0;
    std::uint64_t route_id = 0;
    std::uint32_t chunk_index = 0;
  };

  void schedule_retry(const ChunkKey& key);
  void clear_chunk(const ChunkKey& key);
  // Sends the stored packet of the chunk again, after a failed hand-over or
  // (timed_out) a missing acknowledgement.
  void resend(const ChunkKey& key, bool timed_out);

  FileTransferManager& manager_;
  FileChunkLink& link_;
  std::shared_ptr<const Clock> clock_;
  std::map<ChunkKey, Clock::time_point> deadlines_;
  std::map<ChunkKey, Clock::time_point> retries_;
  struct Failing {
    Clock::time_point since;
    std::uint64_t route_id = 0;
  };
  std::map<std::string, Failing> failing_since_;  // by task id
  std::map<std::uint64_t, Receipt> receipts_;     // by packet id
};

}  // namespace kivo::files
