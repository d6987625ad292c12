// StatusUiFeature: the status item and its menu on the user's desktop: the
// recent connections, the peers' connection list, the quit flow.
//
// Every method runs with the AgentState lock held and posts its work to the
// main thread. The base class is the unbuilt feature: there is no status
// item, so nothing is shown.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kivo/protocol/history_menu_entry.hpp"
#include "kivo/protocol/stamp.hpp"
#include "runtime/document_sender.hpp"

namespace kivo::agent {

class StatusUiFeature {
 public:
  virtual ~StatusUiFeature() = default;

  // The accepted recent-history entries.
  virtual void refresh_history_menu(const std::vector<protocol::HistoryMenuEntry>&) {}
  // Route clean-up: marks the menu's still-active connections of this route
  // and generation as ended now, refreshing the menu when any changed.
  virtual void end_connections(std::uint64_t /*route_id*/, std::uint64_t /*generation*/) {}
  // After the hello: the sender and stamp that connect intents chosen from
  // the menu go out with.
  virtual void register_connect_sender(std::shared_ptr<DocumentSender> /*sender*/,
                                       protocol::AgentStamp /*stamp*/) {}
};

}  // namespace kivo::agent
