// DisplaySystem: the port to the desktop's displays and their physical
// modes. The X11 backend speaks RandR (displays are its active outputs);
// tests use testing::FakeDisplaySystem.
//
// Called on the command loop thread with the agent's state lock held: every
// call is a bounded round trip to the display server. Errors are
// KivoError::InvalidMessage with the backend's text unless it says
// otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "kivo/core/result.hpp"
#include "kivo/displays/display_modes.hpp"
#include "kivo/protocol/display_info.hpp"

namespace kivo::displays {

class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;

  // Every active display, with index = its position in the system's list.
  virtual Result<std::vector<protocol::DisplayInfo>> list_displays() = 0;
  // The display the desktop calls its main one.
  virtual Result<std::uint32_t> main_display_id() = 0;
  // The mode the display shows now.
  virtual Result<ModeCandidate> current_mode(std::uint32_t display_id) = 0;
  // Every mode the display offers, in the system's order.
  virtual Result<std::vector<ModeCandidate>> modes(std::uint32_t display_id) = 0;
  // Switches the display to the mode of that id.
  virtual Result<void> set_mode(std::uint32_t display_id, std::int32_t mode_id) = 0;
};

}  // namespace kivo::displays
