/*
 * Tests CursorReporter, which on each tick observes the shared fake source's cursor and returns a
 * publication only when the CSS keyword or the capture epoch differs from the last one sent. It
 * also logs each change of observation once. It rebuilds its mapping from the source's theme when
 * unknowns repeat, at most once every ten seconds of the manual clock. The fixture owns the source
 * and clock through shared pointers that the reporter also holds, so tests can change the cursor,
 * the theme and the time between ticks.
 */
#include "kivo/cursor/cursor_reporter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "kivo/core/log.hpp"
#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/cursor/testing/fake_cursor_source.hpp"

namespace kivo::cursor {
namespace {

using kivo::testing::ManualClock;
using testing::FakeCursorSource;
using testing::solid_image;

constexpr std::string_view kRebuilt =
    "rebuilt cursor mappings after repeated unknown cursor observation";

class CursorReporterTest : public ::testing::Test {
 protected:
  // Epoch 7 stands for one capture unless a test passes another.
  std::optional<CursorPublication> tick(std::uint64_t epoch = 7) { return reporter_.tick(epoch); }

  // Counts captured events with exactly this message.
  std::size_t logged(std::string_view message) const {
    std::size_t count = 0;
    for (const log::CapturedEvent& event : capture_.events()) count += event.message == message;
    return count;
  }

  // The publication tick is expected to return for `css` in capture `epoch`.
  static CursorPublication published(std::string css, std::uint64_t epoch = 7) {
    return CursorPublication{.css = std::move(css), .capture_epoch = epoch};
  }

  log::ScopedCapture capture_;
  std::shared_ptr<FakeCursorSource> source_ = std::make_shared<FakeCursorSource>();
  std::shared_ptr<ManualClock> clock_ = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  // Declared after source_ and clock_ so that both are constructed before the reporter receives
  // them.
  CursorReporter reporter_{source_, clock_};
};

TEST_F(CursorReporterTest, PublishesOnlyWhenTheKeywordOrTheCaptureEpochChanges) {
  source_->set_current(solid_image(24, 24, 1, "xterm"));
  // The first tick always publishes.
  EXPECT_EQ(tick(), published("text"));
  // Same keyword and same epoch: nothing to send.
  EXPECT_EQ(tick(), std::nullopt);
  EXPECT_EQ(tick(), std::nullopt);

  // A new capture hears the same keyword again.
  EXPECT_EQ(tick(8), published("text", 8));
  EXPECT_EQ(tick(8), std::nullopt);

  source_->set_current(solid_image(24, 24, 2, "hand2"));
  // A name of another keyword is a change within the same capture.
  EXPECT_EQ(tick(8), published("pointer", 8));
  // Another name of the same keyword is no change for the service.
  source_->set_current(solid_image(24, 24, 3, "pointer"));
  EXPECT_EQ(tick(8), std::nullopt);
}

TEST_F(CursorReporterTest, AnUnrecognisedOrUnavailableCursorIsReportedAsDefault) {
  source_->set_current(solid_image(24, 24, 1, "xterm"));
  EXPECT_EQ(tick(), published("text"));
  source_->set_current(solid_image(20, 20, 1));
  // A 20x20 picture is a geometry the empty theme lacks, so it is Unknown and published as
  // "default".
  EXPECT_EQ(tick(), published("default"));
  source_->set_current(solid_image(24, 24, 1, "xterm"));
  EXPECT_EQ(tick(), published("text"));
  source_->set_current(fail(KivoError::not_connected()));
  // A failing source is Unavailable, again "default", which differs from the "text" sent just
  // before.
  EXPECT_EQ(tick(), published("default"));
  // From unknown to unavailable: both "default", nothing new to send.
  source_->set_current(solid_image(20, 20, 1));
  EXPECT_EQ(tick(), std::nullopt);
}

TEST_F(CursorReporterTest, LogsEachChangeOfObservationOnce) {
  source_->set_current(solid_image(20, 21, 1));
  // Each of three observations is held for three ticks; only the first tick of each may log.
  for (int i = 0; i < 3; ++i) tick();
  source_->set_current(fail(KivoError::not_connected()));
  for (int i = 0; i < 3; ++i) tick();
  source_->set_current(solid_image(24, 24, 1, "xterm"));
  for (int i = 0; i < 3; ++i) tick();

  std::vector<log::CapturedEvent> changes;
  for (const log::CapturedEvent& event : capture_.events()) {
    if (event.message.starts_with("cursor observation")) changes.push_back(event);
  }
  // Only the three changes are logged, not the repeats.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].message, "cursor observation is unknown; using default cursor");
  EXPECT_EQ(changes[0].level, log::Level::kWarn);
  // The Unknown warning carries its geometry: 20 x 21 with hotspot 0, 0.
  EXPECT_EQ(changes[0].field("width"), "20");
  EXPECT_EQ(changes[0].field("height"), "21");
  EXPECT_EQ(changes[0].field("hotspot_x"), "0");
  EXPECT_EQ(changes[0].field("hotspot_y"), "0");
  EXPECT_EQ(changes[1].message, "cursor observation is unavailable; using default cursor");
  EXPECT_EQ(changes[1].level, log::Level::kWarn);
  EXPECT_EQ(changes[1].field("reason"), "not connected");
  EXPECT_EQ(changes[2].message, "cursor observation changed");
  // A recognised cursor is logged at debug level, the two fallbacks at warn.
  EXPECT_EQ(changes[2].level, log::Level::kDebug);
  EXPECT_EQ(changes[2].field("css"), "text");
}

TEST_F(CursorReporterTest, RepeatedUnknownsRebuildTheMappingAtMostEveryTenSeconds) {
  source_->set_current(solid_image(24, 24, 9));
  tick();
  // The first tick leaves one build done.
  EXPECT_EQ(reporter_.builds(), 1u);
  tick();  // the second unknown in a row
  // The second unknown in a row rebuilds at once.
  EXPECT_EQ(reporter_.builds(), 2u);
  // 39 intervals of kObservationInterval make 9.75 s, one interval short of ten seconds.
  for (int i = 0; i < 39; ++i) {
    clock_->advance(kObservationInterval);
    tick();
  }
  EXPECT_EQ(reporter_.builds(), 2u);  // 9.75 s after the rebuild
  clock_->advance(kObservationInterval);
  tick();
  // The 40th interval reaches ten seconds, so the next unknown rebuilds again.
  EXPECT_EQ(reporter_.builds(), 3u);
  // Only the two rebuilds log; the first build does not.
  EXPECT_EQ(logged(kRebuilt), 2u);
  // Each of the three builds reloads the theme.
  EXPECT_EQ(source_->theme_reloads(), 3u);
}

TEST_F(CursorReporterTest, ARebuildRecognisesAThemeThatChangedInTheSameTick) {
  source_->set_current(solid_image(24, 24, 9));
  // The empty theme does not know the picture.
  EXPECT_EQ(tick(), published("default"));
  // The desktop switched to a theme that has this picture.
  source_->set_theme_images("xterm", {solid_image(24, 24, 9)});
  // The second unknown triggers a rebuild, and the new mapping recognises the picture within the
  // same tick.
  EXPECT_EQ(tick(), published("text"));
  // The stored observation is the one after the rebuild, not the unknown before it.
  EXPECT_EQ(reporter_.previous(), CursorObservation(Recognised{"text"}));
}

TEST_F(CursorReporterTest, AnUnknownAfterARecognisedCursorDoesNotRebuild) {
  source_->set_current(solid_image(24, 24, 1, "xterm"));
  tick();
  source_->set_current(solid_image(24, 24, 9));
  tick();
  // An unknown that follows a recognised cursor is the first in a row, so no rebuild.
  EXPECT_EQ(reporter_.builds(), 1u);
  EXPECT_EQ(logged(kRebuilt), 0u);
}

}  // namespace
}  // namespace kivo::cursor
