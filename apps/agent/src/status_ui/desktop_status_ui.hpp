// DesktopStatusUi: the status UI feature of a desktop with a status item:
// history snapshots and the connect sender go to the StatusUiLink, which the
// main thread's StatusItemHost shows.
#pragma once

#include <memory>

#include "status_ui/status_ui_feature.hpp"
#include "status_ui/status_ui_link.hpp"

namespace kivo::agent {

class DesktopStatusUi final : public StatusUiFeature {
 public:
  explicit DesktopStatusUi(std::shared_ptr<StatusUiLink> link) : link_(std::move(link)) {}

  void refresh_history_menu(const std::vector<protocol::HistoryMenuEntry>& entries) override {
    link_->history().store_snapshot(entries);
    link_->request_refresh();
  }
  void register_connect_sender(std::shared_ptr<DocumentSender> sender,
                               protocol::AgentStamp stamp) override {
    link_->register_connect_sender(std::move(sender), stamp);
  }

 private:
  std::shared_ptr<StatusUiLink> link_;
};

}  // namespace kivo::agent
