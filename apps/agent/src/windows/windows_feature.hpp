// WindowsFeature: the windows of the desktop: the alt-tab list and raising a
// window's owner before its capture.
//
// Every method runs with the AgentState lock held. The base class is the
// unbuilt feature: NotImplemented "windows".
#pragma once

#include <cstdint>
#include <vector>

#include "kivo/core/result.hpp"
#include "kivo/protocol/agent_message.hpp"

namespace kivo::agent {

class WindowsFeature {
 public:
  virtual ~WindowsFeature() = default;

  // Raises the application owning the window; failures are the caller's to
  // log.
  virtual Result<void> activate_owner(std::uint32_t /*window_id*/) { return unbuilt(); }
  // The candidates, before the dispatcher's caps on count and size.
  virtual Result<std::vector<protocol::AltTabApp>> list_alt_tab() { return unbuilt(); }

 private:
  static Unexpected<KivoError> unbuilt() { return fail(KivoError::not_implemented("windows")); }
};

}  // namespace kivo::agent
