/*
 * Tests StatusItemHost against a fake desktop whose run executes the main-thread work that is
 * ready and then the test's body. When run returns, the session is over. A menu click is simulated
 * by calling the stored chosen callback with an entry and the revision of the menu it came from.
 * Quit asks confirm_quit and, if confirmed, posts a menu-quit request on the ShutdownChannel. A
 * click carrying an old revision, or arriving after run has returned, is refused. A recent
 * connection sends an open intent through any registered sender and then asks the desktop to show
 * the application.
 */
#include "status_ui/status_item_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/status_menu/testing/manual_main_thread.hpp"
#include "kivo/status_menu/testing/recording_status_view.hpp"

namespace kivo::agent {
namespace {

using status_menu::MenuEntry;
using ::testing::ElementsAre;

// The desktop's side, driven by the test: the menu's clicks are calls, the
// main thread runs when the test says.
class FakeDesktop final : public StatusItemDesktop {
 public:
  // Holds references only, so the fixture's main thread, view and list must outlive the desktop
  // that the host owns.
  FakeDesktop(status_menu::testing::ManualMainThread& main,
              status_menu::testing::RecordingStatusView& view, std::vector<std::string>& shown)
      : main_(main), view_(view), shown_(shown) {}

  status_menu::StatusItemView& view() override { return view_; }
  status_menu::MainThreadQueue& queue() override { return main_; }
  // Only the third callback, for chosen entries, is kept; the tests never fire the other two.
  void set_menu_events(std::function<void()>, std::function<void()>,
                       std::function<void(const MenuEntry&, std::uint64_t)> chosen) override {
    chosen_ = std::move(chosen);
  }
  // Serves the item: runs what is due, then the test's body, then returns
  // (the end of the session).
  void run() override {
    // The host shows its first menu through queued main-thread work, so this work runs before the
    // body; otherwise entry() would find an empty menu.
    main_.run_ready();
    if (body_) body_();
  }
  void stop() override {}
  // Records the id and reports success, so the host goes on as if the application were shown.
  bool show_application(const std::string& id) override {
    shown_.push_back(id);
    return true;
  }

  std::function<void(const MenuEntry&, std::uint64_t)> chosen_;
  std::function<void()> body_;

 private:
  status_menu::testing::ManualMainThread& main_;
  status_menu::testing::RecordingStatusView& view_;
  std::vector<std::string>& shown_;
};

// Records each OpenUiConnectIntent as "short_id@generation", for example "123@7" for short id 123
// sent with agent generation 7. Other messages are ignored, and every send succeeds.
class RecordingSender final : public DocumentSender {
 public:
  Result<void> send(std::optional<std::uint64_t>, const protocol::AgentStamp& stamp,
                    const protocol::AgentMessage& message) override {
    if (const auto* intent = std::get_if<protocol::agent_msg::OpenUiConnectIntent>(&message)) {
      intents.push_back(intent->short_id + "@" + std::to_string(stamp.agent_generation));
    }
    return {};
  }
  std::vector<std::string> intents;
};

class StatusItemHostTest : public ::testing::Test {
 protected:
  // A raw pointer to the desktop is kept before ownership moves into the host. It stays valid
  // while host_ lives.
  StatusItemHostTest() {
    auto desktop = std::make_unique<FakeDesktop>(main_, view_, shown_);
    desktop_ = desktop.get();
    // confirm_quit counts its calls and returns confirm_, which a test can set beforehand to
    // cancel.
    host_ = std::make_unique<StatusItemHost>(
        StatusItemHostPorts{.link = link_,
                            .desktop = std::move(desktop),
                            .shutdown = &shutdown_,
                            .clock = clock_,
                            .confirm_quit = [this](const status_menu::StatusItemTexts&) {
                              ++confirmations_;
                              return confirm_;
                            }});
  }

  // Runs `body` while the item is installed and its first menu shown.
  void serve(std::function<void()> body) {
    desktop_->body_ = std::move(body);
    host_->run();
  }
  // Stores the records, asks for a refresh, then runs the ready work so the rebuilt menu, with a
  // new revision, reaches the view.
  void show_history(std::vector<protocol::HistoryMenuEntry> records) {
    link_->history().store_snapshot(records);
    link_->request_refresh();
    main_.run_ready();
  }

  // The entry of that kind in the menu on screen, with the menu's revision.
  std::pair<MenuEntry, std::uint64_t> entry(MenuEntry::Kind kind) {
    for (const auto& e : view_.menu.entries) {
      if (e.kind == kind) return {e, view_.menu.revision};
    }
    ADD_FAILURE() << "no such entry";
    return {};
  }
  void choose(const std::pair<MenuEntry, std::uint64_t>& chosen) {
    desktop_->chosen_(chosen.first, chosen.second);
  }
  // Drains the channel while counting only menu quits. A second call therefore returns 0, because
  // the requests are consumed.
  std::size_t quits() {
    std::size_t count = 0;
    while (auto request = shutdown_.try_take()) {
      if (request->kind == ShutdownRequest::Kind::kMenuQuit) ++count;
    }
    return count;
  }

  // Members are initialised in declaration order: main_ and link_ need clock_ first, and host_ is
  // built last, in the constructor body, from the others.
  std::shared_ptr<kivo::testing::ManualClock> clock_ =
      kivo::testing::ManualClock::make(kivo::testing::ManualClock::Waits::kExpireAtOnce);
  status_menu::testing::ManualMainThread main_{clock_};
  status_menu::testing::RecordingStatusView view_;
  std::vector<std::string> shown_;
  std::shared_ptr<StatusUiLink> link_ = std::make_shared<StatusUiLink>(
      std::make_shared<files::TransferActivityRegistry>(clock_, std::nullopt, "/received"));
  ShutdownChannel shutdown_;
  FakeDesktop* desktop_ = nullptr;
  std::unique_ptr<StatusItemHost> host_;
  bool confirm_ = true;
  int confirmations_ = 0;
};

// The click carries the current revision, so it is confirmed once and exactly one menu-quit
// request is posted.
TEST_F(StatusItemHostTest, AConfirmedQuitFromTheMenuOnScreenAsksTheRuntimeOnce) {
  serve([&] { choose(entry(MenuEntry::Kind::kQuit)); });
  EXPECT_EQ(confirmations_, 1);
  EXPECT_EQ(quits(), 1u);
}

// The dialog is still asked once, but a refusal posts no request.
TEST_F(StatusItemHostTest, ACancelledQuitAsksNothing) {
  confirm_ = false;
  serve([&] { choose(entry(MenuEntry::Kind::kQuit)); });
  EXPECT_EQ(confirmations_, 1);
  EXPECT_EQ(quits(), 0u);
}

// A click that comes from a menu replaced since, or from the menu of an
// item no longer installed, is refused without asking.
TEST_F(StatusItemHostTest, AQuitFromAReplacedMenuIsRefused) {
  // Taken before the history refresh, so it holds the revision that the refresh replaces.
  std::pair<MenuEntry, std::uint64_t> stale;
  serve([&] {
    stale = entry(MenuEntry::Kind::kQuit);
    show_history({{.short_id = "42", .nickname = {}, .hostname = {}, .os = {}, .screenshot = {}}});
    ASSERT_NE(view_.menu.revision, stale.second);
    choose(stale);
  });
  // The revision here is current, yet run has returned, so the item is gone and the click is
  // refused before any confirmation is asked.
  choose(entry(MenuEntry::Kind::kQuit));  // after removal
  EXPECT_EQ(confirmations_, 0);
  EXPECT_EQ(quits(), 0u);
}

// The stamp's generation, 7, ends up in the intent. The padded short id " 123 " is sent as "123",
// so surrounding spaces are stripped.
TEST_F(StatusItemHostTest, ARecentConnectionSendsItsIntentThenShowsTheApplication) {
  auto sender = std::make_shared<RecordingSender>();
  link_->register_connect_sender(sender, protocol::AgentStamp{7, 0});
  serve([&] {
    show_history(
        {{.short_id = " 123 ", .nickname = "Office", .hostname = {}, .os = {}, .screenshot = {}}});
    choose(entry(MenuEntry::Kind::kRecentHistory));
  });
  EXPECT_THAT(sender->intents, ElementsAre("123@7"));
  // The intent is recorded before the application is shown, and only one intent is sent for the
  // one click.
  EXPECT_THAT(shown_, ElementsAre("com.kivo.main"));
}

// With no connect sender registered, the click sends nothing but the application is still shown.
TEST_F(StatusItemHostTest, WithoutASenderARecentConnectionStillShowsTheApplication) {
  serve([&] {
    show_history({{.short_id = "123", .nickname = {}, .hostname = {}, .os = {}, .screenshot = {}}});
    choose(entry(MenuEntry::Kind::kRecentHistory));
  });
  EXPECT_THAT(shown_, ElementsAre("com.kivo.main"));
}

}  // namespace
}  // namespace kivo::agent
