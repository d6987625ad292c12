// The manager as a whole: start-up, controls that apply to both sides,
// clean-up of idle tasks and the caches.
#include "kivo/files/transfer_manager.hpp"

#include "kivo/core/log.hpp"
#include "kivo/core/utf8.hpp"
#include "kivo/files/part_sweep.hpp"
#include "kivo/files/safe_paths.hpp"
#include "transfer_state.hpp"

namespace kivo::files {

namespace {

constexpr std::string_view kLogTarget = "kivo_file";

enum class ControlAction { kPause, kResume, kCancel };

// Past-tense forms are accepted as well as commands, so "paused" means pause; any other word
// yields nullopt.
std::optional<ControlAction> parse_action(std::string_view action) {
  std::string word = normalized_word(action);
  if (word == "pause" || word == "paused") return ControlAction::kPause;
  if (word == "resume" || word == "resumed") return ControlAction::kResume;
  if (word == "cancel" || word == "canceled" || word == "cancelled") return ControlAction::kCancel;
  return std::nullopt;
}

}  // namespace

FileTransferControl peer_control_document(const TransferSnapshot& snapshot,
                                          std::string_view action) {
  FileTransferControl document;
  // Only the exact word "cancel" produces the cancel message type; every other action, "pause"
  // included, goes out as a control message.
  document.type = action == "cancel" ? "FILE_TRANSFER_CANCEL" : "FILE_TRANSFER_CONTROL";
  // The peer's own task id is used when known, and ours is sent alongside it as local_task_id.
  document.task_id = snapshot.peer_task_id.value_or(snapshot.task_id);
  document.local_task_id = snapshot.task_id;
  document.action = std::string(action);
  document.session_id = snapshot.session_id;
  return document;
}

FileTransferManager::FileTransferManager(std::filesystem::path received_root,
                                         std::shared_ptr<const Clock> clock)
    : state_(std::make_unique<State>()) {
  state_->received_root = std::move(received_root);
  state_->clock = std::move(clock);
  // If the root cannot be opened, the manager is still built, only without the sweep of leftover
  // part files.
  FileResult<UniqueFd> root = open_private_root(state_->received_root);
  if (!root) {
    KIVO_WARN(kLogTarget, "failed to open received root",
              log::field("error", root.error().display()));
    return;
  }
  // Part files left in the received root by an earlier run are removed while the manager is being
  // built.
  FileResult<std::size_t> swept = sweep_part_files(root->get());
  if (!swept) {
    KIVO_WARN(kLogTarget, "failed to sweep part files",
              log::field("error", swept.error().display()));
  } else if (*swept > 0) {
    KIVO_INFO(kLogTarget, "removed part files left by an earlier run", log::field("count", *swept));
  }
}

FileTransferManager::~FileTransferManager() = default;

const std::filesystem::path& FileTransferManager::received_root() const {
  return state_->received_root;
}

FileResult<ControlOutcome> FileTransferManager::control_transfer(const AuthorizedRoute& route,
                                                                 std::string_view task_id,
                                                                 std::string_view action) {
  // Every control checks the route first, and expired cache entries are dropped before the task is
  // looked up.
  if (auto ok = route.check(); !ok) return fail(std::move(ok).error());
  expire_completed_caches();
  std::optional<ControlAction> parsed = parse_action(action);
  if (!parsed) return invalid(fmt::format("unsupported transfer control action: {}", action));
  if (*parsed == ControlAction::kCancel) {
    FileResult<TransferSnapshot> snapshot = cancel_transfer(route, task_id);
    if (!snapshot) return fail(std::move(snapshot).error());
    return ControlOutcome{std::move(*snapshot), std::nullopt, std::nullopt};
  }
  // Anything other than cancel is pause or resume here, so pause is false for a resume.
  bool pause = *parsed == ControlAction::kPause;
  // Sends are keyed by task id alone, so ownership is checked separately; receives below are keyed
  // through route_key, so another route's lookup simply finds nothing.
  if (auto send = state_->sends.find(std::string(task_id)); send != state_->sends.end()) {
    SendTask& task = send->second;
    if (!route.owns(task.peer_id, task.lease)) {
      return fail(FileTransferError::route_not_authorized());
    }
    task.paused = pause;
    task.last_activity = state_->now();
    ControlOutcome outcome{
        task.snapshot(pause ? TransferStatus::kPaused : TransferStatus::kSending), std::nullopt,
        std::nullopt};
    // A pause only records the flag and produces no packet.
    if (pause) return outcome;
    // On resume, the first in-flight chunk in the map's order is sent again instead of reading a
    // new one.
    if (!task.inflight.empty()) {
      outcome.packet = task.inflight.begin()->second.packet;
      return outcome;
    }
    FileResult<ChunkStep> step = state_->read_next_chunk(send);
    if (!step) return fail(std::move(step).error());
    outcome.packet = std::move(step->packet);
    // If reading the next chunk ended the send, the outcome carries that failure and its snapshot
    // in place of the sending snapshot.
    if (step->failure) {
      outcome.snapshot = step->failure->snapshot;
      outcome.end = std::move(step->failure);
    }
    return outcome;
  }
  auto receive = state_->receives.find(route_key(route, task_id));
  if (receive == state_->receives.end()) {
    return fail(FileTransferError::task_not_found(std::string(task_id)));
  }
  ReceiveTask& task = receive->second;
  task.paused = pause;
  task.last_activity = state_->now();
  // A committing receive reports committing whatever was asked, though the paused flag is still
  // stored.
  TransferStatus status = task.committing ? TransferStatus::kCommitting
                          : pause         ? TransferStatus::kPaused
                                          : TransferStatus::kReceiving;
  return ControlOutcome{task.snapshot(status), std::nullopt, std::nullopt};
}

FileResult<TransferSnapshot> FileTransferManager::cancel_transfer(const AuthorizedRoute& route,
                                                                  std::string_view task_id) {
  if (auto ok = route.check(); !ok) return fail(std::move(ok).error());
  if (auto send = state_->sends.find(std::string(task_id)); send != state_->sends.end()) {
    if (!route.owns(send->second.peer_id, send->second.lease)) {
      return fail(FileTransferError::route_not_authorized());
    }
    return state_->end_send(send, TransferStatus::kCancelled, "cancelled").snapshot;
  }
  auto receive = state_->receives.find(route_key(route, task_id));
  if (receive == state_->receives.end()) {
    return fail(FileTransferError::task_not_found(std::string(task_id)));
  }
  // A receive that is committing is not cancelled; its current snapshot is returned instead.
  if (receive->second.committing) return receive->second.snapshot(TransferStatus::kCommitting);
  return state_->end_receive(receive, TransferStatus::kCancelled, "cancelled").snapshot;
}

std::vector<IdleRemoval> FileTransferManager::cleanup_idle() {
  expire_completed_caches();
  const Clock::time_point now = state_->now();
  // A task counts as idle only once strictly more than kIdleTaskLimit has passed since its last
  // activity.
  auto idle = [&](Clock::time_point last) { return now - last > kIdleTaskLimit; };
  const std::string reason = "transfer idle timeout";
  std::vector<IdleRemoval> removed;
  // Each timed-out task is paired with a cancel document for its peer, so the caller can tell the
  // other side.
  auto add = [&](TaskEnd end) {
    FileTransferControl cancel = peer_control_document(end.snapshot, "cancel");
    removed.push_back(IdleRemoval{std::move(end), std::move(cancel)});
  };
  for (auto it = state_->sends.begin(); it != state_->sends.end();) {
    // The iterator moves on before end_send runs, so the loop stays valid if that call erases the
    // current entry.
    auto current = it++;
    if (idle(current->second.last_activity)) {
      add(state_->end_send(current, TransferStatus::kFailed, reason));
    }
  }
  for (auto it = state_->receives.begin(); it != state_->receives.end();) {
    auto current = it++;
    // A running commit finishes on its own and reports then.
    if (!current->second.committing && idle(current->second.last_activity)) {
      add(state_->end_receive(current, TransferStatus::kFailed, reason));
    }
  }
  return removed;
}

std::vector<std::string> FileTransferManager::cancel_peer(std::string_view peer_id,
                                                          std::optional<std::uint64_t> lease) {
  // Without a lease, every task of the peer matches; with one, only tasks under that lease.
  auto matches = [&](const std::string& task_peer, std::uint64_t task_lease) {
    return task_peer == peer_id && (!lease || *lease == task_lease);
  };
  std::vector<std::string> removed;
  std::erase_if(state_->sends, [&](const auto& entry) {
    if (!matches(entry.second.peer_id, entry.second.lease)) return false;
    // Sends report their map key, while receives report the task_id stored in the entry.
    removed.push_back(entry.first);
    return true;
  });
  std::erase_if(state_->receives, [&](const auto& entry) {
    if (!matches(entry.second.peer_id, entry.second.lease)) return false;
    removed.push_back(entry.second.task_id);
    return true;
  });
  // The peer's completed caches and approvals are dropped too, but they are not listed in the
  // result.
  std::erase_if(state_->completed_sends, [&](const auto& entry) {
    return matches(entry.second.peer_id, entry.second.lease);
  });
  std::erase_if(state_->completed_receives, [&](const auto& entry) {
    return matches(std::get<0>(entry.first), std::get<1>(entry.first));
  });
  std::erase_if(state_->approved, [&](const auto& entry) {
    return matches(std::get<0>(entry.first), std::get<1>(entry.first));
  });
  return removed;
}

// Everything is dropped without producing end reports or cancel documents for peers.
void FileTransferManager::cancel_all() {
  state_->sends.clear();
  state_->receives.clear();
  state_->completed_sends.clear();
  state_->completed_receives.clear();
  state_->approved.clear();
}

void FileTransferManager::expire_completed_caches() {
  const Clock::time_point now = state_->now();
  // Completed entries expire once kCompletedCacheLifetime has passed; approvals expire at their
  // own deadline, counting the deadline itself.
  std::erase_if(state_->completed_sends, [&](const auto& entry) {
    return now - entry.second.finished >= kCompletedCacheLifetime;
  });
  std::erase_if(state_->completed_receives, [&](const auto& entry) {
    return now - entry.second.finished >= kCompletedCacheLifetime;
  });
  std::erase_if(state_->approved, [&](const auto& entry) { return entry.second.expires <= now; });
}

}  // namespace kivo::files
