// The status item of this session, when it gets one: a session on the
// console, or a process that belongs to no login session at all (nothing
// says it is elsewhere), with a session bus to show it on. A session known
// to be elsewhere (remote, or not the seat's) shows none.
//
// Without a bus: WARN "failed to create Kivo status item" with `error`, and
// the agent runs on without an item.
#pragma once

#include <memory>

#include "runtime/session_claim.hpp"
#include "runtime/shutdown_channel.hpp"
#include "status_ui/status_item_host.hpp"
#include "status_ui/status_ui_link.hpp"

namespace kivo::agent {

std::unique_ptr<StatusItemHost> make_status_item_host(const SessionClaim& claim,
                                                      std::shared_ptr<StatusUiLink> link,
                                                      ShutdownChannel& shutdown);

}  // namespace kivo::agent
