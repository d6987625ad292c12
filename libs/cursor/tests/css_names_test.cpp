/*
 * Checks the name table against chosen names, including mixed case, and that unknown, hashed and
 * padded names are not recognised. It also checks that the picture table starts with "default",
 * holds each keyword once, gives every keyword at least one name, never repeats a name, and agrees
 * with the name table.
 */
#include "kivo/cursor/css_names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace kivo::cursor {
namespace {

TEST(CssForCursorName, KnowsTheCssNamesTheCoreFontAndThemeAliases) {
  struct Case {
    std::string_view name;
    std::string_view css;
  };
  // Mixed-case inputs such as "XTerm" and "ZOOM-IN" check the ASCII case folding, not only exact
  // rows.
  const Case cases[] = {
      {"default", "default"},
      {"left_ptr", "default"},
      {"text", "text"},
      {"xterm", "text"},
      {"XTerm", "text"},
      {"pointer", "pointer"},
      {"hand2", "pointer"},
      {"hand1", "pointer"},
      {"watch", "wait"},
      {"left_ptr_watch", "progress"},
      {"fleur", "move"},
      {"crossed_circle", "not-allowed"},
      {"sb_h_double_arrow", "ew-resize"},
      {"sb_v_double_arrow", "ns-resize"},
      {"fd_double_arrow", "nwse-resize"},
      {"bd_double_arrow", "nesw-resize"},
      {"top_left_corner", "nw-resize"},
      {"bottom_side", "s-resize"},
      {"question_arrow", "help"},
      {"dnd-link", "alias"},
      {"openhand", "grab"},
      {"closedhand", "grabbing"},
      {"ZOOM-IN", "zoom-in"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(css_for_cursor_name(c.name), std::optional<std::string_view>(c.css)) << c.name;
  }
}

TEST(CssForCursorName, LeavesUnknownAndHashedNamesToThePictures) {
  // The empty name, names absent from the table, a hex-style hashed name and "left_ptr " with a
  // trailing space must all be unknown: lookup neither trims nor matches partially.
  for (std::string_view name :
       {"", "X_cursor", "pirate", "pencil", "e29285e634086352946a0e7090d73106", "left_ptr "}) {
    EXPECT_EQ(css_for_cursor_name(name), std::nullopt) << name;
  }
}

// The picture table must agree with the name table, and no theme file may be
// loaded for two keywords: a theme that links one picture under two names
// would otherwise make both keywords ambiguous.
TEST(ThemeCandidates, AgreeWithTheNamesAndShareNoName) {
  // insert().second is false on a repeat, which is how duplicate keywords and duplicate names
  // across rows are caught.
  std::set<std::string_view> keywords;
  std::set<std::string_view> names;
  ASSERT_FALSE(theme_candidates().empty());
  EXPECT_EQ(theme_candidates().front().css, "default");
  for (const ThemeCandidate& candidate : theme_candidates()) {
    EXPECT_TRUE(keywords.insert(candidate.css).second) << candidate.css;
    EXPECT_FALSE(candidate.names.empty()) << candidate.css;
    for (std::string_view name : candidate.names) {
      EXPECT_TRUE(names.insert(name).second) << name;
      // Each picture name must map back by name to its own row's keyword, so a name and its
      // picture cannot disagree.
      EXPECT_EQ(css_for_cursor_name(name), std::optional<std::string_view>(candidate.css)) << name;
    }
  }
}

}  // namespace
}  // namespace kivo::cursor
