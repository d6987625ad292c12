/*
 * Tests the texts shown for transfers and the registry that tracks transfer activity. Pure helpers
 * clean display names, label destinations and map status words to states. The registry fixture
 * records and updates snapshots keyed by route, lease and task id, and counts the calls made on an
 * attached status item. A manual clock drives the refresh throttle.
 */
#include "kivo/files/transfer_activity.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kivo/core/testing/manual_clock.hpp"

namespace kivo::files {
namespace {

using namespace std::chrono_literals;

TEST(TransferActivityTexts, DisplayNames) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // Control and invisible format characters become spaces, runs of whitespace collapse to one and
  // the ends are trimmed; a name left empty shows as "file". Names of 48 characters stay whole,
  // while 49 or more keep 45 and gain "...". Length counts characters, so 49 two-byte letters (98
  // bytes) are cut. Invalid bytes become U+FFFD.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      // A right-to-left override between two words, and a double space.
      {"evil\u202Etxt.exe  copy", "evil txt.exe copy"},
      {"\t a\nb \x7F", "a b"},
      {"\u200E\u2066", "file"},
      {"", "file"},
      {std::string(48, 'x'), std::string(48, 'x')},
      {std::string(60, 'y'), std::string(45, 'y') + "..."},
      // Characters, not bytes: 49 two-byte letters are cut.
      {[] {
         std::string s;
         for (int i = 0; i < 49; ++i) s += "\u00E9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 45; ++i) s += "\u00E9";
         return s + "...";
       }()},
      {std::string("bad\xff"), "bad\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_display_name(c.name), c.shown) << c.name;
}

TEST(TransferActivityTexts, DestinationLabels) {
  const std::filesystem::path home = "/home/ann";
  const std::filesystem::path root = "/tmp/kivo-clipboard";
  struct Case {
    std::filesystem::path folder;
    std::optional<std::filesystem::path> home;
    std::string label;
  };
  // The Desktop under a known home gets a placeholder token; without a home it is just its folder
  // name. The staging root and anything below it read "Kivo staging", but a sibling merely sharing
  // its prefix does not. Otherwise the last component is the label, with "Kivo" when it is
  // missing, blank or not valid UTF-8.
  const Case cases[] = {
      {"/home/ann/Desktop", home, "__KIVO_DESTINATION_DESKTOP__"},
      {"/home/ann/Desktop", std::nullopt, "Desktop"},
      {"/tmp/kivo-clipboard", home, "Kivo staging"},
      {"/tmp/kivo-clipboard/intent_ab/x", home, "Kivo staging"},
      {"/tmp/kivo-clipboard-other", home, "kivo-clipboard-other"},
      {"/home/ann/Music", home, "Music"},
      {"/", home, "Kivo"},
      {"/home/ann/  ", home, "Kivo"},
      {std::string("/home/ann/\xff"), home, "Kivo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(destination_label(c.folder, c.home, root), c.label) << c.folder;
  }
}

TEST(TransferActivityTexts, StatesFromStatusWords) {
  // Status words are trimmed and compared without case. "error" maps to failed, and a word that is
  // no end state, such as "paused", counts as active.
  EXPECT_EQ(activity_state_from_status(" Completed "), TransferActivityState::kCompleted);
  EXPECT_EQ(activity_state_from_status("ERROR"), TransferActivityState::kFailed);
  EXPECT_EQ(activity_state_from_status("canceled"), TransferActivityState::kCancelled);
  EXPECT_EQ(activity_state_from_status("paused"), TransferActivityState::kActive);
}

// Counts both callbacks so tests can tell when the registry armed its linger timer or asked for a
// refresh.
class RecordingHooks final : public StatusItemHooks {
 public:
  void arm_linger_timer() override { ++arms; }
  void request_status_refresh() override { ++refreshes; }
  int arms = 0;
  int refreshes = 0;
};

class Registry : public ::testing::Test {
 protected:
  // Attached before each test body, so every record and update reports to these hooks.
  Registry() { registry.attach_status_item(&hooks); }

  static TransferSnapshot snapshot(std::string task, std::uint64_t size, std::uint64_t done,
                                   TransferStatus status = TransferStatus::kReceiving) {
    TransferSnapshot out;
    out.task_id = std::move(task);
    out.file_name = "f.bin";
    out.file_size = size;
    out.bytes_transferred = done;
    out.status = status;
    return out;
  }

  std::shared_ptr<testing::ManualClock> clock =
      testing::ManualClock::make(testing::ManualClock::Waits::kExpireAtOnce);
  // Given a home folder and the staging root, which the registry uses to label destinations.
  TransferActivityRegistry registry{clock, "/home/ann", "/tmp/kivo-clipboard"};
  RecordingHooks hooks;
};

TEST_F(Registry, SummaryRefreshIsThrottledWhileThePercentStands) {
  registry.record(1, 7, snapshot("a", 1000, 0), "/tmp/kivo-clipboard");
  registry.record(1, 7, snapshot("b", 3000, 0), "/tmp/kivo-clipboard");
  registry.update(1, 7, snapshot("a", 1000, 500), false);
  // Tasks of 1000 and 3000 bytes: with a at 500, b reaching 500 makes 1000 of 4000 bytes, the 25 %
  // the next update shows.
  const int before = hooks.refreshes;
  registry.update(1, 7, snapshot("b", 3000, 500), false);  // 25 %: shown
  EXPECT_EQ(hooks.refreshes, before + 1);
  clock->advance(100ms);
  registry.update(1, 7, snapshot("b", 3000, 510), false);  // still 25 %, 0.1 s later
  EXPECT_EQ(hooks.refreshes, before + 1);
  registry.update(1, 7, snapshot("b", 3000, 510), true);  // forced
  EXPECT_EQ(hooks.refreshes, before + 2);
  // Another half second on, the same percent is refreshed again, so an unchanged percent is held
  // back only for a while.
  clock->advance(500ms);
  registry.update(1, 7, snapshot("b", 3000, 520), false);  // 25 %, but 0.6 s later
  EXPECT_EQ(hooks.refreshes, before + 3);
  // Nothing has finished, so the linger timer was never armed.
  EXPECT_EQ(hooks.arms, 0);
}

TEST_F(Registry, SummaryPercentOverActiveEntries) {
  registry.record(1, 7, snapshot("a", 1000, 500), "/x");
  registry.record(1, 7, snapshot("b", 3000, 500), "/x");
  registry.record(1, 7, snapshot("c", 99, 99, TransferStatus::kCompleted), "/x");
  std::map<TransferActivityRegistry::Key, TransferActivity> table;
  for (const auto& entry : registry.entries()) {
    table.emplace(TransferActivityRegistry::Key{entry.route_id, entry.lease, entry.transfer_id},
                  entry);
  }
  // The completed entry is left out: 500 + 500 of 1000 + 3000 bytes is 25 %, where including it
  // would give 1099 of 4099.
  EXPECT_EQ(TransferActivityRegistry::summary_percent(table), 25u);
  // Sums saturate instead of wrapping.
  table.clear();
  table[{1, 1, "x"}].total_bytes = ~0ull;
  table[{1, 1, "x"}].transferred_bytes = ~0ull;
  table[{1, 1, "y"}].total_bytes = ~0ull;
  // Both sums stop at the 64-bit maximum, giving 100 %; an empty table also counts as 100 %.
  EXPECT_EQ(TransferActivityRegistry::summary_percent(table), 100u);
  EXPECT_EQ(TransferActivityRegistry::summary_percent({}), 100u);
}

TEST_F(Registry, FinishedEntriesArmTheLingerTimer) {
  registry.record(1, 7, snapshot("a", 10, 0), "/home/ann/Desktop");
  EXPECT_EQ(hooks.arms, 0);
  registry.update(1, 7, snapshot("a", 10, 10, TransferStatus::kCompleted), false);
  // Recording an active entry armed nothing; its completion arms the timer.
  EXPECT_EQ(hooks.arms, 1);
  // A new active entry while a finished one lingers arms again.
  registry.update(1, 7, snapshot("b", 10, 0), false);
  EXPECT_EQ(hooks.arms, 2);
  // Finishing a known task arms again; finishing an unknown one changes nothing.
  registry.finish(1, 7, "b", true);
  EXPECT_EQ(hooks.arms, 3);
  registry.finish(1, 7, "unknown", true);
  EXPECT_EQ(hooks.arms, 3);

  const auto entries = registry.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].destination_label, "__KIVO_DESTINATION_DESKTOP__");  // kept from record
  EXPECT_EQ(entries[1].destination_label, "Kivo staging");  // first seen in an update
  EXPECT_EQ(entries[1].transferred_bytes, 10u);
  // Both entries are finished by now, and remove_finished returns that count.
  EXPECT_EQ(registry.remove_finished(), 2u);
}

TEST_F(Registry, CancelAllCancelsOnlyActiveEntries) {
  registry.record(1, 7, snapshot("a", 10, 3), "/x");
  registry.record(2, 8, snapshot("b", 10, 10, TransferStatus::kCompleted), "/x");
  registry.cancel_all();
  const auto entries = registry.entries();
  // Only the entry still active becomes cancelled; the completed one keeps its state.
  EXPECT_EQ(entries[0].state, TransferActivityState::kCancelled);
  EXPECT_EQ(entries[1].state, TransferActivityState::kCompleted);
  const int refreshes = hooks.refreshes;
  registry.cancel_all();  // nothing active: nothing to show
  EXPECT_EQ(hooks.refreshes, refreshes);
}

TEST_F(Registry, CancelTasksCancelsOnlyTheNamedTasksOfTheLease) {
  registry.record(1, 7, snapshot("a", 10, 3), "/x");
  registry.record(2, 7, snapshot("b", 10, 3), "/x");
  registry.record(1, 8, snapshot("a", 10, 3), "/x");
  // Tasks a and b of lease 7 are cancelled whatever their route, while task a of lease 8 stays
  // active. Entries come in key order, route then lease then task, so the lease-8 entry sits
  // between the cancelled pair.
  registry.cancel_tasks(7, {"a", "b"});
  std::vector<TransferActivityState> states;
  for (const auto& entry : registry.entries()) states.push_back(entry.state);
  EXPECT_EQ(states, (std::vector<TransferActivityState>{TransferActivityState::kCancelled,
                                                        TransferActivityState::kActive,
                                                        TransferActivityState::kCancelled}));
}

TEST(TransferActivityRegistryDetached, RecordsWithoutAStatusItem) {
  TransferActivityRegistry registry(
      testing::ManualClock::make(testing::ManualClock::Waits::kExpireAtOnce), std::nullopt,
      "/tmp/r");
  // With no home folder and no status item the registry still records. A refused transfer appears
  // at once as failed with no bytes, and its name is cleaned like any display name.
  registry.record_refused(3, 4, "send_x", "a\tb", 5, "/tmp/r");
  const auto entries = registry.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a b");
  EXPECT_EQ(entries[0].state, TransferActivityState::kFailed);
  EXPECT_EQ(entries[0].transferred_bytes, 0u);
}

}  // namespace
}  // namespace kivo::files
