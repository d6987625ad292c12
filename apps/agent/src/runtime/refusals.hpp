// The agent's refusal texts that more than one component gives: the
// service reads them as codes, so each is written once.
#pragma once

#include <string_view>

namespace kivo::agent {

// No capture is running (the session is not the active one).
inline constexpr std::string_view kInactiveSessionRefusal = "agent.inactive-session";
inline constexpr std::string_view kScreenDeniedRefusal = "agent.screen-denied";
inline constexpr std::string_view kInputDeniedRefusal = "agent.input-denied";

}  // namespace kivo::agent
