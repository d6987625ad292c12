// TransferActivityRegistry: the process-wide table of the transfers the
// status item shows, keyed by (route id, lease, task id), with the display
// texts it shows them by.
//
// The file feature records and updates entries from its transfers'
// snapshots; the status item reads them and removes finished ones after they
// lingered. While no status item is attached (attach_status_item), entries
// are still recorded, but no linger timer is armed and no refresh requested.
//
// Threads: every method is safe from any thread; one mutex guards the table.
// StatusItemHooks::arm_linger_timer is called with that mutex held (it must
// only schedule), request_status_refresh after it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kivo/core/clock.hpp"
#include "kivo/files/transfer_documents.hpp"

namespace kivo::files {

enum class TransferActivityState : std::uint8_t {
  kActive = 0,
  kCompleted = 1,
  kFailed = 2,
  kCancelled = 3,
};

// "completed"; "failed" or "error"; "cancel", "canceled" or "cancelled";
// anything else is active. Trimmed, ASCII case ignored.
TransferActivityState activity_state_from_status(std::string_view status);

inline bool is_finished(TransferActivityState state) {
  return state != TransferActivityState::kActive;
}

struct TransferActivity {
  std::string transfer_id;
  std::uint64_t route_id = 0;
  std::uint64_t lease = 0;
  std::string name;               // sanitize_display_name of the file name
  std::string destination_label;  // destination_label of the folder
  Clock::time_point updated_at;
  std::uint64_t total_bytes = 0;
  std::uint64_t transferred_bytes = 0;  // never above total_bytes
  TransferActivityState state = TransferActivityState::kActive;
  friend bool operator==(const TransferActivity&, const TransferActivity&) = default;
};

// Control characters (U+0000–U+001F, U+007F–U+009F) and bidirectional
// format characters become spaces, runs of white space one space, trimmed;
// "file" when nothing is left; more than 48 characters become the first 45
// followed by "...". Invalid UTF-8 is replaced first.
std::string sanitize_display_name(std::string_view name);

inline constexpr std::string_view kDesktopDestinationLabel = "__KIVO_DESTINATION_DESKTOP__";
inline constexpr std::string_view kStagingDestinationLabel = "Kivo staging";
inline constexpr std::string_view kFallbackDestinationLabel = "Kivo";

// Where a file went, as the status item names it: the Desktop marker for
// `home`/Desktop, "Kivo staging" below `received_root`, else the folder's
// last component (sanitised) when it is a normal UTF-8 name that is not
// blank, else "Kivo". Paths are compared component by component.
std::string destination_label(const std::filesystem::path& folder,
                              const std::optional<std::filesystem::path>& home,
                              const std::filesystem::path& received_root);

// What the status item does for the registry. Installed by the status item.
class StatusItemHooks {
 public:
  virtual ~StatusItemHooks() = default;
  // Called with the registry's lock held: schedule the clean-up of finished
  // entries 3 s from now (each arming replaces the previous one).
  virtual void arm_linger_timer() = 0;
  // Called without the lock: redraw soon (coalesced by the status item).
  virtual void request_status_refresh() = 0;
};

class TransferActivityRegistry {
 public:
  // Below this age, an unchanged summary percent requests no refresh.
  static constexpr std::chrono::milliseconds kSummaryRefreshInterval{500};

  struct Key {
    std::uint64_t route_id = 0;
    std::uint64_t lease = 0;
    std::string task_id;
    friend auto operator<=>(const Key&, const Key&) = default;
  };

  // `home` is where the Desktop lies; `received_root` the default folder of
  // received files (the label of an entry first seen in an update).
  TransferActivityRegistry(std::shared_ptr<const Clock> clock,
                           std::optional<std::filesystem::path> home,
                           std::filesystem::path received_root);

  // Attaches or (null) detaches the status item. The hooks must outlive
  // their attachment.
  void attach_status_item(StatusItemHooks* hooks);

  // Inserts the entry (replacing one of the same key). Arms when it is
  // finished, or active while a finished entry is held; refreshes.
  void record(std::uint64_t route_id, std::uint64_t lease, const TransferSnapshot& snapshot,
              const std::filesystem::path& folder);
  // Updates (or inserts, labelled as the received root) the entry. An active
  // entry refreshes only when the summary percent of the active entries
  // changed or was last shown 0.5 s ago or more; a finished one refreshes,
  // and arms when it has just finished. `force` refreshes in any case.
  void update(std::uint64_t route_id, std::uint64_t lease, const TransferSnapshot& snapshot,
              bool force);
  // The entry, when present, becomes completed (all bytes done) or failed.
  void finish(std::uint64_t route_id, std::uint64_t lease, std::string_view task_id,
              bool completed);
  void fail(std::uint64_t route_id, std::uint64_t lease, std::string_view task_id);
  // An entry for a request that was refused before it became a task: done 0,
  // failed, labelled by `folder`.
  void record_refused(std::uint64_t route_id, std::uint64_t lease, std::string task_id,
                      std::string_view file_name, std::uint64_t file_size,
                      const std::filesystem::path& folder);
  // The active entries of these tasks under `lease`, on any route, become
  // cancelled (their route went away).
  void cancel_tasks(std::uint64_t lease, const std::vector<std::string>& task_ids);
  // Every active entry becomes cancelled (the service connection ended).
  void cancel_all();

  // For the status item: the entries in key order.
  std::vector<TransferActivity> entries() const;
  // For the status item's linger clean-up: removes finished entries and
  // forgets the last summary shown; answers how many went.
  std::size_t remove_finished();

  // ⌊100 × Σdone ÷ Σtotal⌋ over the active entries, at most 100; 100 when
  // none is active or Σtotal is 0. Sums saturate.
  static std::uint32_t summary_percent(const std::map<Key, TransferActivity>& table);

 private:
  struct LastSummary {
    std::uint32_t percent = 0;
    Clock::time_point shown;
  };
  enum class After : std::uint8_t { kNothing, kRefresh };

  TransferActivity make_entry(std::uint64_t route_id, std::uint64_t lease,
                              const TransferSnapshot& snapshot, std::string label) const;
  bool any_finished_locked() const;
  // Cancels the active entries whose key is selected; arms and refreshes
  // when any changed.
  void cancel_where(const std::function<bool(const Key&)>& selected);
  void arm_locked();
  void after_unlock(After after);

  std::shared_ptr<const Clock> clock_;
  std::optional<std::filesystem::path> home_;
  std::filesystem::path received_root_;
  mutable std::mutex mutex_;
  StatusItemHooks* hooks_ = nullptr;
  std::map<Key, TransferActivity> table_;
  std::optional<LastSummary> last_summary_;
};

}  // namespace kivo::files
