/*
 * Tests how recent connection records become history menu items. At most five items are kept.
 * Labels are cleaned, combined and shortened, while the id used to connect is only trimmed. It
 * also covers trimming of screenshot and system text, the placeholder chosen by system, fitting a
 * picture into its box, and RecentHistory replacing its list on each store.
 */
#include "kivo/status_menu/recent_history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kivo::status_menu {
namespace {

using protocol::HistoryMenuEntry;

// Builds a record from an id and optional nickname and hostname, leaving the last two fields
// empty.
HistoryMenuEntry record(std::string id, std::optional<std::string> nickname = std::nullopt,
                        std::optional<std::string> hostname = std::nullopt) {
  return HistoryMenuEntry{std::move(id), std::move(nickname), std::move(hostname), std::nullopt,
                          std::nullopt};
}

std::vector<std::string> labels(const std::vector<HistoryMenuItem>& items) {
  std::vector<std::string> out;
  for (const HistoryMenuItem& item : items) out.push_back(item.label);
  return out;
}

TEST(RecentHistory, FirstFiveRecordsThatMakeAnItem) {
  const std::vector<HistoryMenuEntry> records = {
      record("1"), record("   "), record("3"), record("4"), record("5"), record("6"), record("7")};
  // The blank id "   " yields no item and does not count toward the five. Records 1 and 3 to 6 are
  // taken and 7 is dropped.
  EXPECT_THAT(labels(history_menu_items(records)), ::testing::ElementsAre("1", "3", "4", "5", "6"));
}

TEST(RecentHistory, Labels) {
  struct Case {
    HistoryMenuEntry record;
    std::string label;
  };
  // The nickname is preferred, else the hostname, joined to the id as "name - id". A nickname of
  // only control or format characters falls back to the hostname. A 60-character name keeps 45
  // characters plus "...". A 40-character id alone keeps 29 plus "...". Invisible marks such as
  // U+200E and U+202E are removed like control characters.
  const Case cases[] = {
      {record("123 456 789", "Office iMac", "host"), "Office iMac - 123 456 789"},
      {record("1", std::string(60, 'n')), std::string(45, 'n') + "... - 1"},
      {record("1", "\x01\u200E\x7F", "host"), "host - 1"},
      {record("1", "", "  "), "1"},
      {record("1"), "1"},
      // Control characters go; white space runs become one space.
      {record(" 1\t2 ", "a \n\t b\u202Ec"), "a bc - 12"},
      {record(std::string(40, '9')), std::string(29, '9') + "..."},
  };
  for (const Case& c : cases) {
    const std::vector<HistoryMenuItem> items = history_menu_items({c.record});
    ASSERT_EQ(items.size(), 1u) << c.label;
    EXPECT_EQ(items[0].label, c.label);
  }
  // The id the connect asks for is only trimmed.
  EXPECT_EQ(history_menu_items({record(" 1\t2 ")})[0].short_id, "1\t2");
  // An id of nothing but control characters makes no item.
  EXPECT_TRUE(history_menu_items({record("\x01\x02")}).empty());
}

TEST(RecentHistory, PictureAndSystemAreTrimmed) {
  HistoryMenuEntry with = record("1");
  with.screenshot = " aGk= \n";
  with.os = " Windows 11 ";
  HistoryMenuEntry blank = record("2");
  blank.screenshot = "  ";
  blank.os = "";
  const std::vector<HistoryMenuItem> items = history_menu_items({with, blank});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].screenshot, "aGk=");
  EXPECT_EQ(items[0].os, "Windows 11");
  // Text that is blank after trimming becomes nullopt rather than an empty string.
  EXPECT_EQ(items[1].screenshot, std::nullopt);
  EXPECT_EQ(items[1].os, std::nullopt);
}

TEST(RecentHistory, PlaceholderBySystem) {
  EXPECT_EQ(placeholder_for_os("Windows 11"), HistoryPlaceholder::kWindows);
  EXPECT_EQ(placeholder_for_os("macOS 14"), HistoryPlaceholder::kMacOs);
  // System matching ignores case, so "MAC" counts as macOS.
  EXPECT_EQ(placeholder_for_os("MAC"), HistoryPlaceholder::kMacOs);
  EXPECT_EQ(placeholder_for_os("Linux"), HistoryPlaceholder::kGeneric);
  EXPECT_EQ(placeholder_for_os(std::nullopt), HistoryPlaceholder::kGeneric);
}

TEST(RecentHistory, PictureFitsTheBox) {
  struct Case {
    double width;
    double height;
    PictureSize shown;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The box is 64×32. 1920×1080 is bound by height, giving about 56.9×32. 3000×1000 is bound by
  // width, giving 64×21.33. 10×1000 and 1000000×1 would shrink a side below 1 and are raised to 1.
  // A zero, infinite, NaN or negative side gives the square 32×32.
  const Case cases[] = {
      {1920, 1080, {32.0 * 1920 / 1080, 32}},
      {3000, 1000, {64, 64.0 / 3}},
      {100, 100, {32, 32}},
      {10, 1000, {1, 32}},
      {1000000, 1, {64, 1}},
      {0, 10, {32, 32}},
      {inf, 10, {32, 32}},
      {std::nan(""), 1, {32, 32}},
      {-5, 10, {32, 32}},
  };
  for (const Case& c : cases) {
    const PictureSize size = fit_history_picture(c.width, c.height);
    EXPECT_DOUBLE_EQ(size.width, c.shown.width) << c.width << "x" << c.height;
    EXPECT_DOUBLE_EQ(size.height, c.shown.height) << c.width << "x" << c.height;
  }
}

TEST(RecentHistory, StoreReplacesTheList) {
  RecentHistory history;
  EXPECT_TRUE(history.items().empty());
  history.store_snapshot({record("1"), record("2")});
  history.store_snapshot({record("3")});
  // The second store replaces the first list rather than adding to it.
  EXPECT_THAT(labels(history.items()), ::testing::ElementsAre("3"));
}

}  // namespace
}  // namespace kivo::status_menu
