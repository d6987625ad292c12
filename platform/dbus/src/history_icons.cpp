// The history entries' pictures, drawn once per screenshot and system.
#include <algorithm>

#include "kivo/status_menu/history_icon.hpp"
#include "status_item_impl.hpp"

namespace kivo::dbus {

// Reuses a picture when an entry has the same screenshot and os as one drawn earlier in this call
// (found in kept) or on the previous call (moved out of drawn_); otherwise renders it. Two entries
// with the same pair share one render. Entries that are not recent-history, or lack history data,
// get an empty vector. Replacing drawn_ with kept drops pictures whose entries have left the menu.
std::vector<std::vector<std::uint8_t>> HistoryIcons::draw(
    const std::vector<status_menu::MenuEntry>& entries) {
  std::vector<Drawn> kept;
  std::vector<std::vector<std::uint8_t>> icons(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::optional<status_menu::HistoryMenuItem>& item = entries[i].history;
    if (entries[i].kind != status_menu::MenuEntry::Kind::kRecentHistory || !item) continue;
    const auto same = [&](const Drawn& drawn) {
      return drawn.screenshot == item->screenshot && drawn.os == item->os;
    };
    auto found = std::find_if(kept.begin(), kept.end(), same);
    if (found == kept.end()) {
      auto earlier = std::find_if(drawn_.begin(), drawn_.end(), same);
      if (earlier != drawn_.end()) {
        kept.push_back(std::move(*earlier));
        drawn_.erase(earlier);
      } else {
        kept.push_back({item->screenshot, item->os, status_menu::history_icon_png(*item)});
      }
      found = kept.end() - 1;
    }
    icons[i] = found->png;
  }
  drawn_ = std::move(kept);
  return icons;
}

}  // namespace kivo::dbus
