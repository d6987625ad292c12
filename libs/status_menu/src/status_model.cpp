/*
 * Builds the status item's model from transfer entries sorted by update time and from the recent
 * history, then flattens it into menu entries. One active entry gives a name-and-percent title;
 * several give a count title with a percent over their summed bytes; with none active, the latest
 * finished entry decides whether a done or a failed line covers its group. Percentages use 128-bit
 * values with saturating sums, so the totals of many large transfers cannot wrap.
 */
#include "kivo/status_menu/status_model.hpp"

#include <algorithm>
#include <limits>

#include "display_text.hpp"
#include "kivo/core/utf8.hpp"
#include "kivo/status_menu/text_template.hpp"

namespace kivo::status_menu {
namespace {

using files::TransferActivity;
using files::TransferActivityState;
// __extension__ keeps pedantic GCC and Clang builds from warning about the non-standard __int128.
__extension__ using Wide = unsigned __int128;

std::uint32_t percent_of(Wide done, Wide total) {
  // Nothing to transfer counts as done.
  if (total == 0) return 100;
  // 100 × done may not fit even 128 bits when the sums saturated.
  const Wide scaled =
      done > std::numeric_limits<Wide>::max() / 100 ? done / total * 100 : done * 100 / total;
  return static_cast<std::uint32_t>(std::min<Wide>(scaled, 100));
}

Wide saturating_add(Wide a, Wide b) {
  // Sums stop at the maximum instead of wrapping around.
  return a > std::numeric_limits<Wide>::max() - b ? std::numeric_limits<Wide>::max() : a + b;
}

std::string transferring_line(const StatusItemTexts& texts, const TransferActivity& entry) {
  const std::string percent =
      std::to_string(transfer_percent(entry.transferred_bytes, entry.total_bytes));
  return fill_template(texts.transferring, {{"name", entry.name}, {"percent", percent}});
}

std::string title_name(std::string_view name) {
  // Sanitised, then cut to 18 code points: a 25-character name shows as its first 15 and "...".
  return detail::shorten(files::sanitize_display_name(name), kMaxTitleNameChars);
}

// "2 files" for a group of finished entries: the multiple-files text up to
// its "·", so each language words the count its own way.
std::string group_subject(const StatusItemTexts& texts,
                          const std::vector<const TransferActivity*>& group) {
  // A single entry keeps its full name.
  if (group.size() == 1) return group.front()->name;
  const std::string count = std::to_string(group.size());
  const std::string filled =
      fill_template(texts.multiple_files, {{"count", count}, {"percent", "100"}});
  // With a template "{count} X · {percent}%" and 3 entries this keeps "3 X"; a text without "·" is
  // kept whole.
  const std::string before_dot = filled.substr(0, filled.find("\u00B7"));
  const std::string_view subject =
      is_utf8(before_dot) ? trim_unicode_white_space(before_dot) : std::string_view();
  return subject.empty() ? count + " files" : std::string(subject);
}

std::string finished_line(const StatusItemTexts& texts,
                          const std::vector<const TransferActivity*>& finished) {
  // The last finished entry is the latest updated; any finished state other than kCompleted counts
  // with the failures.
  const bool completed = finished.back()->state == TransferActivityState::kCompleted;
  std::vector<const TransferActivity*> group;
  for (const TransferActivity* entry : finished) {
    if ((entry->state == TransferActivityState::kCompleted) == completed) group.push_back(entry);
  }
  const std::string subject = group_subject(texts, group);
  if (!completed) return fill_template(texts.transfer_failed, {{"name", subject}});
  const bool same_place =
      std::all_of(group.begin(), group.end(), [&](const TransferActivity* entry) {
        return entry->destination_label == group.front()->destination_label;
      });
  // One shared destination is named; when they differ, the latest entry's destination is shown.
  std::string destination =
      same_place ? group.front()->destination_label : group.back()->destination_label;
  // The desktop label is replaced by the text in the user's language.
  if (destination == files::kDesktopDestinationLabel) destination = texts.landed_desktop;
  return fill_template(texts.transfer_done, {{"name", subject}, {"path", destination}});
}

}  // namespace

std::uint32_t transfer_percent(std::uint64_t transferred, std::uint64_t total) {
  return percent_of(transferred, total);
}

StatusMenuModel build_status_model(const StatusItemTexts& texts,
                                   std::vector<TransferActivity> entries,
                                   const std::vector<HistoryMenuItem>& history) {
  // Ascending and stable, so equal update times keep their input order and the five listed
  // transfers are the least recently updated.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TransferActivity& a, const TransferActivity& b) {
                     return a.updated_at < b.updated_at;
                   });
  std::vector<const TransferActivity*> active;
  std::vector<const TransferActivity*> finished;
  for (const TransferActivity& entry : entries) {
    (files::is_finished(entry.state) ? finished : active).push_back(&entry);
  }

  StatusMenuModel model;
  if (active.size() == 1) {
    const TransferActivity& entry = *active.front();
    model.title = title_name(entry.name) + " " +
                  std::to_string(transfer_percent(entry.transferred_bytes, entry.total_bytes)) +
                  "%";
    model.transfer_lines.push_back(transferring_line(texts, entry));
  } else if (active.size() > 1) {
    Wide done = 0;
    Wide total = 0;
    for (const TransferActivity* entry : active) {
      done = saturating_add(done, entry->transferred_bytes);
      total = saturating_add(total, entry->total_bytes);
    }
    const std::string count = std::to_string(active.size());
    const std::string percent = std::to_string(percent_of(done, total));
    // Seven active entries give "7 个 · <percent>%" whatever the language.
    model.title = count + " \u4E2A \u00B7 " + percent + "%";
    model.transfer_lines.push_back(
        fill_template(texts.multiple_files, {{"count", count}, {"percent", percent}}));
    // Seven active entries give six lines: the summary and five transfers.
    for (std::size_t i = 0; i < active.size() && i < kMaxListedTransfers; ++i) {
      model.transfer_lines.push_back(transferring_line(texts, *active[i]));
    }
  } else if (!finished.empty()) {
    model.title = finished_line(texts, finished);
    model.transfer_lines.push_back(model.title);
  }

  model.tooltip = texts.tooltip;
  // Cut again to kMaxHistoryItems, however many the caller passes.
  model.history_items.assign(
      history.begin(),
      history.begin() + static_cast<std::ptrdiff_t>(std::min(history.size(), kMaxHistoryItems)));
  model.show_app_title = texts.show_app;
  model.quit_title = texts.quit_app;
  return model;
}

std::vector<MenuEntry> menu_entries(const StatusMenuModel& model) {
  using Kind = MenuEntry::Kind;
  std::vector<MenuEntry> out;
  for (std::size_t i = 0; i < model.transfer_lines.size(); ++i) {
    // Line ids follow their position: "transfer-0", "transfer-1" and so on.
    out.push_back(MenuEntry{Kind::kTransferLine, "transfer-" + std::to_string(i),
                            model.transfer_lines[i], false, std::nullopt});
  }
  if (!model.transfer_lines.empty()) {
    out.push_back(MenuEntry{Kind::kSeparator, "separator", "", false, std::nullopt});
  }
  out.push_back(MenuEntry{Kind::kShowApp, "show-app", model.show_app_title, true, std::nullopt});
  for (const HistoryMenuItem& item : model.history_items) {
    // The short_id becomes the entry's id, and the item is copied along for the backend's icon.
    out.push_back(MenuEntry{Kind::kRecentHistory, item.short_id, item.label, true, item});
  }
  out.push_back(MenuEntry{Kind::kQuit, "quit", model.quit_title, true, std::nullopt});
  return out;
}

}  // namespace kivo::status_menu
