/*
 * Drives CommandExecutor directly, with no worker thread, against a recording poster and a manual
 * clock. The fixture takes its poster from make_poster, so creation faults never apply. posted()
 * hands back only the events since its last call, which lets each check see just the commands
 * under test. The cases cover click counting by time, distance and button; the event type each
 * button and drag posts; relative moves clamped to the display; wheel remainders; modifier flags;
 * key bookkeeping after failed posts; what Reset releases and forgets; and refusal once the
 * generation is abandoned.
 */
#include "kivo/input/command_executor.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "kivo/core/log.hpp"
#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/input/button_map.hpp"
#include "kivo/input/testing/fake_event_poster.hpp"

namespace kivo::input {
namespace {

using namespace std::chrono_literals;
using protocol::MouseButton;
using T = MouseEventType;

// Puts flags last with a default of zero, since most expected events carry none.
PostedEvent mouse(T type, std::uint32_t number, std::int64_t clicks, GlobalPoint at,
                  EventFlags flags = 0) {
  return PostedEvent::mouse(type, number, clicks, flags, at);
}
PostedEvent key_up(std::uint16_t code, EventFlags flags = 0) {
  return PostedEvent::key(code, false, flags);
}
PostedEvent key_down(std::uint16_t code, EventFlags flags = 0) {
  return PostedEvent::key(code, true, flags);
}
command::Key key(std::uint16_t mac, bool down) {
  return {0, mac, down, false};
}

// The key-ups of a reset with no key held.
std::vector<PostedEvent> modifier_releases() {
  std::vector<PostedEvent> out;
  // A Reset posts these key-ups in this order, and the tests compare whole vectors, so the order
  // matters.
  constexpr std::uint16_t kModifiers[] = {54, 55, 56, 58, 59, 60, 61, 62};
  for (const std::uint16_t code : kModifiers) out.push_back(key_up(code));
  return out;
}

// The display MoveRelative clamps to; the relative-move test expects y to reach at most 899 on it.
const protocol::Rect kDisplay{{0, 0}, {1440, 900}};

class CommandExecutorTest : public ::testing::Test {
 protected:
  PostResult execute(const WorkerCommand& command) { return executor_.execute(command); }
  // ASSERT_TRUE in a void helper returns only from the helper; the failure is recorded, but the
  // test body goes on.
  void run(const WorkerCommand& command) {
    auto done = executor_.execute(command);
    ASSERT_TRUE(done) << done.error().text();
  }
  // The events posted since the last call.
  std::vector<PostedEvent> posted() {
    auto all = desktop_->posted();
    // Assumes the fake's list only grows; seen_ marks where the previous call stopped.
    std::vector<PostedEvent> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  std::int64_t press_clicks(MouseButton button, GlobalPoint at) {
    run(command::Button{button, true, at});
    auto events = posted();
    // Gives -1 when the press posted nothing, so a missing event shows as a mismatch instead of a
    // crash on back().
    return events.empty() ? -1 : events.back().click_state;
  }

  // Members are built in declaration order. poster_ needs desktop_, and executor_ holds *poster_,
  // clock_ and the shared flags, so it must stay below all of them.
  std::shared_ptr<FakeEventPosterFactory> desktop_ = std::make_shared<FakeEventPosterFactory>();
  std::unique_ptr<EventPoster> poster_ = desktop_->make_poster();
  testing::ManualClock clock_{testing::ManualClock::Waits::kUntilAdvanced};
  // Shared with PostingStep; the abandoned-generation test reads it back to see that exactly one
  // post was attempted.
  std::shared_ptr<std::atomic<std::uint64_t>> attempts_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Setting this makes later execute calls refuse before posting.
  std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> release_all_buttons_ =
      std::make_shared<std::atomic<bool>>(false);
  CommandExecutor executor_{PostingStep(*poster_, attempts_, abandoned_), clock_,
                            release_all_buttons_};
  std::size_t seen_ = 0;
};

// A press within 500 ms and 5 points of the previous press of the same button raises the count,
// capped at three. Example: {0, 0} to {3, 4} is exactly 5 points after exactly 500 ms, so it
// counts 2. A gap of 5.1 points or 501 ms starts over at 1.
TEST_F(CommandExecutorTest, CountsClicksWithinTimeAndDistance) {
  struct Press {
    std::chrono::milliseconds after;
    MouseButton button;
    GlobalPoint at;
    std::int64_t clicks;
  };
  struct Case {
    const char* name;
    std::vector<Press> presses;
  };
  const MouseButton L = MouseButton::kLeft;
  const Case cases[] = {
      {"up to three, then stays at three",
       {{0ms, L, {0, 0}, 1}, {300ms, L, {3, 0}, 2}, {300ms, L, {3, 3}, 3}, {300ms, L, {3, 3}, 3}}},
      {"501 ms is too late", {{0ms, L, {0, 0}, 1}, {501ms, L, {0, 0}, 1}}},
      {"500 ms and 5 points still count", {{0ms, L, {0, 0}, 1}, {500ms, L, {3, 4}, 2}}},
      {"5.1 points is too far", {{0ms, L, {0, 0}, 1}, {10ms, L, {5.1, 0}, 1}}},
      {"another button starts over",
       {{0ms, L, {0, 0}, 1}, {10ms, MouseButton::kRight, {0, 0}, 1}, {10ms, L, {0, 0}, 1}}},
  };
  for (const Case& c : cases) {
    // Clearing held state and jumping 10 s keeps the previous case's last press from chaining into
    // this one.
    executor_.forget_held();
    clock_.advance(10s);
    for (const Press& press : c.presses) {
      clock_.advance(press.after);
      EXPECT_EQ(press_clicks(press.button, press.at), press.clicks) << c.name;
      run(command::Button{press.button, false, std::nullopt});
      // The release repeats its press's click state.
      EXPECT_EQ(posted().back().click_state, press.clicks) << c.name << ": release";
    }
  }
}

TEST_F(CommandExecutorTest, ReleaseWithoutPressPostsClickOne) {
  // X1 is button number 3 and posts an other-mouse type; with no earlier press the click state is
  // 1.
  run(command::Button{MouseButton::kX1, false, GlobalPoint{4, 5}});
  EXPECT_EQ(posted(), std::vector{mouse(T::kOtherMouseUp, 3, 1, {4, 5})});
}

TEST_F(CommandExecutorTest, ButtonsPostTheirTypesAtTheCurrentPoint) {
  struct Case {
    MouseButton button;
    PostedEvent press;
    PostedEvent release;
  };
  const GlobalPoint at{10, 20};
  const Case cases[] = {
      {MouseButton::kLeft, mouse(T::kLeftMouseDown, 0, 1, at), mouse(T::kLeftMouseUp, 0, 1, at)},
      {MouseButton::kMiddle, mouse(T::kOtherMouseDown, 2, 1, at),
       mouse(T::kOtherMouseUp, 2, 1, at)},
      {MouseButton::kRight, mouse(T::kRightMouseDown, 1, 1, at), mouse(T::kRightMouseUp, 1, 1, at)},
      {MouseButton::kX1, mouse(T::kOtherMouseDown, 3, 1, at), mouse(T::kOtherMouseUp, 3, 1, at)},
      {MouseButton::kX2, mouse(T::kOtherMouseDown, 4, 1, at), mouse(T::kOtherMouseUp, 4, 1, at)},
  };
  // The move gives buttons that have no point of their own a position; posted() then discards it.
  run(command::Move{at});
  posted();
  for (const Case& c : cases) {
    // A second between buttons keeps every press at click state 1.
    clock_.advance(1s);
    run(command::Button{c.button, true, std::nullopt});
    run(command::Button{c.button, false, std::nullopt});
    EXPECT_EQ(posted(), (std::vector{c.press, c.release}));
  }
}

// The cases show the order: left wins, then right, then the lowest held of middle, X1 and X2,
// whose button number the event carries.
TEST(MoveEventTest, HeldButtonsChooseTheDragType) {
  struct Case {
    std::array<bool, 5> held;  // Left, Middle, Right, X1, X2
    MoveEvent expected;
  };
  const Case cases[] = {
      {{false, false, false, false, false}, {T::kMouseMoved, 0}},
      {{true, false, true, false, false}, {T::kLeftMouseDragged, 0}},
      {{false, true, true, false, false}, {T::kRightMouseDragged, 1}},
      {{false, true, false, true, false}, {T::kOtherMouseDragged, 2}},
      {{false, false, false, true, true}, {T::kOtherMouseDragged, 3}},
      {{false, false, false, false, true}, {T::kOtherMouseDragged, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(move_event(c.held), c.expected);
}

TEST_F(CommandExecutorTest, MovesDragWhileButtonsAreHeldAndCarryModifiers) {
  // Every later event carries the control flag of this held key.
  run(key(59, true));
  run(command::Button{MouseButton::kRight, true, GlobalPoint{1, 1}});
  // No point is given, so the press uses the last position, {1, 1}.
  run(command::Button{MouseButton::kLeft, true, std::nullopt});
  // Left is held, so this move drags as left; after left's release, the later move drags as right.
  run(command::Move{{2, 2}});
  run(command::Button{MouseButton::kLeft, false, std::nullopt});
  run(command::Move{{3, 3}});
  EXPECT_EQ(posted(), (std::vector{
                          key_down(59, kFlagControl),
                          mouse(T::kRightMouseDown, 1, 1, {1, 1}, kFlagControl),
                          mouse(T::kLeftMouseDown, 0, 1, {1, 1}, kFlagControl),
                          mouse(T::kLeftMouseDragged, 0, 1, {2, 2}, kFlagControl),
                          mouse(T::kLeftMouseUp, 0, 1, {2, 2}, kFlagControl),
                          mouse(T::kRightMouseDragged, 1, 1, {3, 3}, kFlagControl),
                      }));
}

TEST_F(CommandExecutorTest, RelativeMovesNeedAPositionAndStayOnTheDisplay) {
  // No absolute position is known yet, so a relative move has nothing to add to and posts nothing.
  run(command::MoveRelative{{5, 5}, kDisplay});
  EXPECT_TRUE(posted().empty());

  run(command::Move{{100, 100}});
  run(command::MoveRelative{{-30, 50.5}, kDisplay});
  // From {70, 150.5}, x clamps to 0 and y to 899.
  run(command::MoveRelative{{-5000, 5000}, kDisplay});
  // Moves on from the clamped point: {0, 899} plus {10, -10} is {10, 889}.
  run(command::MoveRelative{{10, -10}, kDisplay});
  EXPECT_EQ(posted(), (std::vector{
                          mouse(T::kMouseMoved, 0, 1, {100, 100}),
                          mouse(T::kMouseMoved, 0, 1, {70, 150.5}),
                          mouse(T::kMouseMoved, 0, 1, {0, 899}),
                          mouse(T::kMouseMoved, 0, 1, {10, 889}),
                      }));
}

TEST_F(CommandExecutorTest, DoubleClickPostsTwoClicksThenStartsOver) {
  run(command::DoubleClick{MouseButton::kLeft, GlobalPoint{7, 8}});
  EXPECT_EQ(posted(), (std::vector{
                          mouse(T::kLeftMouseDown, 0, 1, {7, 8}),
                          mouse(T::kLeftMouseUp, 0, 1, {7, 8}),
                          mouse(T::kLeftMouseDown, 0, 2, {7, 8}),
                          mouse(T::kLeftMouseUp, 0, 2, {7, 8}),
                      }));
  // After the double click the count starts over, so a press 100 ms later at the same point is 1,
  // not 3, and the next one is 2.
  clock_.advance(100ms);
  EXPECT_EQ(press_clicks(MouseButton::kLeft, {7, 8}), 1);
  clock_.advance(100ms);
  run(command::Button{MouseButton::kLeft, false, std::nullopt});
  EXPECT_EQ(press_clicks(MouseButton::kLeft, {7, 8}), 2);
}

// A notch is 120 units. Whole notches become lines, truncated toward zero, and the rest is kept
// for the next delta. Example: 100, then -50, leaves 50; then 200 makes 250, which posts 2 lines
// and keeps 10. 32767 is 273 lines with 7 left over.
TEST_F(CommandExecutorTest, WheelKeepsRemainders) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> deltas;
    std::vector<std::int32_t> lines;
    std::int32_t remainder;
  };
  const Case cases[] = {
      {"two half notches", {60, 60}, {1}, 0},       {"down with a remainder", {-200}, {-1}, -80},
      {"just under a notch", {119}, {}, 119},       {"two notches at once", {240}, {2}, 0},
      {"back and forth", {100, -50, 200}, {2}, 10}, {"largest delta", {32767}, {273}, 7},
  };
  for (const Case& c : cases) {
    // forget_held must also clear the remainder, or the 119 left by one case would change the next
    // case's lines.
    executor_.forget_held();
    posted();
    for (std::int16_t delta : c.deltas) run(command::Wheel{delta, std::nullopt});
    std::vector<PostedEvent> expected;
    for (std::int32_t lines : c.lines) expected.push_back(PostedEvent::scroll(lines, 0));
    EXPECT_EQ(posted(), expected) << c.name;
    EXPECT_EQ(executor_.pointer().wheel_remainder, c.remainder) << c.name;
  }
}

TEST_F(CommandExecutorTest, WheelWithPointMovesThereFirst) {
  run(key(56, true));
  // The pointer moves to the given point before the scroll, and both events carry the shift flag
  // of the held key.
  run(command::Wheel{-120, GlobalPoint{3, 4}});
  EXPECT_EQ(posted(),
            (std::vector{key_down(56, kFlagShift), mouse(T::kMouseMoved, 0, 1, {3, 4}, kFlagShift),
                         PostedEvent::scroll(-1, kFlagShift)}));
}

TEST_F(CommandExecutorTest, ModifierFlagsFollowHeldKeys) {
  run(key(56, true));
  run(key(0, true));
  run(key(0, true));  // a repeat posts like any press
  // The shift key's own release already carries no shift flag, and so do the events after it.
  run(key(56, false));
  run(key(0, false));
  EXPECT_EQ(posted(), (std::vector{key_down(56, kFlagShift), key_down(0, kFlagShift),
                                   key_down(0, kFlagShift), key_up(56), key_up(0)}));
  EXPECT_TRUE(executor_.pressed_keys().empty());
}

TEST_F(CommandExecutorTest, FailedKeyPostsLeaveBookkeepingAsTheDesktopHasIt) {
  struct Case {
    const char* name;
    PressedKeys before;
    command::Key failing;
    PressedKeys after;
  };
  const Case cases[] = {
      {"failed press is not held", {}, key(55, true), {}},
      {"failed repeat stays held", {55}, key(55, true), {55}},
      {"failed release stays held", {55, 0}, key(55, false), {0, 55}},
      {"failed release of an unheld key", {0}, key(55, false), {0}},
  };
  for (const Case& c : cases) {
    executor_.forget_held();
    for (std::uint16_t code : c.before) run(key(code, true));
    // Fails exactly the next post, which is the failing key command's own.
    desktop_->fail_call(desktop_->calls() + 1);
    auto failed = execute(c.failing);
    ASSERT_FALSE(failed) << c.name;
    // With no error given, the fake reports event_creation_failed with the word for a key event.
    EXPECT_EQ(failed.error(), InputError::event_creation_failed("keyboard")) << c.name;
    EXPECT_EQ(executor_.pressed_keys(), c.after) << c.name;
  }
}

TEST_F(CommandExecutorTest, ResetWithNothingHeldReleasesEveryModifier) {
  // With nothing held, Reset posts only the modifier key-ups and no button releases.
  run(command::Reset{});
  EXPECT_EQ(posted(), modifier_releases());
}

TEST_F(CommandExecutorTest, ResetReleasesHeldButtonsAndKeysThenForgetsAll) {
  run(command::Button{MouseButton::kLeft, true, GlobalPoint{5, 6}});
  run(command::Button{MouseButton::kLeft, false, std::nullopt});
  // Same button, same point and no clock advance, so this press has click state 2, which its Reset
  // release repeats.
  run(command::Button{MouseButton::kLeft, true, std::nullopt});  // click state 2
  run(command::Button{MouseButton::kRight, true, std::nullopt});
  run(key(56, true));
  run(key(57, true));
  run(key(0, true));
  // Leaves a wheel remainder of 60 for Reset to clear.
  run(command::Wheel{60, std::nullopt});
  posted();

  run(command::Reset{});
  const EventFlags shift_caps = kFlagShift | kFlagAlphaShift;
  // Buttons come up first at the last position, then keys in ascending code order, with the held
  // ones merged into the modifier list. Flags are recomputed after each key-up, so shift drops
  // once 56 is up and AlphaShift once 57 is up.
  EXPECT_EQ(posted(), (std::vector{
                          mouse(T::kLeftMouseUp, 0, 2, {5, 6}),
                          mouse(T::kRightMouseUp, 1, 1, {5, 6}),
                          key_up(0, shift_caps),
                          key_up(54, shift_caps),
                          key_up(55, shift_caps),
                          key_up(56, kFlagAlphaShift),
                          key_up(57),
                          key_up(58),
                          key_up(59),
                          key_up(60),
                          key_up(61),
                          key_up(62),
                      }));
  EXPECT_TRUE(executor_.pressed_keys().empty());
  EXPECT_FALSE(executor_.pointer().has_position);
  EXPECT_EQ(executor_.pointer().wheel_remainder, 0);
  EXPECT_FALSE(executor_.pointer().last_click_time.has_value());
  // The position was forgotten, so a relative move again posts nothing.
  run(command::MoveRelative{{1, 1}, kDisplay});
  EXPECT_TRUE(posted().empty());
}

TEST_F(CommandExecutorTest, ResetGoesOnPastErrorsAndReturnsTheFirst) {
  run(command::Button{MouseButton::kLeft, true, GlobalPoint{1, 1}});
  // The first post of the Reset, the left button's release, fails.
  desktop_->fail_call(desktop_->calls() + 1);
  auto reset = execute(command::Reset{});
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), InputError::event_creation_failed("mouse"));
  // The failed post is not recorded. Reset still ran all its key-ups after it, and the button
  // counts as released anyway.
  EXPECT_EQ(posted().size(), 1u + 8u);  // the press, then every key-up
  EXPECT_FALSE(executor_.pointer().held[0]);
}

TEST_F(CommandExecutorTest, AbandonedGenerationPostsNothing) {
  // Captures logs to check the diagnostic lines around the single real post.
  kivo::log::ScopedCapture log;
  run(key(55, true));
  // From here on, execute refuses before posting.
  abandoned_->store(true);
  auto refused = execute(command::Move{{1, 1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "input event source unavailable: input generation abandoned");

  // Releasing with the abandoned flag returns true and forgets the held key without posting its
  // key-up.
  EXPECT_TRUE(executor_.release_everything(abandoned_.get()));
  EXPECT_TRUE(executor_.pressed_keys().empty());
  EXPECT_EQ(posted(), std::vector{key_down(55, kFlagCommand)});
  // Only the key-down made before abandonment was attempted.
  EXPECT_EQ(attempts_->load(), 1u);

  std::vector<std::string> diag;
  for (const auto& event : log.events()) {
    if (event.target == "kivo_input_diag" && event.level == log::Level::kInfo) {
      diag.push_back(event.message);
    }
  }
  EXPECT_EQ(diag, (std::vector<std::string>{"CGEventPost enter attempt=1",
                                            "CGEventPost exit attempt=1"}));
}

TEST_F(CommandExecutorTest, ResetAfterAbandonedGenerationReleasesEveryButton) {
  // The flag asks the next Reset to release every button, whether held or not.
  release_all_buttons_->store(true);
  run(command::Reset{});
  std::vector<PostedEvent> expected{
      mouse(T::kLeftMouseUp, 0, 1, {0, 0}),  mouse(T::kOtherMouseUp, 2, 1, {0, 0}),
      mouse(T::kRightMouseUp, 1, 1, {0, 0}), mouse(T::kOtherMouseUp, 3, 1, {0, 0}),
      mouse(T::kOtherMouseUp, 4, 1, {0, 0}),
  };
  for (const PostedEvent& event : modifier_releases()) expected.push_back(event);
  EXPECT_EQ(posted(), expected);
  // A fully successful forced release clears the flag, so the second Reset releases only
  // modifiers.
  EXPECT_FALSE(release_all_buttons_->load());

  run(command::Reset{});
  EXPECT_EQ(posted(), modifier_releases());
}

TEST_F(CommandExecutorTest, FailedForcedButtonReleaseIsTriedAgainLater) {
  release_all_buttons_->store(true);
  // The third post of this Reset is the right button's release, by the order the previous test
  // shows.
  desktop_->fail_call(3);
  EXPECT_FALSE(execute(command::Reset{}));
  // A failed forced release leaves the flag set, so a later Reset tries again.
  EXPECT_TRUE(release_all_buttons_->load());
  // The end-of-generation release does not force buttons: only a Reset does.
  EXPECT_TRUE(executor_.release_everything(nullptr));
  EXPECT_TRUE(release_all_buttons_->load());
}

}  // namespace
}  // namespace kivo::input
