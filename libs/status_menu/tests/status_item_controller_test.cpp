/*
 * Drives StatusItemController against a ManualMainThread, a RecordingStatusView, a real
 * TransferActivityRegistry and a RecentHistory, all on one manual clock. The fixture installs the
 * controller and drains the queue, so every test starts with the item shown. Registry changes and
 * explicit requests post refreshes to the queue. Tests run the queue or advance the clock, then
 * read what the view recorded. Covered are coalescing, the linger timer for finished transfers and
 * holding menu rebuilds while the menu is open, with its time limit. Also covered are quit checks
 * by menu revision and the behaviour of a removed or destroyed controller.
 */
#include "kivo/status_menu/status_item_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/status_menu/testing/manual_main_thread.hpp"
#include "kivo/status_menu/testing/recording_status_view.hpp"

namespace kivo::status_menu {
namespace {

using namespace std::chrono_literals;
using files::TransferSnapshot;
using files::TransferStatus;
using ::testing::ElementsAre;

class Controller : public ::testing::Test {
 protected:
  Controller() {
    controller->install();
    main.run_ready();
  }
  // remove runs in the destructor body, before the members it points to are destroyed.
  ~Controller() override { controller->remove(); }

  static TransferSnapshot snapshot(std::string task, std::uint64_t size, std::uint64_t done,
                                   TransferStatus status = TransferStatus::kReceiving) {
    TransferSnapshot out;
    out.task_id = task;
    out.file_name = task + ".bin";
    out.file_size = size;
    out.bytes_transferred = done;
    out.status = status;
    return out;
  }
  void start(const std::string& task, std::uint64_t size, std::uint64_t done = 0) {
    // The destination lies in the Desktop folder under the home directory given to the registry
    // below, and finished titles show it as "Desktop".
    registry.record(1, 7, snapshot(task, size, done), "/home/ann/Desktop");
  }
  void progress(const std::string& task, std::uint64_t size, std::uint64_t done) {
    registry.update(1, 7, snapshot(task, size, done), true);
  }
  void complete(const std::string& task) { registry.finish(1, 7, task, true); }

  std::shared_ptr<kivo::testing::ManualClock> clock =
      kivo::testing::ManualClock::make(kivo::testing::ManualClock::Waits::kExpireAtOnce);
  testing::ManualMainThread main{clock};
  testing::RecordingStatusView view;
  files::TransferActivityRegistry registry{clock, "/home/ann", "/tmp/kivo-clipboard"};
  RecentHistory history;
  // Declared after the clock, queue, view, registry and history it points to. It is therefore
  // built after them and destroyed before them.
  std::shared_ptr<StatusItemController> controller = StatusItemController::create(
      {clock, &main, &view, &registry, &history, [] { return status_texts_for("en"); }});
};

TEST_F(Controller, InstallShowsTheItemAtOnce) {
  // With no transfers the title is empty, and the menu holds only Show and Quit.
  EXPECT_EQ(view.title, "");
  EXPECT_EQ(view.tooltip, "Kivo - Next-Gen Remote Desktop");
  EXPECT_THAT(view.menu_labels(), ElementsAre("Show Kivo", "Quit Kivo\u2026"));
}

TEST_F(Controller, RequestsBeforeARefreshMakeOne) {
  const std::size_t rebuilds = view.rebuilds;
  start("a", 100);
  // The start, ten progress updates, the history store and the explicit request all fold into a
  // single posted refresh. 10 of 100 bytes shows as 10%.
  for (int i = 1; i <= 10; ++i) progress("a", 100, static_cast<std::uint64_t>(i));
  history.store_snapshot({{"42", "Desk", std::nullopt, std::nullopt, std::nullopt}});
  controller->request_status_refresh();
  EXPECT_EQ(main.waiting(), 1u);
  EXPECT_EQ(main.run_ready(), 1u);
  EXPECT_EQ(view.rebuilds, rebuilds + 1);
  EXPECT_EQ(view.title, "a.bin 10%");
  // The layout is transfer row, separator (empty label), Show, the history row as "nickname - id",
  // then Quit.
  EXPECT_THAT(view.menu_labels(),
              ElementsAre("a.bin 10%", "", "Show Kivo", "Desk - 42", "Quit Kivo\u2026"));
  // The next request posts again.
  controller->request_status_refresh();
  EXPECT_EQ(main.waiting(), 1u);
}

TEST_F(Controller, FinishedTransfersLingerThreeSecondsAfterTheLastChange) {
  start("a", 10);
  start("b", 10);
  complete("a");
  complete("b");
  main.run_ready();
  // Timeline: a and b finish at t = 0. Starting c at 2 s re-arms the timer, so both are removed at
  // 5 s. At 4.9 s three entries remain and at 5 s only c. After c finishes, 3 s more empty the
  // registry and the title.
  EXPECT_EQ(view.title, "\u2713 2 files landed in Desktop");
  main.advance(2s);
  start("c", 10);  // re-arms: the finished ones stay 3 s from now
  main.run_ready();
  EXPECT_EQ(view.title, "c.bin 0%");
  main.advance(2900ms);
  EXPECT_EQ(registry.entries().size(), 3u);
  main.advance(100ms);
  EXPECT_EQ(registry.entries().size(), 1u);
  EXPECT_THAT(view.menu_labels(), ElementsAre("c.bin 0%", "", "Show Kivo", "Quit Kivo\u2026"));
  complete("c");
  main.advance(3s);
  EXPECT_TRUE(registry.entries().empty());
  EXPECT_EQ(view.title, "");
}

TEST_F(Controller, ARefreshShowingFinishedEntriesArmsTheTimer) {
  controller->remove();
  start("a", 10);
  // A change with no installed item posts nothing, so no timer is armed.
  complete("a");  // recorded while no item is shown: nothing armed
  main.run_ready();
  EXPECT_EQ(main.waiting(), 0u);
  controller->install();
  // install shows the item at once, and showing finished entries arms the 3 s timer.
  EXPECT_EQ(view.title, "\u2713 a.bin landed in Desktop");
  main.advance(3s);
  EXPECT_TRUE(registry.entries().empty());
  EXPECT_EQ(view.title, "");
}

TEST_F(Controller, OpenMenuHoldsRebuildsButNotTheButton) {
  start("a", 100);
  main.run_ready();
  controller->menu_needs_update();
  controller->menu_will_open();
  const MenuLayout open_menu = view.menu;
  progress("a", 100, 50);
  main.run_ready();
  EXPECT_EQ(view.title, "a.bin 50%");
  // While the menu is open the button title still updates, but the menu keeps its revision. On
  // close the held model is posted, so the revision changes only when the queue runs.
  EXPECT_EQ(view.menu.revision, open_menu.revision);
  progress("a", 100, 60);
  main.run_ready();
  controller->menu_did_close();
  EXPECT_EQ(view.menu.revision, open_menu.revision);  // applied from the queue
  main.run_ready();
  EXPECT_THAT(view.menu_labels(), ElementsAre("a.bin 60%", "", "Show Kivo", "Quit Kivo\u2026"));
}

TEST_F(Controller, MenuReopenedBeforeTheHeldModelRunsKeepsHolding) {
  controller->menu_will_open();
  start("a", 100);
  main.run_ready();
  const std::uint64_t revision = view.menu.revision;
  controller->menu_did_close();
  // Reopening before the posted model runs keeps holding it until the next close.
  controller->menu_will_open();
  main.run_ready();
  EXPECT_EQ(view.menu.revision, revision);
  controller->menu_did_close();
  main.run_ready();
  EXPECT_GT(view.menu.revision, revision);
}

TEST_F(Controller, AMenuNeverReportedClosedHoldsOnlyForALimitedTime) {
  controller->menu_will_open();
  start("a", 100);
  main.run_ready();
  const std::uint64_t revision = view.menu.revision;
  // Without a close report the rebuild is held until kMenuHoldLimit: one second short changes
  // nothing, and reaching the limit applies it.
  main.advance(StatusItemController::kMenuHoldLimit - 1s);
  EXPECT_EQ(view.menu.revision, revision);
  main.advance(1s);
  EXPECT_GT(view.menu.revision, revision);
  EXPECT_THAT(view.menu_labels(), ElementsAre("a.bin 0%", "", "Show Kivo", "Quit Kivo\u2026"));
  // From then on the menu counts as closed.
  progress("a", 100, 5);
  main.run_ready();
  EXPECT_EQ(view.menu.entries.front().label, "a.bin 5%");
}

TEST_F(Controller, QuitOnlyFromTheMenuOnScreen) {
  const std::uint64_t first = view.menu.revision;
  // Only the revision of the menu on screen allows quitting; an older revision or 0 does not.
  EXPECT_TRUE(controller->quit_entry_is_current(first));
  controller->request_status_refresh();
  main.run_ready();
  const std::uint64_t second = view.menu.revision;
  EXPECT_FALSE(controller->quit_entry_is_current(first));
  EXPECT_TRUE(controller->quit_entry_is_current(second));
  EXPECT_FALSE(controller->quit_entry_is_current(0));
  // A rebuild held back while the menu is open leaves the armed menu alone.
  controller->menu_will_open();
  controller->request_status_refresh();
  main.run_ready();
  // The held rebuild leaves the on-screen revision as the current one.
  EXPECT_TRUE(controller->quit_entry_is_current(second));
  controller->remove();
  // After remove no revision is current.
  EXPECT_FALSE(controller->quit_entry_is_current(second));
}

TEST_F(Controller, RemovedItemIsLeftAloneButTheRegistryStillTidies) {
  start("a", 10);
  complete("a");  // arms and requests
  controller->remove();
  const std::size_t rebuilds = view.rebuilds;
  const std::size_t buttons = view.buttons_shown;
  // After remove the timer still clears the registry, but the view gets no calls.
  main.advance(3s);
  EXPECT_TRUE(registry.entries().empty());
  EXPECT_EQ(view.rebuilds, rebuilds);
  EXPECT_EQ(view.buttons_shown, buttons);
  controller->request_status_refresh();
  // Requests are ignored while removed.
  EXPECT_EQ(main.waiting(), 0u);
  // Installed again, requests post again even though one was left pending.
  controller->install();
  controller->request_status_refresh();
  // install resets the pending state, so a request left from before does not block a new post.
  EXPECT_EQ(main.waiting(), 1u);
}

TEST(ControllerLifetime, WorkQueuedForAControllerThatIsGoneDoesNothing) {
  auto clock = kivo::testing::ManualClock::make(kivo::testing::ManualClock::Waits::kExpireAtOnce);
  testing::ManualMainThread main{clock};
  testing::RecordingStatusView view;
  files::TransferActivityRegistry registry{clock, std::nullopt, "/tmp/kivo-clipboard"};
  RecentHistory history;
  {
    auto controller = StatusItemController::create(
        {clock, &main, &view, &registry, &history, [] { return status_texts_for("en"); }});
    controller->install();
    controller->menu_will_open();
    controller->request_status_refresh();
    // Leaves a posted refresh, an open menu and an armed linger timer behind when the controller
    // goes out of scope.
    controller->arm_linger_timer();
  }
  const std::size_t rebuilds = view.rebuilds;
  // Advancing by kMenuHoldLimit runs all of that queued work; none of it reaches the view.
  main.advance(StatusItemController::kMenuHoldLimit);
  EXPECT_EQ(view.rebuilds, rebuilds);
  // The registry no longer calls the controller.
  TransferSnapshot done;
  done.task_id = "x";
  done.status = TransferStatus::kCompleted;
  registry.record(1, 1, done, "/tmp");
  // A completion recorded after the controller is gone posts nothing.
  EXPECT_EQ(main.waiting(), 0u);
}

}  // namespace
}  // namespace kivo::status_menu
