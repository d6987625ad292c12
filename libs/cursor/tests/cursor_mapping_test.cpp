/*
 * Tests CursorMapping, which keeps pictures keyed by geometry and tells which CSS cursor keyword
 * one shows, and observe_cursor, which turns a source's current cursor into a Recognised, Unknown
 * or Unavailable observation. The mapping is filled by add or by build from a theme source. A
 * picture added under two keywords matches neither. css_to_report then gives the keyword to send,
 * or "default" for anything not recognised.
 */
#include "kivo/cursor/cursor_mapping.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo/core/log.hpp"
#include "kivo/cursor/cursor_observation.hpp"
#include "kivo/cursor/testing/fake_cursor_source.hpp"

namespace kivo::cursor {
namespace {

using testing::FakeCursorSource;
using testing::solid_image;

// Collects the captured log events whose message equals `message` exactly, in capture order, so a
// test can count one warning and read its fields.
std::vector<log::CapturedEvent> events_with(const log::ScopedCapture& capture,
                                            std::string_view message) {
  std::vector<log::CapturedEvent> found;
  for (const log::CapturedEvent& event : capture.events()) {
    if (event.message == message) found.push_back(event);
  }
  return found;
}

// The exact warning the mapping logs when a picture already held for one keyword is added for
// another.
constexpr std::string_view kCollision =
    "cursor pixel mapping collision has multiple CSS values; treating matches as unknown";

TEST(CursorMapping, ThePictureOfOneKeywordMatchesThatKeyword) {
  CursorMapping mapping;
  // Two pictures of one geometry that differ only in their pixels.
  mapping.add(solid_image(24, 24, 0xff000000), "default");
  mapping.add(solid_image(24, 24, 0xffffffff), "text");

  EXPECT_EQ(mapping.match(solid_image(24, 24, 0xffffffff)), "text");
  EXPECT_EQ(mapping.match(solid_image(24, 24, 0xff000000)), "default");
  // Same geometry but pixels no keyword has: no match.
  EXPECT_EQ(mapping.match(solid_image(24, 24, 0xff00ff00)), std::nullopt);
  // Same pixels as "text" but 32x32, a geometry the mapping lacks, so no match.
  EXPECT_EQ(mapping.match(solid_image(32, 32, 0xffffffff)), std::nullopt);
  EXPECT_TRUE(mapping.has_geometry({24, 24, 0, 0}));
  // Differs from the added pictures only in the hotspot x, so it is another geometry.
  EXPECT_FALSE(mapping.has_geometry({24, 24, 1, 0}));
}

TEST(CursorMapping, ThePictureOfTwoKeywordsMatchesNeither) {
  log::ScopedCapture capture;
  CursorMapping mapping;
  mapping.add(solid_image(24, 24, 0xff000000), "default");
  mapping.add(solid_image(24, 24, 0xff000000), "progress");
  // The third keyword for an already ambiguous picture must add no second warning.
  mapping.add(solid_image(24, 24, 0xff000000), "wait");

  EXPECT_EQ(mapping.match(solid_image(24, 24, 0xff000000)), std::nullopt);
  // Once ambiguous, the picture stays so without a warning for every keyword.
  const auto warned = events_with(capture, kCollision);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::kWarn);
  // The single warning names the keyword held first and the one that made the picture ambiguous.
  EXPECT_EQ(warned[0].field("existing_css"), "default");
  EXPECT_EQ(warned[0].field("css"), "progress");
}

TEST(CursorMapping, RepeatedPicturesOfOneKeywordStayRecognised) {
  log::ScopedCapture capture;
  CursorMapping mapping;
  mapping.add(solid_image(24, 24, 0xff0000ff), "ew-resize");
  // The same picture under the same keyword is no collision.
  mapping.add(solid_image(24, 24, 0xff0000ff), "ew-resize");

  EXPECT_EQ(mapping.match(solid_image(24, 24, 0xff0000ff)), "ew-resize");
  // The duplicate is stored once under its geometry.
  EXPECT_EQ(mapping.entries().at({24, 24, 0, 0}).size(), 1u);
  EXPECT_TRUE(events_with(capture, kCollision).empty());
}

TEST(CursorMapping, IgnoresPicturesWhosePixelsDoNotFitTheirSize) {
  CursorMapping mapping;
  CursorImage short_one = solid_image(24, 24, 0xff000000);
  // One pixel fewer than 24 x 24 needs.
  short_one.pixels.pop_back();
  mapping.add(short_one, "default");
  // A picture of no size is rejected too, so no geometry entry is created at all.
  mapping.add(solid_image(0, 0, 0), "default");
  EXPECT_TRUE(mapping.entries().empty());
}

TEST(CursorMapping, BuildTakesEveryNameAndEveryFrameOfAKeyword) {
  FakeCursorSource theme;
  // "text" and "xterm" both end up as the "text" keyword, "hand2" as "pointer", "watch" as "wait".
  theme.set_theme_images("text", {solid_image(24, 24, 1)});
  theme.set_theme_images("xterm", {solid_image(24, 24, 2)});
  theme.set_theme_images("hand2", {solid_image(24, 24, 3)});
  // Both frames of an animated cursor are kept, each matching the same keyword.
  theme.set_theme_images("watch", {solid_image(32, 32, 4), solid_image(32, 32, 5)});

  const CursorMapping mapping = CursorMapping::build(theme);

  EXPECT_EQ(mapping.match(solid_image(24, 24, 1)), "text");
  EXPECT_EQ(mapping.match(solid_image(24, 24, 2)), "text");
  // build asks the source for "ibeam" once even though this theme has no picture under that name.
  EXPECT_EQ(theme.theme_calls("ibeam"), 1u);
  // One build reloads the theme once.
  EXPECT_EQ(theme.theme_reloads(), 1u);
  EXPECT_EQ(mapping.match(solid_image(24, 24, 3)), "pointer");
  EXPECT_EQ(mapping.match(solid_image(32, 32, 4)), "wait");
  EXPECT_EQ(mapping.match(solid_image(32, 32, 5)), "wait");
}

TEST(ObserveCursor, NamesFirstThenPicturesElseUnknownOrUnavailable) {
  FakeCursorSource theme;
  theme.set_theme_images("left_ptr", {solid_image(24, 24, 0xff000000)});
  theme.set_theme_images("xterm", {solid_image(24, 24, 0xff111111)});
  theme.set_theme_images("hand2", {solid_image(24, 24, 0xff222222)});
  // A theme that shows the same picture for two keywords.
  theme.set_theme_images("wait", {solid_image(24, 24, 0xff333333)});
  // The same pixels under "wait" and "progress" make that picture ambiguous in the built mapping.
  theme.set_theme_images("progress", {solid_image(24, 24, 0xff333333)});
  const CursorMapping mapping = CursorMapping::build(theme);

  CursorImage malformed = solid_image(24, 24, 0xff000000);
  // The width no longer fits the pixel count, so the observation is Unavailable, not Unknown.
  malformed.width = 25;

  struct Case {
    const char* what;
    Result<CursorImage> current;
    CursorObservation expected;
  };
  // A name the mapping knows wins even over another keyword's pixels; a name it does not know
  // falls back to the pixels.
  const Case cases[] = {
      {"a known name wins over the picture", solid_image(24, 24, 0xff111111, "hand2"),
       Recognised{"pointer"}},
      {"no name: the picture", solid_image(24, 24, 0xff111111), Recognised{"text"}},
      {"a hashed name: the picture",
       solid_image(24, 24, 0xff222222, "e29285e634086352946a0e7090d73106"), Recognised{"pointer"}},
      {"a geometry the theme lacks", solid_image(16, 16, 0xff111111),
       Unknown{CursorGeometry{16, 16, 0, 0}}},
      {"a picture the theme lacks", solid_image(24, 24, 0xff444444),
       Unknown{CursorGeometry{24, 24, 0, 0}}},
      {"a picture of two keywords", solid_image(24, 24, 0xff333333),
       Unknown{CursorGeometry{24, 24, 0, 0}}},
      {"pixels that do not fit the size", malformed, Unavailable{"cursor geometry invalid"}},
      {"the source fails", fail(KivoError::unsupported("X cursor extension")),
       Unavailable{"unsupported on this platform: X cursor extension"}},
  };
  // Each case gets a fresh source holding only its current cursor; the mapping built from the
  // theme above is shared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCursorSource source;
    source.set_current(c.current);
    const CursorObservation observed = observe_cursor(source, mapping);
    EXPECT_EQ(observed, c.expected);
    // css_to_report gives the recognised keyword and "default" for Unknown and Unavailable alike.
    const bool recognised = std::holds_alternative<Recognised>(c.expected);
    EXPECT_EQ(css_to_report(observed),
              recognised ? std::get<Recognised>(c.expected).css : std::string("default"));
  }
}

}  // namespace
}  // namespace kivo::cursor
