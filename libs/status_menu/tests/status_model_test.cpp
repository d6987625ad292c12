/*
 * Checks that build_status_model turns transfer activities and history entries into the status
 * item's title, menu lines, tooltip and fixed titles, using the English texts. The entry helper
 * builds one activity per call. The StatusModel fixture passes lists of entries and history
 * through build. menu_entries then flattens a built model into ordered menu entries. The cases
 * cover percent rounding, group summaries for active and finished transfers, history trimming, and
 * file names being inserted literally rather than read as templates.
 */
#include "kivo/status_menu/status_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kivo::status_menu {
namespace {

using files::TransferActivity;
using files::TransferActivityState;
using ::testing::ElementsAre;
using State = TransferActivityState;

// Entries are listed in update order; `at` is seconds after some start.
TransferActivity entry(std::string name, std::uint64_t total, std::uint64_t done,
                       State state = State::kActive, int at = 0,
                       std::string label = std::string(files::kDesktopDestinationLabel)) {
  TransferActivity out;
  // The id is derived from the name, so entries with distinct names also get distinct ids.
  out.transfer_id = "task-" + name;
  out.name = std::move(name);
  out.total_bytes = total;
  out.transferred_bytes = done;
  out.state = state;
  // Seconds from the clock's epoch, so a larger `at` means a later update; the finished-group
  // cases rely on this to pick the latest group and folder.
  out.updated_at = Clock::time_point(std::chrono::seconds(at));
  out.destination_label = std::move(label);
  return out;
}

class StatusModel : public ::testing::Test {
 protected:
  StatusMenuModel build(std::vector<TransferActivity> entries,
                        std::vector<HistoryMenuItem> history = {}) const {
    return build_status_model(texts, std::move(entries), history);
  }
  // English texts shared by every test in the fixture; the expected strings below depend on them.
  const StatusItemTexts texts = status_texts_for("en");
};

TEST_F(StatusModel, OneActiveTransfer) {
  const StatusMenuModel model = build({entry("An extremely long file name.pdf", 100, 42)});
  // The title shortens the name to its first fifteen characters plus "...", while the menu line
  // keeps the whole name.
  EXPECT_EQ(model.title, "An extremely lo... 42%");
  EXPECT_THAT(model.transfer_lines, ElementsAre("An extremely long file name.pdf 42%"));
  EXPECT_EQ(model.tooltip, "Kivo - Next-Gen Remote Desktop");
  EXPECT_EQ(model.show_app_title, "Show Kivo");
  EXPECT_EQ(model.quit_title, "Quit Kivo\u2026");
}

TEST_F(StatusModel, PercentOfOneTransfer) {
  struct Case {
    std::uint64_t total;
    std::uint64_t done;
    std::uint32_t percent;
  };
  // Expected values round down, cap at 100 and treat a zero total as complete: 1 of 3 gives 33, 2
  // of 3 gives 66, and 200 of 100 gives 100. Half of ~0ull rounds down to just under half, giving
  // 49.
  const Case cases[] = {
      {0, 0, 100},
      {3, 1, 33},
      {3, 2, 66},
      {100, 100, 100},
      {100, 200, 100},
      // 100 × done does not fit 64 bits.
      {~0ull, ~0ull / 2, 49},
      {~0ull, ~0ull - 1, 99},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transfer_percent(c.done, c.total), c.percent) << c.total << " " << c.done;
  }
  // A zero-byte transfer also reads as 100% in the title.
  EXPECT_EQ(build({entry("a", 0, 0)}).title, "a 100%");
}

TEST_F(StatusModel, FileNamesAreNeverReadAsTemplates) {
  const StatusMenuModel model = build({entry("{percent}", 100, 42)});
  EXPECT_EQ(model.title, "{percent} 42%");
  EXPECT_THAT(model.transfer_lines, ElementsAre("{percent} 42%"));
  const StatusMenuModel done = build({entry("{path}", 1, 1, State::kCompleted, 0, "{name}")});
  // The destination label "{name}" is inserted as it stands, just like the file name "{path}".
  EXPECT_EQ(done.title, "\u2713 {path} landed in {name}");
}

TEST_F(StatusModel, SeveralActiveTransfers) {
  const StatusMenuModel model =
      build({entry("b", 300, 100, State::kActive, 2), entry("a", 100, 50, State::kActive, 1),
             entry("old", 5, 5, State::kCompleted, 0)});
  // The completed entry is left out of the count. The combined percent is (100+50)/(300+100) =
  // 150/400 = 37.5, rounded down to 37. The title uses a different count form than the menu's
  // summary line.
  EXPECT_EQ(model.title, "2 \u4E2A \u00B7 37%");
  // The per-transfer lines follow the summary line and are not in the order the entries were
  // given.
  EXPECT_THAT(model.transfer_lines, ElementsAre("2 files \u00B7 37%", "a 50%", "b 33%"));
}

TEST_F(StatusModel, OnlyTheFirstFiveActiveGetALine) {
  std::vector<TransferActivity> entries;
  for (int i = 0; i < 7; ++i) entries.push_back(entry(std::to_string(i), 0, 0, State::kActive, i));
  const StatusMenuModel model = build(entries);
  // The title counts all seven active transfers, but only five lines, "0" to "4", follow the
  // summary.
  EXPECT_EQ(model.title, "7 \u4E2A \u00B7 100%");
  EXPECT_THAT(model.transfer_lines,
              ElementsAre("7 files \u00B7 100%", "0 100%", "1 100%", "2 100%", "3 100%", "4 100%"));
}

TEST_F(StatusModel, FinishedTransfers) {
  struct Case {
    const char* what;
    std::vector<TransferActivity> entries;
    std::string line;
  };
  // With nothing active, the title and the only line report the group holding the latest update. A
  // cancel counts with the failures, as in case four (failed at 3, cancelled at 2). When folders
  // differ, the latest entry's folder is named, here "Kivo staging" at 3.
  const Case cases[] = {
      {"two into the Desktop",
       {entry("a", 1, 1, State::kCompleted, 1), entry("b", 1, 1, State::kCompleted, 2)},
       "\u2713 2 files landed in Desktop"},
      {"one into a folder",
       {entry("a.txt", 1, 1, State::kCompleted, 1, "Downloads")},
       "\u2713 a.txt landed in Downloads"},
      {"a failure, then a completion: the completed group",
       {entry("bad", 1, 0, State::kFailed, 1), entry("good", 1, 1, State::kCompleted, 2, "Kivo")},
       "\u2713 good landed in Kivo"},
      {"a completion, then a failure and a cancel: the failed group",
       {entry("good", 1, 1, State::kCompleted, 1), entry("bad", 1, 0, State::kFailed, 3),
        entry("gone", 1, 0, State::kCancelled, 2)},
       "\u2717 2 files transfer failed"},
      {"one cancelled", {entry("gone", 1, 0, State::kCancelled, 1)}, "\u2717 gone transfer failed"},
      {"different folders: the latest",
       {entry("a", 1, 1, State::kCompleted, 1, "Music"),
        entry("b", 1, 1, State::kCompleted, 3, "Kivo staging"),
        entry("c", 1, 1, State::kCompleted, 2, "Music")},
       "\u2713 3 files landed in Kivo staging"},
  };
  for (const Case& c : cases) {
    const StatusMenuModel model = build(c.entries);
    EXPECT_EQ(model.title, c.line) << c.what;
    EXPECT_THAT(model.transfer_lines, ElementsAre(c.line)) << c.what;
  }
}

TEST_F(StatusModel, GroupSubjectWithoutACountWord) {
  StatusItemTexts odd = texts;
  // Even with multiple_files reduced to a separator and the count placeholder, the expected
  // finished line is unchanged from the default texts.
  odd.multiple_files = " \u00B7 {count}";
  const StatusMenuModel model = build_status_model(
      odd, {entry("a", 1, 1, State::kCompleted, 1), entry("b", 1, 1, State::kCompleted, 2)}, {});
  EXPECT_EQ(model.title, "\u2713 2 files landed in Desktop");
}

TEST_F(StatusModel, NothingToReport) {
  std::vector<HistoryMenuItem> history;
  for (int i = 0; i < 7; ++i) history.push_back(HistoryMenuItem{"h", std::to_string(i), {}, {}});
  const StatusMenuModel model = build({}, history);
  EXPECT_EQ(model.title, "");
  EXPECT_TRUE(model.transfer_lines.empty());
  // The earliest history entries are kept: of seven, the last one kept is "4".
  EXPECT_EQ(model.history_items.size(), kMaxHistoryItems);
  EXPECT_EQ(model.history_items.back().short_id, "4");
}

TEST_F(StatusModel, MenuEntries) {
  using Kind = MenuEntry::Kind;
  const StatusMenuModel empty = build({});
  std::vector<std::pair<Kind, std::string>> kinds;
  // With no transfers and no history, only the show and quit entries appear, with no separator.
  for (const MenuEntry& e : menu_entries(empty)) kinds.emplace_back(e.kind, e.label);
  EXPECT_THAT(kinds, ElementsAre(std::pair{Kind::kShowApp, std::string("Show Kivo")},
                                 std::pair{Kind::kQuit, std::string("Quit Kivo\u2026")}));

  const HistoryMenuItem office{"Office - 123", "123", std::nullopt, "macOS"};
  const std::vector<MenuEntry> entries = menu_entries(build({entry("a", 2, 1)}, {office}));
  ASSERT_EQ(entries.size(), 5u);
  // Transfer lines are disabled and carry ids such as "transfer-0"; a separator follows them. A
  // history entry uses its short_id as id, its title as label, and keeps the item itself.
  EXPECT_EQ(entries[0], (MenuEntry{Kind::kTransferLine, "transfer-0", "a 50%", false, {}}));
  EXPECT_EQ(entries[1].kind, Kind::kSeparator);
  EXPECT_EQ(entries[2], (MenuEntry{Kind::kShowApp, "show-app", "Show Kivo", true, {}}));
  EXPECT_EQ(entries[3], (MenuEntry{Kind::kRecentHistory, "123", "Office - 123", true, office}));
  EXPECT_EQ(entries[4], (MenuEntry{Kind::kQuit, "quit", "Quit Kivo\u2026", true, {}}));
}

}  // namespace
}  // namespace kivo::status_menu
