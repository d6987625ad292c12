// RecordingStatusView: a StatusItemView for tests that keeps what it was
// last shown and counts the menu rebuilds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kivo/status_menu/status_item_controller.hpp"

namespace kivo::status_menu::testing {

class RecordingStatusView final : public StatusItemView {
 public:
  void show_button(const std::string& new_title, const std::string& new_tooltip) override {
    title = new_title;
    tooltip = new_tooltip;
    ++buttons_shown;
  }
  void rebuild_menu(const MenuLayout& layout) override {
    menu = layout;
    ++rebuilds;
  }

  // The labels of the menu's entries, in order.
  std::vector<std::string> menu_labels() const {
    std::vector<std::string> labels;
    for (const MenuEntry& entry : menu.entries) labels.push_back(entry.label);
    return labels;
  }

  std::string title;
  std::string tooltip;
  MenuLayout menu;
  std::size_t buttons_shown = 0;
  std::size_t rebuilds = 0;
};

}  // namespace kivo::status_menu::testing
