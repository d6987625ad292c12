// The recent connections of the status menu: the service's history snapshot
// made into at most five menu-ready items, and the store the menu reads.
//
// Threads: the free functions are pure; RecentHistory is safe from any
// thread (one mutex; items() copies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/protocol/history_menu_entry.hpp"

namespace kivo::status_menu {

inline constexpr std::size_t kMaxHistoryItems = 5;
inline constexpr std::size_t kMaxHistoryIdChars = 32;
inline constexpr std::size_t kMaxHistoryNameChars = 48;

struct HistoryMenuItem {
  std::string label;                      // "Office iMac - 123 456 789", or the id alone
  std::string short_id;                   // trimmed, otherwise as sent: what a connect asks for
  std::optional<std::string> screenshot;  // Base64 picture, trimmed; none when blank
  std::optional<std::string> os;          // trimmed; none when blank
  friend bool operator==(const HistoryMenuItem&, const HistoryMenuItem&) = default;
};

// A peer's text as the menu shows it: control characters (U+0000–U+001F,
// U+007F–U+009F) and bidirectional format characters dropped, runs of white
// space made one space, trimmed; longer than `limit` characters, its first
// limit − 3 and "...".
std::string clean_history_text(std::string_view text, std::size_t limit);

// The first five records that make an item, in order. A record whose
// trimmed short_id is empty, or cleans to nothing, makes none. The label is
// the nickname (else the hostname) cleaned to 48 characters, " - " and the
// id cleaned to 32; the id alone when neither name leaves anything.
std::vector<HistoryMenuItem> history_menu_items(
    const std::vector<protocol::HistoryMenuEntry>& records);

// Which stand-in picture an item without a usable screenshot shows, by its
// os (ASCII case ignored): "windows" anywhere → Windows, else "mac" → macOS,
// else generic.
enum class HistoryPlaceholder : std::uint8_t { kWindows, kMacOs, kGeneric };
HistoryPlaceholder placeholder_for_os(const std::optional<std::string>& os);

// The size an item's picture is shown at: fitted into 64×32 keeping its
// aspect, no side below 1; 32×32 when the picture's own size is not finite
// and positive.
struct PictureSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};
PictureSize fit_history_picture(double width, double height);

// The items the menu shows, replaced whole by each accepted snapshot.
class RecentHistory {
 public:
  void store_snapshot(const std::vector<protocol::HistoryMenuEntry>& records);
  std::vector<HistoryMenuItem> items() const;

 private:
  mutable std::mutex mutex_;
  std::vector<HistoryMenuItem> items_;
};

}  // namespace kivo::status_menu
