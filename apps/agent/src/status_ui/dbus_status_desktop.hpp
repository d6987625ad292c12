// The status item's desktop side on a freedesktop session bus: a
// StatusItemDesktop over DbusStatusItem.
#pragma once

#include <memory>

#include "kivo/dbus/dbus_status_item.hpp"
#include "status_ui/status_item_host.hpp"

namespace kivo::agent {

class DbusStatusDesktop final : public StatusItemDesktop {
 public:
  explicit DbusStatusDesktop(std::unique_ptr<dbus::DbusStatusItem> item) : item_(std::move(item)) {}

  status_menu::StatusItemView& view() override { return *item_; }
  status_menu::MainThreadQueue& queue() override { return *item_; }
  void set_menu_events(
      std::function<void()> will_open, std::function<void()> did_close,
      std::function<void(const status_menu::MenuEntry&, std::uint64_t)> chosen) override {
    item_->set_events({.menu_will_open = std::move(will_open),
                       .menu_did_close = std::move(did_close),
                       .chosen = std::move(chosen),
                       .activated = {}});
  }
  void run() override { item_->run(); }
  void stop() override { item_->stop(); }
  bool show_application(const std::string& id) override { return item_->activate_application(id); }

 private:
  std::unique_ptr<dbus::DbusStatusItem> item_;
};

}  // namespace kivo::agent
