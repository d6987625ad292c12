#include "status_ui/status_item_host.hpp"

#include <chrono>
#include <utility>

#include "kivo/core/log.hpp"

namespace kivo::agent {

StatusItemHost::StatusItemHost(StatusItemHostPorts ports) : ports_(std::move(ports)) {
  controller_ =
      status_menu::StatusItemController::create({.clock = ports_.clock,
                                                 .main = &ports_.desktop->queue(),
                                                 .view = &ports_.desktop->view(),
                                                 .registry = ports_.link->activity().get(),
                                                 .history = &ports_.link->history(),
                                                 .texts = {}});
  std::weak_ptr<status_menu::StatusItemController> weak = controller_;
  ports_.desktop->set_menu_events(
      [weak] {
        if (auto controller = weak.lock()) controller->menu_will_open();
      },
      [weak] {
        if (auto controller = weak.lock()) controller->menu_did_close();
      },
      [this](const status_menu::MenuEntry& entry, std::uint64_t revision) {
        chosen(entry, revision);
      });
}

void StatusItemHost::run() {
  ports_.desktop->queue().post([this] {
    controller_->install();
    ports_.link->attach(controller_);
  });
  ports_.desktop->run();
  ports_.link->attach({});
  controller_->remove();
}

void StatusItemHost::stop() {
  ports_.desktop->stop();
}

void StatusItemHost::post(std::function<void()> work) {
  ports_.desktop->queue().post(std::move(work));
}

void StatusItemHost::chosen(const status_menu::MenuEntry& entry, std::uint64_t revision) {
  switch (entry.kind) {
    case status_menu::MenuEntry::Kind::kShowApp:
      show_main_application();
      break;
    case status_menu::MenuEntry::Kind::kRecentHistory:
      if (!entry.history || entry.history->short_id.empty()) {
        KIVO_WARN("kivo_agent", "recent history menu action missing represented short_id");
        return;
      }
      ports_.link->send_connect_intent(entry.history->short_id);
      show_main_application();
      break;
    case status_menu::MenuEntry::Kind::kQuit:
      quit(revision);
      break;
    case status_menu::MenuEntry::Kind::kTransferLine:
    case status_menu::MenuEntry::Kind::kSeparator:
      break;
  }
}

void StatusItemHost::quit(std::uint64_t revision) {
  const bool allowed = controller_->quit_entry_is_current(revision);
  KIVO_INFO("kivo_quit", "quit menu action received", log::field("sender_revision", revision),
            log::field("allowed", allowed));
  if (!allowed) {
    KIVO_WARN("kivo_quit", "quit menu action rejected", log::field("sender_revision", revision));
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  const bool confirmed =
      ports_.confirm_quit && ports_.confirm_quit(status_menu::load_status_texts());
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
  KIVO_INFO("kivo_quit", "quit confirmation alert runModal returned",
            log::field("elapsed_ms", elapsed_ms), log::field("confirmed", confirmed));
  if (confirmed && ports_.shutdown != nullptr) {
    ports_.shutdown->post(ShutdownRequest::menu_quit());
  }
}

void StatusItemHost::show_main_application() {
  if (!ports_.desktop->show_application(kMainApplicationId)) {
    KIVO_WARN("kivo_agent", "Kivo main application bundle URL was not found",
              log::field("bundle_id", kMainApplicationId));
  }
}

}  // namespace kivo::agent
