// DesktopDisplays: the displays feature over the desktop's DisplaySystem:
// the display list, the settings report of the display being captured, and
// the physical mode change that the capture follows, with its restore.
//
// Every method runs with the AgentState lock held, on its caller's thread
// (the command loop, or the runtime's cleanup), and calls the display system
// there.
//
// The mode to return to is the one the display had before the first change
// of a run of changes: a second change keeps it, a restore takes it. When
// the feature is destroyed still holding it, the mode is set back once more
// without a log line.
//
// Errors, besides the display system's own (InvalidMessage):
//   PermissionDenied "agent.screen-denied"   settings without screen access
//   "requested display mode is unavailable"  no mode of the requested size
//   "display mode failed: {}; rollback failed: {}"
//                                            neither the change nor the
//                                            capture's way back succeeded
// A restore that fails is logged WARN "failed to restore physical display
// mode" with `error` and `reason`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "displays/displays_feature.hpp"
#include "kivo/displays/display_system.hpp"

namespace kivo::agent {

class DesktopDisplays final : public DisplaysFeature {
 public:
  explicit DesktopDisplays(std::shared_ptr<displays::DisplaySystem> system);
  ~DesktopDisplays() override;
  DesktopDisplays(const DesktopDisplays&) = delete;
  DesktopDisplays& operator=(const DesktopDisplays&) = delete;

  Result<std::vector<protocol::DisplayInfo>> list_displays() override;
  Result<std::uint32_t> main_display_id() override;
  Result<protocol::DisplaySettings> query_settings(const AgentState& state) override;
  // Switches the target display to the requested size, then the capture to
  // it: "resolution_applied" when both follow; otherwise the display and
  // the capture go back and the reply is "resolution_failed".
  Result<protocol::AgentMessage> set_physical_mode(AgentState& state,
                                                   const protocol::SetPhysicalDisplayMode& command,
                                                   std::uint64_t capture_epoch) override;
  void restore_physical_mode(std::string_view reason) override;

 private:
  struct SavedMode {
    std::uint32_t display_id = 0;
    std::int32_t mode_id = 0;
  };

  // The display of the running capture's geometry, else of its
  // configuration, else the main one.
  Result<std::uint32_t> target_display(const AgentState& state);
  // Switches `display` to a mode of exactly that size; gives the mode it
  // showed before.
  Result<SavedMode> switch_mode(std::uint32_t display, std::uint32_t width, std::uint32_t height);
  Result<void> set_back(const SavedMode& mode);
  // The change of `display` and the capture's reconfiguration to `next`; on
  // failure the display is back in its prior mode (the capture is the
  // caller's).
  Result<protocol::agent_msg::ResolutionApplied> change_and_follow(
      AgentState& state, const protocol::SetPhysicalDisplayMode& command, std::uint32_t display,
      const protocol::CaptureConfig& next, std::uint64_t capture_epoch);

  std::shared_ptr<displays::DisplaySystem> system_;
  std::optional<SavedMode> saved_;
};

}  // namespace kivo::agent
