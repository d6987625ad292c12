#include "status_ui/status_ui_link.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "kivo/core/log.hpp"

namespace kivo::agent {

void StatusUiLink::attach(std::weak_ptr<status_menu::StatusItemController> controller) {
  std::lock_guard lock(mutex_);
  controller_ = std::move(controller);
}

void StatusUiLink::request_refresh() {
  std::shared_ptr<status_menu::StatusItemController> controller;
  {
    std::lock_guard lock(mutex_);
    controller = controller_.lock();
  }
  if (controller) controller->request_status_refresh();
}

void StatusUiLink::register_connect_sender(std::shared_ptr<DocumentSender> sender,
                                           protocol::AgentStamp stamp) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
  stamp_ = stamp;
}

void StatusUiLink::send_connect_intent(const std::string& short_id) {
  std::shared_ptr<DocumentSender> sender;
  protocol::AgentStamp stamp;
  std::uint64_t counter = 0;
  {
    std::lock_guard lock(mutex_);
    sender = sender_;
    stamp = stamp_;
    if (sender) counter = intent_counter_++;
  }
  if (!sender) {
    KIVO_WARN("kivo_agent",
              "recent history connect intent skipped because control sender is unavailable",
              log::field("short_id", short_id));
    return;
  }
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  const auto unix_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count()));
  const std::string intent_id = fmt::format("agent-{}-{:x}-{:x}", ::getpid(), unix_ns, counter);
  auto sent = sender->send(
      std::nullopt, stamp,
      protocol::agent_msg::OpenUiConnectIntent{.intent_id = intent_id, .short_id = short_id});
  if (sent) {
    KIVO_INFO("kivo_agent", "sent recent history open UI connect intent",
              log::field("intent_id", intent_id), log::field("short_id", short_id));
  } else {
    KIVO_WARN("kivo_agent", "failed to send recent history open UI connect intent",
              log::field("error", sent.error()), log::field("intent_id", intent_id),
              log::field("short_id", short_id));
  }
}

}  // namespace kivo::agent
