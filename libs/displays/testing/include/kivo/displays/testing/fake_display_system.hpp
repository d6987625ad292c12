// FakeDisplaySystem: displays and modes held in memory. set_mode switches
// the current mode (and the display's pixel size) unless made to fail; every
// switch is recorded. Single-threaded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo/displays/display_system.hpp"

namespace kivo::displays::testing {

class FakeDisplaySystem final : public DisplaySystem {
 public:
  // A display with its modes; the first display added is the main one.
  void add_display(protocol::DisplayInfo info, std::vector<ModeCandidate> modes,
                   std::int32_t current_mode_id);
  // Every call fails with this text while set.
  void set_failure(std::optional<std::string> text) { failure_ = std::move(text); }
  // set_mode alone fails with this text while set.
  void set_mode_failure(std::optional<std::string> text) { mode_failure_ = std::move(text); }

  // (display id, mode id) of every successful switch, in order.
  const std::vector<std::pair<std::uint32_t, std::int32_t>>& switches() const { return switches_; }
  std::int32_t current_mode_id(std::uint32_t display_id) const;

  Result<std::vector<protocol::DisplayInfo>> list_displays() override;
  Result<std::uint32_t> main_display_id() override;
  Result<ModeCandidate> current_mode(std::uint32_t display_id) override;
  Result<std::vector<ModeCandidate>> modes(std::uint32_t display_id) override;
  Result<void> set_mode(std::uint32_t display_id, std::int32_t mode_id) override;

 private:
  struct Display {
    protocol::DisplayInfo info;
    std::vector<ModeCandidate> modes;
    std::int32_t current = 0;
  };
  Result<Display*> find(std::uint32_t display_id);

  std::vector<Display> displays_;
  std::optional<std::string> failure_;
  std::optional<std::string> mode_failure_;
  std::vector<std::pair<std::uint32_t, std::int32_t>> switches_;
};

}  // namespace kivo::displays::testing
