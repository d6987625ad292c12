/*
 * Keeps the in-memory list of recent transfers shown by a status item, keyed by route, lease and
 * task id. Recording and updating turn transfer snapshots into display entries with a cleaned name
 * and a destination label. Finishing, failing and cancelling change an entry's state in place. All
 * table access happens under mutex_, while calls to the refresh hook run only after the lock is
 * released. A linger timer is armed through the hooks when finished entries are present, and
 * remove_finished clears them out.
 */
#include "kivo/files/transfer_activity.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kivo/core/ascii_text.hpp"
#include "kivo/core/display_text.hpp"
#include "kivo/core/utf8.hpp"
#include "kivo/protocol/string_enum.hpp"

namespace kivo::files {
namespace {

constexpr std::size_t kMaxDisplayChars = 48;
constexpr std::size_t kCutDisplayChars = 45;

// Clamps at the maximum instead of wrapping, so a huge size cannot make a summed total smaller.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Whether `inner` lies at or below `outer`, component by component.
bool lies_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Compares element by element and fails if inner runs out first: "/tmp/k/a" lies below "/tmp/k",
  // "/tmp/k" lies below itself, and "/tmp/kx" does not.
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

TransferActivityState activity_state_from_status(std::string_view status) {
  const std::string word = normalized_word(status);
  if (word == "completed") return TransferActivityState::kCompleted;
  if (word == "failed" || word == "error") return TransferActivityState::kFailed;
  if (word == "cancel" || word == "canceled" || word == "cancelled") {
    return TransferActivityState::kCancelled;
  }
  // Any other status word, including an unknown one, counts as still active.
  return TransferActivityState::kActive;
}

std::string sanitize_display_name(std::string_view name) {
  std::u32string words;
  bool pending_space = false;
  for (char32_t c : code_points(name)) {
    // A run of control, direction-mark or white-space characters becomes one space; leading and
    // trailing runs vanish, because a space is only written before a kept character that follows
    // it.
    if (is_control_or_direction_mark(c) || is_unicode_white_space(c)) {
      pending_space = !words.empty();
      continue;
    }
    if (pending_space) words.push_back(U' ');
    pending_space = false;
    words.push_back(c);
  }
  if (words.empty()) return "file";
  // The cut keeps the result at 48 characters: a 50-character name becomes its first 45 characters
  // plus "...".
  const bool cut = words.size() > kMaxDisplayChars;
  if (cut) words.resize(kCutDisplayChars);
  return cut ? to_utf8(words) + "..." : to_utf8(words);
}

std::string destination_label(const std::filesystem::path& folder,
                              const std::optional<std::filesystem::path>& home,
                              const std::filesystem::path& received_root) {
  // The checks run in this order: Desktop, then anything at or below the staging root, then the
  // folder's own name, then the fallback label.
  if (home && folder == *home / "Desktop") return std::string(kDesktopDestinationLabel);
  if (lies_below(folder, received_root)) return std::string(kStagingDestinationLabel);
  const std::filesystem::path last = folder.filename();
  const std::string text = last.native();
  // The folder's name is shown only when it is UTF-8, not blank, and not "." or "..".
  if (text != "." && text != ".." && is_utf8(text) && !is_blank(text)) {
    return sanitize_display_name(text);
  }
  return std::string(kFallbackDestinationLabel);
}

TransferActivityRegistry::TransferActivityRegistry(std::shared_ptr<const Clock> clock,
                                                   std::optional<std::filesystem::path> home,
                                                   std::filesystem::path received_root)
    : clock_(std::move(clock)), home_(std::move(home)), received_root_(std::move(received_root)) {}

// The pointer is stored as given and never deleted here; passing null detaches the status item.
void TransferActivityRegistry::attach_status_item(StatusItemHooks* hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = hooks;
}

// Transferred bytes are clamped to the file size, and the state comes from the status's protocol
// name, looked up by the enum's numeric value.
TransferActivity TransferActivityRegistry::make_entry(std::uint64_t route_id, std::uint64_t lease,
                                                      const TransferSnapshot& snapshot,
                                                      std::string label) const {
  return TransferActivity{
      .transfer_id = snapshot.task_id,
      .route_id = route_id,
      .lease = lease,
      .name = sanitize_display_name(snapshot.file_name),
      .destination_label = std::move(label),
      .updated_at = clock_->now(),
      .total_bytes = snapshot.file_size,
      .transferred_bytes = std::min(snapshot.bytes_transferred, snapshot.file_size),
      .state = activity_state_from_status(protocol::StringEnum<TransferStatus>::names.at(
          static_cast<std::size_t>(snapshot.status)))};
}

// Caller must hold mutex_.
bool TransferActivityRegistry::any_finished_locked() const {
  return std::any_of(table_.begin(), table_.end(),
                     [](const auto& entry) { return is_finished(entry.second.state); });
}

// Caller must hold mutex_; with no hooks attached, nothing is armed.
void TransferActivityRegistry::arm_locked() {
  if (hooks_) hooks_->arm_linger_timer();
}

// The hooks pointer is read under the lock but the refresh runs after it, so a hook that calls
// back into the registry does not run while mutex_ is held.
void TransferActivityRegistry::after_unlock(After after) {
  if (after != After::kRefresh) return;
  StatusItemHooks* hooks = nullptr;
  {
    std::lock_guard lock(mutex_);
    hooks = hooks_;
  }
  if (hooks) hooks->request_status_refresh();
}

void TransferActivityRegistry::record(std::uint64_t route_id, std::uint64_t lease,
                                      const TransferSnapshot& snapshot,
                                      const std::filesystem::path& folder) {
  {
    std::lock_guard lock(mutex_);
    TransferActivity entry =
        make_entry(route_id, lease, snapshot, destination_label(folder, home_, received_root_));
    const bool finished = is_finished(entry.state);
    // A later record for the same route, lease and task replaces the earlier entry.
    table_.insert_or_assign(Key{route_id, lease, snapshot.task_id}, std::move(entry));
    // The timer is armed while any finished entry is in the table, not only when this entry is
    // finished.
    if (finished || any_finished_locked()) arm_locked();
  }
  after_unlock(After::kRefresh);
}

void TransferActivityRegistry::record_refused(std::uint64_t route_id, std::uint64_t lease,
                                              std::string task_id, std::string_view file_name,
                                              std::uint64_t file_size,
                                              const std::filesystem::path& folder) {
  // A refused transfer is recorded as failed, with its name and size, so it still appears in the
  // list.
  TransferSnapshot snapshot;
  snapshot.task_id = std::move(task_id);
  snapshot.file_name = std::string(file_name);
  snapshot.file_size = file_size;
  snapshot.status = TransferStatus::kFailed;
  record(route_id, lease, snapshot, folder);
}

void TransferActivityRegistry::update(std::uint64_t route_id, std::uint64_t lease,
                                      const TransferSnapshot& snapshot, bool force) {
  // force makes a refresh happen even when the throttle below would skip it.
  After after = force ? After::kRefresh : After::kNothing;
  {
    std::lock_guard lock(mutex_);
    Key key{route_id, lease, snapshot.task_id};
    auto found = table_.find(key);
    const bool existed = found != table_.end();
    const bool was_finished = existed && is_finished(found->second.state);
    // A known entry keeps its label; a new one gets the received root's label, which is the
    // staging label unless the root is the home's Desktop.
    std::string label = existed ? found->second.destination_label
                                : destination_label(received_root_, home_, received_root_);
    TransferActivity entry = make_entry(route_id, lease, snapshot, std::move(label));
    const bool now_finished = is_finished(entry.state);
    table_.insert_or_assign(std::move(key), std::move(entry));

    if (!now_finished && !was_finished) {
      const std::uint32_t percent = summary_percent(table_);
      const Clock::time_point now = clock_->now();
      // While everything stays running, a refresh is skipped if the summary percent equals the
      // last one shown and kSummaryRefreshInterval has not passed; two quick updates at 40%
      // refresh only once.
      const bool unchanged_lately = last_summary_ && last_summary_->percent == percent &&
                                    now - last_summary_->shown < kSummaryRefreshInterval;
      if (!unchanged_lately) {
        last_summary_ = LastSummary{percent, now};
        after = After::kRefresh;
      }
      // A new running entry arms the timer when finished entries are already waiting.
      if (!existed && any_finished_locked()) arm_locked();
    } else {
      // Any move into or out of a finished state refreshes, but only the move into one arms the
      // timer.
      after = After::kRefresh;
      if (now_finished && !was_finished) arm_locked();
    }
  }
  after_unlock(after);
}

void TransferActivityRegistry::finish(std::uint64_t route_id, std::uint64_t lease,
                                      std::string_view task_id, bool completed) {
  {
    std::lock_guard lock(mutex_);
    auto found = table_.find(Key{route_id, lease, std::string(task_id)});
    // An unknown task is ignored, and no refresh is requested.
    if (found == table_.end()) return;
    TransferActivity& entry = found->second;
    entry.state = completed ? TransferActivityState::kCompleted : TransferActivityState::kFailed;
    // A completed entry is shown as full even if the last snapshot lagged behind.
    if (completed) entry.transferred_bytes = entry.total_bytes;
    entry.updated_at = clock_->now();
    arm_locked();
  }
  after_unlock(After::kRefresh);
}

void TransferActivityRegistry::fail(std::uint64_t route_id, std::uint64_t lease,
                                    std::string_view task_id) {
  {
    std::lock_guard lock(mutex_);
    auto found = table_.find(Key{route_id, lease, std::string(task_id)});
    if (found == table_.end()) return;
    found->second.state = TransferActivityState::kFailed;
    found->second.updated_at = clock_->now();
    arm_locked();
  }
  after_unlock(After::kRefresh);
}

void TransferActivityRegistry::cancel_tasks(std::uint64_t lease,
                                            const std::vector<std::string>& task_ids) {
  // Selects only the named tasks under this lease, whatever their route.
  cancel_where([&](const Key& key) {
    return key.lease == lease &&
           std::find(task_ids.begin(), task_ids.end(), key.task_id) != task_ids.end();
  });
}

void TransferActivityRegistry::cancel_all() {
  cancel_where([](const Key&) { return true; });
}

void TransferActivityRegistry::cancel_where(const std::function<bool(const Key&)>& selected) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    // All entries cancelled in this pass share one timestamp.
    const Clock::time_point now = clock_->now();
    for (auto& [key, entry] : table_) {
      // Finished entries keep their final state, so a cancel never overrides completed or failed.
      if (is_finished(entry.state) || !selected(key)) continue;
      entry.state = TransferActivityState::kCancelled;
      entry.updated_at = now;
      changed = true;
    }
    if (changed) arm_locked();
  }
  after_unlock(changed ? After::kRefresh : After::kNothing);
}

std::vector<TransferActivity> TransferActivityRegistry::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<TransferActivity> out;
  out.reserve(table_.size());
  // Entries are copied out under the lock, in key order.
  for (const auto& [key, entry] : table_) out.push_back(entry);
  return out;
}

std::size_t TransferActivityRegistry::remove_finished() {
  std::lock_guard lock(mutex_);
  const std::size_t removed =
      std::erase_if(table_, [](const auto& entry) { return is_finished(entry.second.state); });
  // Forgetting the last summary makes the next update of a running transfer refresh.
  last_summary_.reset();
  return removed;
}

std::uint32_t TransferActivityRegistry::summary_percent(
    const std::map<Key, TransferActivity>& table) {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  for (const auto& [key, entry] : table) {
    // Finished entries are left out, so the percent covers only work still in progress.
    if (is_finished(entry.state)) continue;
    done = saturating_add(done, entry.transferred_bytes);
    total = saturating_add(total, entry.total_bytes);
  }
  // With nothing unfinished, or only zero-size transfers, the summary is 100.
  if (total == 0) return 100;
  // 100 × done ÷ total in 128 bits: 100 × done may not fit in 64.
  __extension__ using Wide = unsigned __int128;
  // Example: done 50 and total 200 give 25; the min keeps the result at most 100.
  const auto percent = static_cast<std::uint64_t>((static_cast<Wide>(done) * 100) / total);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(percent, 100));
}

}  // namespace kivo::files
