// X11DisplaySystem: the displays and their physical modes through RandR
// (1.2 or later). A display is an active output (one that drives a CRTC),
// its id the output's id, as the screen source names displays; the main one
// is the primary output, else the first active one. Modes are the output's
// own, their refresh from the mode timings. A mode change sets the output's
// CRTC to the mode and resizes the screen to hold every CRTC (growing before
// the change, shrinking after it).
//
// Each call opens a connection of its own, so the port may be called from
// any thread. Errors (InvalidMessage): "cannot connect to X display <name>:
// <why>" (Io), "the X server has no RandR 1.2", "display <id> not found",
// "display <id> shows no mode", "mode <id> is not a mode of display <id>",
// "RandR refused the screen size", "RandR refused the mode: status <n>".
#pragma once

#include <string>

#include "kivo/displays/display_system.hpp"

namespace kivo::x11 {

class X11DisplaySystem final : public displays::DisplaySystem {
 public:
  // `display_name` as in $DISPLAY; empty: $DISPLAY.
  explicit X11DisplaySystem(std::string display_name);

  Result<std::vector<protocol::DisplayInfo>> list_displays() override;
  Result<std::uint32_t> main_display_id() override;
  Result<displays::ModeCandidate> current_mode(std::uint32_t display_id) override;
  Result<std::vector<displays::ModeCandidate>> modes(std::uint32_t display_id) override;
  Result<void> set_mode(std::uint32_t display_id, std::int32_t mode_id) override;

 private:
  std::string display_name_;
};

}  // namespace kivo::x11
