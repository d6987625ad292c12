#include "status_ui/make_status_item.hpp"

#include <utility>

#include "kivo/core/log.hpp"
#include "kivo/dbus/dbus_status_item.hpp"
#include "status_ui/dbus_status_desktop.hpp"
#include "status_ui/quit_dialog.hpp"

namespace kivo::agent {

std::unique_ptr<StatusItemHost> make_status_item_host(const SessionClaim& claim,
                                                      std::shared_ptr<StatusUiLink> link,
                                                      ShutdownChannel& shutdown) {
  if (claim.on_console == false || claim.login_done == false) return nullptr;
  auto item = dbus::DbusStatusItem::connect(
      {.bus_address = {}, .id = "kivo-agent", .clock = Clock::system()});
  if (!item) {
    KIVO_WARN("kivo_agent", "failed to create Kivo status item", log::field("error", item.error()));
    return nullptr;
  }
  return std::make_unique<StatusItemHost>(
      StatusItemHostPorts{.link = std::move(link),
                          .desktop = std::make_unique<DbusStatusDesktop>(std::move(*item)),
                          .shutdown = &shutdown,
                          .clock = Clock::system(),
                          .confirm_quit = confirm_quit_with_dialog});
}

}  // namespace kivo::agent
