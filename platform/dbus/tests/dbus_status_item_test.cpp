#include "kivo/dbus/dbus_status_item.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo/image/codecs.hpp"
#include "kivo/testing/eventually.hpp"
#include "kivo/testing/private_session_bus.hpp"

namespace kivo::dbus {
namespace {

using status_menu::MenuEntry;
using ::testing::ElementsAre;

MenuEntry entry(MenuEntry::Kind kind, std::string id, std::string label, bool enabled) {
  return {.kind = kind,
          .id = std::move(id),
          .label = std::move(label),
          .enabled = enabled,
          .history = std::nullopt};
}

status_menu::MenuLayout sample_layout(std::uint64_t revision) {
  using Kind = MenuEntry::Kind;
  return {.revision = revision,
          .entries = {
              entry(Kind::kTransferLine, "transfer-0", "Sending my_file 42%", false),
              entry(Kind::kSeparator, "separator", "", false),
              entry(Kind::kShowApp, "show-app", "Show Kivo", true),
              entry(Kind::kRecentHistory, "123456789", "Office - 123456789", true),
              entry(Kind::kQuit, "quit", "Quit Kivo", true),
          }};
}

// An item served by a thread of the test, on a bus of the test's own.
class DbusStatusItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivo::testing::PrivateSessionBus::available()) GTEST_SKIP() << "no dbus-daemon";
    ASSERT_TRUE(bus_.start());
  }
  void TearDown() override {
    if (item_) item_->stop();
    if (loop_.joinable()) loop_.join();
  }

  void start_item() {
    auto item = DbusStatusItem::connect({.bus_address = bus_.address(), .clock = nullptr});
    ASSERT_TRUE(item) << item.error().display();
    item_ = std::move(*item);
    item_->set_events({.menu_will_open = [this] { record("opened"); },
                       .menu_did_close = [this] { record("closed"); },
                       .chosen =
                           [this](const MenuEntry& entry, std::uint64_t revision) {
                             record(entry.id + "@" + std::to_string(revision));
                           },
                       .activated = [this] { record("activated"); }});
    loop_ = std::thread([this] { item_->run(); });
  }

  // Runs `work` on the item's thread and waits for it.
  void on_item_thread(std::function<void()> work) {
    std::promise<void> done;
    item_->post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  nlohmann::json call(const std::string& object, const std::string& arguments) {
    const std::string out =
        bus_.busctl("call " + item_->bus_name() + " " + object + " " + arguments);
    return out.empty() ? nlohmann::json() : nlohmann::json::parse(out);
  }
  nlohmann::json property(const std::string& name) {
    const std::string out = bus_.busctl("get-property " + item_->bus_name() +
                                        " /StatusNotifierItem org.kde.StatusNotifierItem " + name);
    return out.empty() ? nlohmann::json() : nlohmann::json::parse(out)["data"];
  }

  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  kivo::testing::PrivateSessionBus bus_;
  std::unique_ptr<DbusStatusItem> item_;
  std::thread loop_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(DbusStatusItemTest, TheItemShowsItsTitleToolTipPictureAndMenu) {
  start_item();
  on_item_thread([this] { item_->show_button("report.pdf 42%", "Kivo is running"); });
  EXPECT_EQ(property("Title"), "report.pdf 42%");
  EXPECT_EQ(property("ToolTip")[2], "Kivo is running");
  EXPECT_EQ(property("Menu"), "/MenuBar");
  EXPECT_EQ(property("ItemIsMenu"), true);
  const nlohmann::json pixmaps = property("IconPixmap");
  ASSERT_FALSE(pixmaps.empty());
  EXPECT_EQ(pixmaps[0][2].size(),
            4 * pixmaps[0][0].get<std::size_t>() * pixmaps[0][1].get<std::size_t>());
}

TEST_F(DbusStatusItemTest, TheMenuLayoutListsEveryEntryInOrder) {
  start_item();
  on_item_thread([this] { item_->rebuild_menu(sample_layout(7)); });
  const nlohmann::json layout =
      call("/MenuBar", "com.canonical.dbusmenu GetLayout iias 0 -1 0")["data"];
  ASSERT_EQ(layout.size(), 2u);
  const nlohmann::json& children = layout[1][2];
  std::vector<std::string> shown;
  for (const auto& child : children) {
    const nlohmann::json& item = child["data"];
    const nlohmann::json& props = item[1];
    std::string line = std::to_string(item[0].get<int>()) + " ";
    if (props.contains("type")) {
      line += props["type"]["data"].get<std::string>();
    } else {
      line += props["label"]["data"].get<std::string>();
      line += props["enabled"]["data"].get<bool>() ? "" : " (disabled)";
    }
    shown.push_back(line);
  }
  EXPECT_THAT(shown, ElementsAre("1 Sending my__file 42% (disabled)", "2 separator", "3 Show Kivo",
                                 "4 Office - 123456789", "5 Quit Kivo"));
}

TEST_F(DbusStatusItemTest, HostEventsReachTheCallbacksWithTheMenusRevision) {
  start_item();
  on_item_thread([this] { item_->rebuild_menu(sample_layout(7)); });
  for (const char* arguments : {
           "Event isvu 0 opened s '' 0",
           "Event isvu 1 clicked s '' 0",  // disabled: nothing
           "Event isvu 5 clicked s '' 0",
           "Event isvu 9 clicked s '' 0",  // no such entry: nothing
           "Event isvu 0 closed s '' 0",
       }) {
    call("/MenuBar", std::string("com.canonical.dbusmenu ") + arguments);
  }
  call("/StatusNotifierItem", "org.kde.StatusNotifierItem Activate ii 0 0");
  ASSERT_TRUE(kivo::testing::eventually([this] { return events().size() >= 4; }));
  EXPECT_THAT(events(), ElementsAre("opened", "quit@7", "closed", "activated"));
}

TEST_F(DbusStatusItemTest, HistoryEntriesCarryTheirPicturesAsPng) {
  start_item();
  status_menu::MenuLayout layout = sample_layout(7);
  layout.entries[3].history = status_menu::HistoryMenuItem{
      .label = "Office", .short_id = "123456789", .screenshot = std::nullopt, .os = "Windows 11"};
  on_item_thread([&] { item_->rebuild_menu(layout); });

  const nlohmann::json children =
      call("/MenuBar", "com.canonical.dbusmenu GetLayout iias 0 -1 0")["data"][1][2];
  ASSERT_EQ(children.size(), 5u);
  std::vector<int> with_pictures;
  for (const auto& child : children) {
    if (child["data"][1].contains("icon-data")) with_pictures.push_back(child["data"][0]);
  }
  EXPECT_THAT(with_pictures, ElementsAre(4));

  const nlohmann::json bytes =
      call("/MenuBar", "com.canonical.dbusmenu GetProperty is 4 icon-data")["data"][0]["data"];
  const std::vector<std::uint8_t> png = bytes.get<std::vector<std::uint8_t>>();
  std::optional<image::RgbaPicture> picture = image::decode_png(png, 64 * 32);
  ASSERT_TRUE(picture) << "not a PNG of at most 64 x 32";
  EXPECT_EQ(picture->width, 57u);  // the Windows stand-in's 16:9 in a 64 x 32 box
  EXPECT_EQ(picture->height, 32u);
}

// The desktop's watcher, played on a connection of the test's: it keeps the
// names of the items that register.
class FakeWatcher {
 public:
  explicit FakeWatcher(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher",
                                   "org.kde.StatusNotifierWatcher", kVtable, this) >= 0 &&
          sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakeWatcher() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  static int on_register(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeWatcher*>(userdata);
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0) return -EINVAL;
    {
      std::lock_guard lock(self->mutex_);
      self->items_.emplace_back(name);
    }
    return sd_bus_reply_method_return(message, "");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register, 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> items_;
};

TEST_F(DbusStatusItemTest, TheItemRegistersWithTheDesktopsWatcher) {
  FakeWatcher watcher(bus_.address());
  ASSERT_TRUE(watcher.ok());
  start_item();
  EXPECT_THAT(watcher.items(), ElementsAre(item_->bus_name()));
}

TEST_F(DbusStatusItemTest, WorkRunsInOrderAndTimersWhenTheirTimeComes) {
  start_item();
  std::vector<int> order;
  std::promise<void> done;
  item_->post_at(Clock::system()->now() + std::chrono::milliseconds(30), [&] {
    order.push_back(3);
    done.set_value();
  });
  item_->post([&] { order.push_back(1); });
  item_->post([&] { order.push_back(2); });
  done.get_future().wait();
  EXPECT_THAT(order, ElementsAre(1, 2, 3));
}

}  // namespace
}  // namespace kivo::dbus
