// StatusItemController: keeps a status item backend showing the transfer
// activity and the recent history: coalesced refreshes, the linger timer
// that clears finished transfers, and the menu held still while it is open.
//
// The backend (an AppKit item, a D-Bus StatusNotifierItem, a test) is the
// StatusItemView: it draws what it is given and reports the menu opening and
// closing. Work reaches the backend's thread (the "main thread") through the
// MainThreadQueue port; time comes from the Clock.
//
// Threads:
// - request_status_refresh and arm_linger_timer (the registry's hooks) are
//   safe from any thread; arm_linger_timer runs under the registry's lock and
//   only schedules.
// - Everything else (install, remove, refresh, the menu callbacks,
//   quit_entry_is_current) runs on the main thread, as does every call into
//   the view.
//
// Ownership: made with create() and held in a shared_ptr; queued work holds
// it weakly, so work that runs after the controller is gone does nothing.
// The registry, history, view and queue must outlive it. The registry calls
// request_status_refresh after releasing its lock, so a detached controller
// may still be called once: destroy it only when nothing records transfers
// any more (in the agent, after the threads that do have been joined).
//
// A held-back menu does not stay held for ever: a backend may fail to report
// the menu closing (a D-Bus host that vanished, a menu torn down without its
// close event). Once the menu has been open kMenuHoldLimit, the controller
// takes it for closed and applies the newest model, from a check scheduled
// when the menu opened and from any later apply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kivo/core/clock.hpp"
#include "kivo/files/transfer_activity.hpp"
#include "kivo/status_menu/recent_history.hpp"
#include "kivo/status_menu/status_model.hpp"
#include "kivo/status_menu/status_texts.hpp"

namespace kivo::status_menu {

// The backend's event loop. Both calls are safe from any thread and never
// run the work before returning.
class MainThreadQueue {
 public:
  virtual ~MainThreadQueue() = default;
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the main thread once the clock has reached `when`.
  virtual void post_at(Clock::time_point when, std::function<void()> work) = 0;
};

// One menu as built: its entries and the revision of the rebuild that made
// them. A backend hands the revision back with a menu action, so an action
// from an older menu can be told apart (quit_entry_is_current).
struct MenuLayout {
  std::uint64_t revision = 0;
  std::vector<MenuEntry> entries;
};

// The status item backend. Main thread only.
class StatusItemView {
 public:
  virtual ~StatusItemView() = default;
  // The button: title (possibly empty) and tool tip. Shown even while the
  // menu is open.
  virtual void show_button(const std::string& title, const std::string& tooltip) = 0;
  // Replaces every entry of the menu.
  virtual void rebuild_menu(const MenuLayout& layout) = 0;
};

class StatusItemController final : public files::StatusItemHooks,
                                   public std::enable_shared_from_this<StatusItemController> {
 public:
  // Finished transfers stay shown this long after the last change.
  static constexpr std::chrono::seconds kLingerDelay{3};
  // Longest time a menu reported open holds models back.
  static constexpr std::chrono::seconds kMenuHoldLimit{60};

  struct Ports {
    std::shared_ptr<const Clock> clock;
    MainThreadQueue* main = nullptr;
    StatusItemView* view = nullptr;
    files::TransferActivityRegistry* registry = nullptr;
    const RecentHistory* history = nullptr;
    // The texts of the user's language, loaded at each refresh
    // (load_status_texts when empty).
    std::function<StatusItemTexts()> texts;
  };

  static std::shared_ptr<StatusItemController> create(Ports ports);
  // Detaches from the registry when still installed.
  ~StatusItemController() override;
  StatusItemController(const StatusItemController&) = delete;
  StatusItemController& operator=(const StatusItemController&) = delete;

  // Attaches to the registry and refreshes at once. Again while installed:
  // nothing.
  void install();
  // Detaches; forgets the held model and the current menu. Refreshes and
  // timers then do nothing, except that a linger timer still clears finished
  // entries from the registry.
  void remove();
  bool installed() const { return installed_.load(); }

  // files::StatusItemHooks.
  // Schedules the clean-up of finished entries kLingerDelay from now; each
  // arming replaces the one before.
  void arm_linger_timer() override;
  // Posts one refresh for any number of requests made before it runs.
  void request_status_refresh() override;

  // Builds the model from the texts, the history and the registry, arms the
  // linger timer when finished entries are shown without one, and applies it.
  void refresh();
  // Shows the model's button, and rebuilds the menu unless it is open, in
  // which case the model waits for the menu to close (replacing an older
  // one).
  void apply(const StatusMenuModel& model);

  // The menu host's events.
  void menu_needs_update();  // builds and applies at once, without arming
  void menu_will_open();
  void menu_did_close();  // applies the held model, when there is one, from the queue

  // Whether a quit chosen from the menu of `revision` comes from the menu on
  // screen: the latest rebuild, which holds a quit entry, while installed.
  bool quit_entry_is_current(std::uint64_t revision) const;

 private:
  explicit StatusItemController(Ports ports);

  StatusMenuModel build_model() const;
  void linger_expired(std::uint64_t token);
  void menu_hold_expired(std::uint64_t open_token);
  void apply_held_model();
  void rebuild(const StatusMenuModel& model);

  Ports ports_;
  std::atomic<bool> installed_{false};
  std::atomic<bool> refresh_pending_{false};

  // The linger timer; taken inside the registry's lock, never around it.
  mutable std::mutex timer_mutex_;
  bool timer_armed_ = false;
  std::uint64_t timer_token_ = 0;
  std::uint64_t timer_counter_ = 0;

  // Main thread only.
  bool menu_open_ = false;
  Clock::time_point menu_opened_at_;
  std::uint64_t menu_open_token_ = 0;
  std::optional<StatusMenuModel> held_model_;
  std::uint64_t menu_revision_counter_ = 0;
  std::uint64_t shown_revision_ = 0;  // 0: no menu on screen
};

}  // namespace kivo::status_menu
