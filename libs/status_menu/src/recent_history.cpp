/*
 * Turns the peer records of the recent history into menu items and keeps the latest set behind a
 * mutex. Each record's short id, names, screenshot and os text are trimmed or cleaned, a record
 * without a usable id is skipped, and at most kMaxHistoryItems are kept in record order. It also
 * picks a placeholder kind from the os text and fits a picture's sides into a 64 by 32 box.
 */
#include "kivo/status_menu/recent_history.hpp"

#include <algorithm>
#include <cmath>

#include "display_text.hpp"
#include "kivo/core/ascii_text.hpp"
#include "kivo/core/utf8.hpp"

namespace kivo::status_menu {
namespace {

// Texts of a decoded JSON document are UTF-8, but the menu never trusts a
// peer's bytes: a text that is not UTF-8 is taken as blank.
std::string_view trimmed(std::string_view text) {
  return is_utf8(text) ? trim_unicode_white_space(text) : std::string_view();
}

// Absent, non-UTF-8 or all-white-space text becomes nullopt, so screenshot and os are either
// usable text or absent.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view kept = trimmed(*text);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

std::optional<std::string> cleaned_name(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string name = clean_history_text(*text, kMaxHistoryNameChars);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::string clean_history_text(std::string_view text, std::size_t limit) {
  return detail::clean_display_text(text, limit);
}

std::vector<HistoryMenuItem> history_menu_items(
    const std::vector<protocol::HistoryMenuEntry>& records) {
  std::vector<HistoryMenuItem> items;
  for (const protocol::HistoryMenuEntry& record : records) {
    // Skipped records do not count toward the cap.
    if (items.size() == kMaxHistoryItems) break;
    const std::string_view id = trimmed(record.short_id);
    if (id.empty()) continue;
    // The label gets the cleaned, shortened id, while short_id keeps the trimmed original that
    // becomes the entry's id.
    const std::string shown_id = clean_history_text(id, kMaxHistoryIdChars);
    if (shown_id.empty()) continue;
    std::optional<std::string> name = cleaned_name(record.nickname);
    // The nickname is preferred; the hostname is used when the nickname is absent or cleans to
    // nothing; with neither, the label is the id alone.
    if (!name) name = cleaned_name(record.hostname);
    items.push_back(HistoryMenuItem{
        .label = name ? *name + " - " + shown_id : shown_id,
        .short_id = std::string(id),
        .screenshot = trimmed_or_none(record.screenshot),
        .os = trimmed_or_none(record.os),
    });
  }
  return items;
}

HistoryPlaceholder placeholder_for_os(const std::optional<std::string>& os) {
  if (!os) return HistoryPlaceholder::kGeneric;
  const std::string lower = ascii_lowercase(*os);
  // Case-insensitive substring tests, "windows" first, so text containing both words gives
  // kWindows.
  if (lower.find("windows") != std::string::npos) return HistoryPlaceholder::kWindows;
  if (lower.find("mac") != std::string::npos) return HistoryPlaceholder::kMacOs;
  return HistoryPlaceholder::kGeneric;
}

PictureSize fit_history_picture(double width, double height) {
  constexpr double kBoxWidth = 64;
  constexpr double kBoxHeight = 32;
  const auto usable = [](double side) { return std::isfinite(side) && side > 0; };
  // A zero, negative, NaN or infinite side gives a 32 × 32 square.
  if (!usable(width) || !usable(height)) return PictureSize{kBoxHeight, kBoxHeight};
  const double aspect = width / height;
  // E.g. 1920 × 1080: 32 × 1.78 = 56.9 fits, giving 56.9 × 32; 3000 × 1000: 32 × 3 = 96 does not,
  // giving 64 × 21.3. Neither side drops below 1.
  if (kBoxHeight * aspect <= kBoxWidth) {
    return PictureSize{std::max(kBoxHeight * aspect, 1.0), kBoxHeight};
  }
  return PictureSize{kBoxWidth, std::max(kBoxWidth / aspect, 1.0)};
}

void RecentHistory::store_snapshot(const std::vector<protocol::HistoryMenuEntry>& records) {
  // The items are built before the lock is taken, so cleaning never holds the mutex.
  std::vector<HistoryMenuItem> items = history_menu_items(records);
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
}

std::vector<HistoryMenuItem> RecentHistory::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

}  // namespace kivo::status_menu
