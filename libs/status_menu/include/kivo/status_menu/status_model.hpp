// StatusMenuModel: what one refresh of the status item shows (the button's
// title and tool tip, the menu's lines and entries), built from the transfer
// activity registry, the recent history and the texts of the user's
// language; and the menu it makes, as plain entries a backend draws.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/files/transfer_activity.hpp"
#include "kivo/status_menu/recent_history.hpp"
#include "kivo/status_menu/status_texts.hpp"

namespace kivo::status_menu {

// At most this many active transfers get a line of their own.
inline constexpr std::size_t kMaxListedTransfers = 5;
// A one-transfer title shows at most this many characters of the name.
inline constexpr std::size_t kMaxTitleNameChars = 18;

struct StatusMenuModel {
  std::string title;  // empty when there is nothing to report
  std::string tooltip;
  std::vector<std::string> transfer_lines;     // shown disabled
  std::vector<HistoryMenuItem> history_items;  // at most kMaxHistoryItems
  std::string show_app_title;
  std::string quit_title;
  friend bool operator==(const StatusMenuModel&, const StatusMenuModel&) = default;
};

// ⌊100 × transferred ÷ total⌋, at most 100; 100 when total is 0.
std::uint32_t transfer_percent(std::uint64_t transferred, std::uint64_t total);

// The model for these entries (any order) and history items:
// - one active transfer: title "<name cut to 18 characters> <percent>%", one
//   transferring line;
// - several: title "<count> 个 · <percent>%" over all of them (the same in
//   every language), a multiple-files line, then a line for each of the
//   first five by update time;
// - none active but some finished: the outcome of the latest finished one
//   (completed, or failed/cancelled) names the group of finished entries
//   with that outcome, and one done or failed line is both title and line;
// - none: empty title, no lines.
StatusMenuModel build_status_model(const StatusItemTexts& texts,
                                   std::vector<files::TransferActivity> entries,
                                   const std::vector<HistoryMenuItem>& history);

// One entry of the menu, as a backend shows it.
struct MenuEntry {
  enum class Kind : std::uint8_t {
    kTransferLine,   // disabled, no action
    kSeparator,      // after the transfer lines, when there are any
    kShowApp,        // brings the main application forward
    kRecentHistory,  // connects to `id`, the item's short_id
    kQuit,           // asks to confirm, then to quit everything
  };
  Kind kind = Kind::kTransferLine;
  // "transfer-<n>", "separator", "show-app", the short_id, "quit".
  std::string id;
  std::string label;
  bool enabled = false;
  std::optional<HistoryMenuItem> history;  // kRecentHistory only: the picture's source
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// The transfer lines and a separator, the show app entry, the history
// entries, the quit entry.
std::vector<MenuEntry> menu_entries(const StatusMenuModel& model);

}  // namespace kivo::status_menu
