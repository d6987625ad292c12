// StatusUiLink: what the runtime and the status item's main thread share.
// The runtime side (DesktopStatusUi, the file transfers) records transfers,
// stores history snapshots and registers the sender of connect intents; the
// main thread's StatusItemHost shows them and acts on the menu.
//
// Threads: every member is safe from any thread. The registry and the
// history have locks of their own; the controller and the connect sender
// sit behind the link's mutex and are copied out before use, so no lock is
// held while a refresh is posted or a document sent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kivo/files/transfer_activity.hpp"
#include "kivo/protocol/stamp.hpp"
#include "kivo/status_menu/recent_history.hpp"
#include "kivo/status_menu/status_item_controller.hpp"
#include "runtime/document_sender.hpp"

namespace kivo::agent {

class StatusUiLink {
 public:
  explicit StatusUiLink(std::shared_ptr<files::TransferActivityRegistry> activity)
      : activity_(std::move(activity)) {}

  // The transfers the status item reports (DesktopFiles records into it).
  const std::shared_ptr<files::TransferActivityRegistry>& activity() const { return activity_; }
  status_menu::RecentHistory& history() { return history_; }

  // The main thread's controller while the item is installed; nothing else.
  void attach(std::weak_ptr<status_menu::StatusItemController> controller);
  // Asks the installed item, if any, to refresh.
  void request_refresh();

  // The sender of connect intents, with the stamp they go out under; a later
  // registration replaces it.
  void register_connect_sender(std::shared_ptr<DocumentSender> sender, protocol::AgentStamp stamp);

  // Sends "open_ui_connect_intent" for `short_id` with a new intent id
  // ("agent-<pid>-<ns since 1970, hex>-<counter, hex>"); logs the outcome.
  void send_connect_intent(const std::string& short_id);

 private:
  const std::shared_ptr<files::TransferActivityRegistry> activity_;
  status_menu::RecentHistory history_;

  std::mutex mutex_;
  std::weak_ptr<status_menu::StatusItemController> controller_;
  std::shared_ptr<DocumentSender> sender_;
  protocol::AgentStamp stamp_;
  std::uint64_t intent_counter_ = 0;
};

}  // namespace kivo::agent
