/*
 * Drives the status item through the posted tasks of ports_.main. install attaches the controller
 * to the transfer registry and draws it; refresh builds the model from the texts, history and
 * registry entries; apply updates the button at once but holds a menu rebuild while the menu is
 * open, for at most kMenuHoldLimit. Finished entries start a linger timer whose expiry removes
 * them from the registry. Posted tasks hold weak pointers, so they do nothing once the controller
 * is gone, and tokens and revisions set stale timers and menus apart.
 */
#include "kivo/status_menu/status_item_controller.hpp"

#include <algorithm>
#include <utility>

namespace kivo::status_menu {

std::shared_ptr<StatusItemController> StatusItemController::create(Ports ports) {
  // Without a texts port, load_status_texts is used, which rereads the settings at each refresh.
  if (!ports.texts) ports.texts = load_status_texts;
  // The posted tasks call weak_from_this, which needs the controller to be owned by a shared_ptr.
  return std::shared_ptr<StatusItemController>(new StatusItemController(std::move(ports)));
}

StatusItemController::StatusItemController(Ports ports) : ports_(std::move(ports)) {}

StatusItemController::~StatusItemController() {
  // The registry is detached only when the controller is still installed.
  if (installed_.exchange(false)) ports_.registry->attach_status_item(nullptr);
}

void StatusItemController::install() {
  // The exchange makes a second install() do nothing.
  if (installed_.exchange(true)) return;
  // A refresh posted before an earlier remove() may never have run.
  refresh_pending_.store(false);
  ports_.registry->attach_status_item(this);
  refresh();
}

void StatusItemController::remove() {
  if (!installed_.exchange(false)) return;
  ports_.registry->attach_status_item(nullptr);
  menu_open_ = false;
  held_model_.reset();
  shown_revision_ = 0;
}

// Each arming takes a new token; only the expiry carrying the latest token acts, so older timers
// still queued are ignored.
void StatusItemController::arm_linger_timer() {
  std::uint64_t token = 0;
  {
    std::lock_guard lock(timer_mutex_);
    token = ++timer_counter_;
    timer_token_ = token;
    timer_armed_ = true;
  }
  ports_.main->post_at(ports_.clock->now() + kLingerDelay, [weak = weak_from_this(), token] {
    if (auto self = weak.lock()) self->linger_expired(token);
  });
}

void StatusItemController::linger_expired(std::uint64_t token) {
  {
    std::lock_guard lock(timer_mutex_);
    if (!timer_armed_ || timer_token_ != token) return;
    timer_armed_ = false;
  }
  // The registry's own lock is taken after the timer's is released (the
  // registry arms with its lock held). An entry finishing in between is
  // cleared with the others, a little early, and a new timer for it finds
  // nothing left.
  if (ports_.registry->remove_finished() > 0) request_status_refresh();
}

void StatusItemController::request_status_refresh() {
  if (!installed_.load()) return;
  bool expected = false;
  // At most one refresh is posted until refresh clears the flag; further requests in between fold
  // into it.
  if (!refresh_pending_.compare_exchange_strong(expected, true)) return;
  ports_.main->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refresh();
  });
}

StatusMenuModel StatusItemController::build_model() const {
  return build_status_model(ports_.texts(), ports_.registry->entries(), ports_.history->items());
}

void StatusItemController::refresh() {
  // The flag is cleared first, so a request arriving during this refresh posts another one.
  refresh_pending_.store(false);
  if (!installed_.load()) return;
  const StatusItemTexts texts = ports_.texts();
  const std::vector<HistoryMenuItem> history = ports_.history->items();
  std::vector<files::TransferActivity> entries = ports_.registry->entries();
  const bool any_finished = std::any_of(
      entries.begin(), entries.end(),
      [](const files::TransferActivity& entry) { return files::is_finished(entry.state); });
  bool armed = false;
  {
    std::lock_guard lock(timer_mutex_);
    armed = timer_armed_;
  }
  // Only one linger timer runs at a time; entries finishing while it runs are cleared when it
  // expires.
  if (any_finished && !armed) arm_linger_timer();
  apply(build_status_model(texts, std::move(entries), history));
}

void StatusItemController::apply(const StatusMenuModel& model) {
  if (!installed_.load()) return;
  ports_.view->show_button(model.title, model.tooltip);
  // The hold limit is checked here too, so a menu left open longer stops blocking rebuilds even
  // before its hold timer runs.
  if (menu_open_ && ports_.clock->now() - menu_opened_at_ >= kMenuHoldLimit) menu_open_ = false;
  if (menu_open_) {
    // Only the newest model is held; it replaces any model held before.
    held_model_ = model;
    return;
  }
  rebuild(model);
}

void StatusItemController::rebuild(const StatusMenuModel& model) {
  held_model_.reset();
  // A new revision each rebuild; remove() sets shown_revision_ to 0, which quit_entry_is_current
  // never accepts.
  shown_revision_ = ++menu_revision_counter_;
  ports_.view->rebuild_menu(MenuLayout{shown_revision_, menu_entries(model)});
}

void StatusItemController::menu_needs_update() {
  if (!installed_.load()) return;
  apply(build_model());
}

void StatusItemController::menu_will_open() {
  if (!installed_.load()) return;
  menu_open_ = true;
  menu_opened_at_ = ports_.clock->now();
  // The token names this opening, so a hold timer left from an earlier opening does nothing.
  const std::uint64_t open_token = ++menu_open_token_;
  ports_.main->post_at(menu_opened_at_ + kMenuHoldLimit, [weak = weak_from_this(), open_token] {
    if (auto self = weak.lock()) self->menu_hold_expired(open_token);
  });
}

void StatusItemController::menu_hold_expired(std::uint64_t open_token) {
  if (!menu_open_ || open_token != menu_open_token_) return;
  menu_open_ = false;
  apply_held_model();
}

void StatusItemController::menu_did_close() {
  if (!menu_open_) return;
  menu_open_ = false;
  if (!held_model_) return;
  ports_.main->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->apply_held_model();
  });
}

void StatusItemController::apply_held_model() {
  if (!held_model_) return;
  const StatusMenuModel model = std::move(*held_model_);
  held_model_.reset();
  // Through apply: should the menu have opened again meanwhile, the model
  // is held again.
  apply(model);
}

// A quit choice counts only when it comes from the layout last sent while installed; a later
// rebuild or remove() makes it stale.
bool StatusItemController::quit_entry_is_current(std::uint64_t revision) const {
  return installed_.load() && revision != 0 && revision == shown_revision_;
}

}  // namespace kivo::status_menu
