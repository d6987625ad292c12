// The status item of the built agent on a private session bus: its
// properties and menu as a desktop's host reads them, in the user's
// language; the quit entry with a scripted confirmation; a recent
// connection chosen from the menu.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_session.hpp"
#include "kivo/testing/eventually.hpp"
#include "kivo/testing/private_session_bus.hpp"
#include "kivo/testing/temp_dir.hpp"
#include "kivo/testing/xvfb_server.hpp"

namespace kivo::agent::e2e {
namespace {

namespace msg = protocol::agent_msg;
using ::testing::ElementsAre;

struct MenuLine {
  int id = 0;
  std::string label;
};

class StatusItemE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivo::testing::PrivateSessionBus::available()) GTEST_SKIP() << "no dbus-daemon";
    if (!kivo::testing::XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(bus_.start());
    ASSERT_TRUE(xvfb_.start()) << xvfb_.last_error();
    // The quit confirmation: a zenity of the test's that answers "confirm"
    // and notes that it was asked.
    const auto zenity = bin_.path() / "zenity";
    std::ofstream(zenity) << "#!/bin/sh\necho asked >> " << (bin_.path() / "asked").string()
                          << "\nexit 0\n";
    ::chmod(zenity.c_str(), 0755);
  }

  // Starts the agent with `language` in its preferences.
  void start(const std::string& language) {
    const auto support = session_.home() / "Library" / "Application Support" / "Kivo";
    std::filesystem::create_directories(support);
    std::ofstream(support / "settings.json")
        << R"({"version":1,"language":")" << language << R"("})";
    std::string error =
        session_.start({.display = xvfb_.display_name(),
                        .environment = {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
                                        "PATH=" + bin_.path().string() + ":/usr/bin:/bin"},
                        .on_media_frame = {},
                        .on_document = [this](const standin::AgentDocument& document) {
                          std::lock_guard lock(mutex_);
                          types_.emplace_back(document.type());
                          if (document.envelope) {
                            if (const auto* intent = std::get_if<msg::OpenUiConnectIntent>(
                                    &document.envelope->message)) {
                              intents_.push_back(*intent);
                            }
                          }
                        }});
    ASSERT_EQ(error, "");
    item_ = fmt::format("org.kde.StatusNotifierItem-{}-1", session_.agent().pid());
    ASSERT_TRUE(kivo::testing::eventually([&] { return !menu().empty(); }))
        << "no status item on the bus";
  }

  std::vector<MenuLine> menu() {
    const std::string out =
        bus_.busctl("call " + item_ + " /MenuBar com.canonical.dbusmenu GetLayout iias 0 -1 0");
    std::vector<MenuLine> lines;
    if (out.empty()) return lines;
    const nlohmann::json layout = nlohmann::json::parse(out);
    for (const auto& child : layout["data"][1][2]) {
      const auto& item = child["data"];
      const auto& props = item[1];
      lines.push_back({item[0].get<int>(), props.contains("label")
                                               ? props["label"]["data"].get<std::string>()
                                               : props["type"]["data"].get<std::string>()});
    }
    return lines;
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& line : menu()) out.push_back(line.label);
    return out;
  }
  int id_of(const std::string& label) {
    for (const auto& line : menu()) {
      if (line.label == label) return line.id;
    }
    return -1;
  }
  void click(int id) {
    bus_.busctl(fmt::format("call {} /MenuBar com.canonical.dbusmenu Event isvu {} clicked s '' 0",
                            item_, id));
  }
  std::string tooltip() {
    const std::string out = bus_.busctl("get-property " + item_ +
                                        " /StatusNotifierItem org.kde.StatusNotifierItem ToolTip");
    return out.empty() ? "" : nlohmann::json::parse(out)["data"][2].get<std::string>();
  }
  std::size_t count(std::string_view type) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(types_.begin(), types_.end(), type));
  }

  kivo::testing::PrivateSessionBus bus_;
  kivo::testing::XvfbServer xvfb_;
  kivo::testing::TempDir bin_;
  AgentSession session_;
  std::string item_;
  std::mutex mutex_;
  std::vector<std::string> types_;
  std::vector<msg::OpenUiConnectIntent> intents_;
};

struct LanguageCase {
  const char* language;
  const char* show_app;
  const char* quit;
};

class StatusItemLanguageTest : public StatusItemE2eTest,
                               public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(StatusItemLanguageTest, TheMenuSpeaksTheUsersLanguage) {
  start(GetParam().language);
  EXPECT_THAT(labels(), ElementsAre(GetParam().show_app, GetParam().quit));
  EXPECT_FALSE(tooltip().empty());
  EXPECT_EQ(session_.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, StatusItemLanguageTest,
                         ::testing::Values(LanguageCase{"en", "Show Kivo", "Quit Kivo…"},
                                           LanguageCase{"de_DE", "Kivo anzeigen", "Kivo beenden…"},
                                           LanguageCase{"zh", "Show Kivo", "Quit Kivo…"}),
                         [](const auto& test) {
                           std::string name = test.param.language;
                           for (char& c : name)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST_F(StatusItemE2eTest, QuittingFromTheMenuAsksOnceAndSendsOneQuitRequest) {
  start("en");
  click(id_of("Quit Kivo…"));
  ASSERT_TRUE(kivo::testing::eventually([&] { return count("quit_all_request") == 1; }));
  EXPECT_TRUE(std::filesystem::exists(bin_.path() / "asked"));
  // The agent keeps running until the service ends it.
  EXPECT_TRUE(session_.query_status());
  EXPECT_EQ(count("quit_all_request"), 1u);
  EXPECT_EQ(session_.quit(), 0);
}

TEST_F(StatusItemE2eTest, ARecentConnectionChosenFromTheMenuAsksToConnectToIt) {
  start("en");
  ASSERT_TRUE(session_.service().send_command(
      protocol::RecentHistorySnapshot{.service_epoch = 1,
                                      .revision = 1,
                                      .records = {{.short_id = " 123456789 ",
                                                   .nickname = "Office",
                                                   .hostname = {},
                                                   .os = "Windows 11",
                                                   .screenshot = {}}}},
      std::nullopt));
  ASSERT_TRUE(kivo::testing::eventually([&] { return id_of("Office - 123456789") > 0; }));
  EXPECT_THAT(labels(), ElementsAre("Show Kivo", "Office - 123456789", "Quit Kivo…"));
  click(id_of("Office - 123456789"));
  ASSERT_TRUE(kivo::testing::eventually([&] {
    std::lock_guard lock(mutex_);
    return !intents_.empty();
  }));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(intents_[0].short_id, "123456789");
  EXPECT_THAT(intents_[0].intent_id, ::testing::MatchesRegex("agent-[0-9]+-[0-9a-f]+-0"));
}

}  // namespace
}  // namespace kivo::agent::e2e
