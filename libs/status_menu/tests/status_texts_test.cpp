/*
 * Tests fill_template and the loading of status item texts. fill_template replaces known
 * placeholders in a single pass. status_texts_from_documents reads a chosen language document and
 * takes each missing or unusable text from a fallback document. load_status_texts picks the
 * language from a settings.json under $HOME. The UserSettings fixture points HOME at a fresh
 * temporary folder for each test and restores it afterwards.
 */
#include "kivo/status_menu/status_texts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kivo/core/log.hpp"
#include "kivo/status_menu/text_template.hpp"

namespace kivo::status_menu {
namespace {

TEST(TextTemplate, FillsInOnePass) {
  struct Case {
    std::string text;
    std::string name;
    std::string filled;
  };
  // Unknown placeholders and unmatched braces stay as written, so "{{name}}" keeps its outer
  // braces. An empty value simply removes the placeholder.
  const Case cases[] = {
      // A value is never read as a template again.
      {"{name} {percent}%", "{percent}", "{percent} 42%"},
      {"{name} {percent}%", "{name}", "{name} 42%"},
      {"{name}/{name}", "a", "a/a"},
      {"{other} {name}", "a", "{other} a"},
      {"{{name}}", "a", "{a}"},
      {"{name", "a", "{name"},
      {"}{name}{", "a", "}a{"},
      {"", "a", ""},
      {"{name}", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fill_template(c.text, {{"name", c.name}, {"percent", "42"}}), c.filled) << c.text;
  }
}

TEST(StatusTexts, EachTextFallsBackOnItsOwn) {
  const std::string fallback = R"({"tray":{"tooltip":"T","quitTitle":"Q","quitMessage":"M"},
    "menu":{"showApp":"S","quitApp":"X"},"common":{"confirm":"C","cancel":"N"},
    "status":{"transferring":"tr","transferDone":"d","transferFailed":"f",
              "multipleFiles":"m","landedDesktop":"D"}})";
  // Blank, wrongly typed and missing texts come from the fallback; a text
  // with blanks around it is taken as it stands.
  const std::string chosen = R"({"tray":{"tooltip":" t ","quitTitle":" \n "},
    "menu":{"showApp":7,"quitApp":"x"},"common":[],
    "status":{"multipleFiles":"","landedDesktop":"d2"}})";
  // The checks below show each case: quitTitle is whitespace only, showApp is a number, common is
  // an array, multipleFiles is empty and the quit message is missing, so all of these come from
  // the fallback.
  const StatusItemTexts texts = status_texts_from_documents(chosen, fallback);
  EXPECT_EQ(texts.tooltip, " t ");
  EXPECT_EQ(texts.quit_title, "Q");
  EXPECT_EQ(texts.quit_message, "M");
  EXPECT_EQ(texts.show_app, "S");
  EXPECT_EQ(texts.quit_app, "x");
  EXPECT_EQ(texts.confirm, "C");
  EXPECT_EQ(texts.multiple_files, "m");
  EXPECT_EQ(texts.landed_desktop, "d2");
}

TEST(StatusTexts, BrokenDocumentsWarnAndShowKeys) {
  log::ScopedCapture capture;
  // When the chosen document does not parse and the fallback lacks the texts, each text becomes
  // its dotted key path.
  const StatusItemTexts texts = status_texts_from_documents("{not json", R"({"tray":{}})");
  EXPECT_EQ(texts.tooltip, "tray.tooltip");
  EXPECT_EQ(texts.show_app, "menu.showApp");
  EXPECT_EQ(texts.landed_desktop, "status.landedDesktop");
  bool warned = false;
  for (const log::CapturedEvent& event : capture.events()) {
    if (event.level == log::Level::kWarn && event.target == "kivo_agent" &&
        event.message == "failed to parse embedded status item language JSON" &&
        event.field("error")) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

// A folder standing in for $HOME, set for the test's life.
class UserSettings : public ::testing::Test {
 protected:
  UserSettings() {
    char pattern[] = "/tmp/kivo-status-texts-XXXXXX";
    // mkdtemp replaces the X's in the pattern to create a uniquely named folder.
    home_ = mkdtemp(pattern);
    // The previous HOME is remembered so the destructor can restore it, or unset HOME when there
    // was none.
    if (const char* old = getenv("HOME")) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
  }
  ~UserSettings() override {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    // Removes the folder together with any settings file a test wrote.
    std::filesystem::remove_all(home_);
  }

  std::filesystem::path write_settings(const std::string& text) {
    // The settings location that load_status_texts reads from under HOME, as the tests below show.
    const std::filesystem::path dir = home_ / "Library" / "Application Support" / "Kivo";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "settings.json") << text;
    return dir / "settings.json";
  }

  std::filesystem::path home_;
  std::optional<std::string> old_home_;
};

TEST_F(UserSettings, LanguageComesFromTheSettingsFile) {
  EXPECT_EQ(load_status_texts(), status_texts_for("en"));  // no file yet
  // "pt_BR" and "de-LU" both resolve to their languages, so underscore and hyphen region suffixes
  // are accepted and other keys are ignored.
  write_settings(R"({"language":"pt_BR"})");
  EXPECT_EQ(load_status_texts().show_app, "Mostrar Kivo");
  // Read again at each load.
  write_settings(R"({"version":2,"language":"de-LU","theme":"dark"})");
  EXPECT_EQ(load_status_texts().show_app, "Kivo anzeigen");
}

TEST_F(UserSettings, UnreadableSettingsMeanEnglish) {
  // Empty text, truncated JSON, a null language, trailing garbage and a non-object all give "en",
  // and so does a missing file.
  const std::string cases[] = {"", "{", R"({"language":null})", R"({"language":"fr"} x)", "[]"};
  for (const std::string& text : cases) {
    EXPECT_EQ(preferred_language_at(write_settings(text)), "en") << text;
  }
  EXPECT_EQ(preferred_language_at(home_ / "missing.json"), "en");
  // Without HOME, load_status_texts falls back to English.
  unsetenv("HOME");
  EXPECT_EQ(load_status_texts(), status_texts_for("en"));
}

}  // namespace
}  // namespace kivo::status_menu
