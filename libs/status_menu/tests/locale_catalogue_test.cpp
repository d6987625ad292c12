/*
 * Tests the locale catalogue and the texts built from it. It pins the 32 locale names and their
 * order, choose_locale's matching of tags, and the exact English strings. A suite parameterised
 * over every catalogue index checks that each locale's own document has all twelve keys non-blank
 * with the placeholders the code fills. It also checks that each locale's name and aliases find
 * it, and that a finished transfer group is worded without leftover markup.
 */
#include "kivo/status_menu/locale_catalogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "kivo/core/json_parse.hpp"
#include "kivo/core/utf8.hpp"
#include "kivo/status_menu/status_model.hpp"
#include "kivo/status_menu/status_texts.hpp"

namespace kivo::status_menu {
namespace {

TEST(LocaleCatalogue, ThirtyTwoLocalesInTheirOrder) {
  std::vector<std::string> names;
  for (const Locale& locale : locale_catalogue()) names.emplace_back(locale.name);
  // EveryLocale indexes the catalogue by position over Range(0, 32), so this count must stay in
  // step with it.
  EXPECT_THAT(names, ::testing::ElementsAre("en", "zh-Hant", "zh-Hans", "ja", "ko", "da", "uk",
                                            "ru", "bg", "hr", "hu", "nb", "no", "tr", "el", "de",
                                            "it", "cs", "sk", "fr", "pl", "et", "sv", "lt", "ro",
                                            "fi", "nl", "pt", "es", "hi", "vi", "th"));
}

TEST(LocaleCatalogue, ChoosingByTag) {
  struct Case {
    std::string tag;
    const char* locale;  // null: none answers
  };
  // Region subtags are dropped (pt_BR → pt, de-LU → de, es-419 → es). Chinese instead picks its
  // script by region: TW and HK give zh-Hant, CN gives zh-Hans. Case and "_" versus "-" are
  // ignored. Bare "zh", a three-part tag, unknown languages and tags starting with a separator
  // match nothing. The empty tag gives English.
  const Case cases[] = {
      {"pt_BR", "pt"},
      {"zh-TW", "zh-Hant"},
      {"ZH_hk", "zh-Hant"},
      {"zh-CN", "zh-Hans"},
      {"zh-Hans", "zh-Hans"},
      {"de-LU", "de"},
      {"de", "de"},
      {"", "en"},
      {"EN", "en"},
      {"en-NZ", "en"},
      {"nb_NO", "nb"},
      {"no", "no"},
      {"es-419", "es"},
      {"zh", nullptr},
      {"zh-Hant-TW", nullptr},
      {"sr", nullptr},
      {"-", nullptr},
      {"_fr", nullptr},
  };
  for (const Case& c : cases) {
    const Locale* chosen = choose_locale(c.tag);
    if (c.locale == nullptr) {
      EXPECT_EQ(chosen, nullptr) << c.tag;
    } else {
      ASSERT_NE(chosen, nullptr) << c.tag;
      EXPECT_EQ(chosen->name, c.locale) << c.tag;
    }
  }
  // A tag no locale answers shows English.
  EXPECT_EQ(status_texts_for("zh"), status_texts_for("en"));
  // Normalising lowercases the tag and turns every "_" into "-".
  EXPECT_EQ(normalize_language_tag("Zh_Hant_TW"), "zh-hant-tw");
}

TEST(LocaleCatalogue, EnglishTexts) {
  const StatusItemTexts texts = status_texts_for("en");
  EXPECT_EQ(texts.tooltip, "Kivo - Next-Gen Remote Desktop");
  EXPECT_EQ(texts.show_app, "Show Kivo");
  EXPECT_EQ(texts.quit_app, "Quit Kivo\u2026");
  EXPECT_EQ(texts.quit_title, "Confirm Quit");
  EXPECT_EQ(texts.quit_message,
            "Are you sure you want to quit Kivo?\n\nIf you quit, you won't be able to remote into "
            "other devices, and other devices won't be able to connect to yours.");
  EXPECT_EQ(texts.confirm, "Confirm");
  EXPECT_EQ(texts.cancel, "Cancel");
  // The braced names are placeholders that the status model fills in.
  EXPECT_EQ(texts.transferring, "{name} {percent}%");
  EXPECT_EQ(texts.transfer_done, "\u2713 {name} landed in {path}");
  EXPECT_EQ(texts.transfer_failed, "\u2717 {name} transfer failed");
  EXPECT_EQ(texts.multiple_files, "{count} files \u00B7 {percent}%");
  EXPECT_EQ(texts.landed_desktop, "Desktop");
}

// Every locale, one by one: its own document (not the English fallback)
// carries all twelve texts with their placeholders, and its aliases find it.
class EveryLocale : public ::testing::TestWithParam<std::size_t> {
 protected:
  const Locale& locale() const { return locale_catalogue()[GetParam()]; }
};

TEST_P(EveryLocale, DocumentHoldsEveryTextWithItsPlaceholders) {
  // The raw document is read rather than status_texts_for, so the English fallback cannot hide a
  // key this locale lacks.
  Result<json::Value> document = json::parse(locale().document);
  ASSERT_TRUE(document) << document.error().display();
  for (const StatusTextKey& key : kStatusTextKeys) {
    const json::Value* section = document->find(key.section);
    ASSERT_NE(section, nullptr) << key.section;
    const json::Value* text = section->find(key.key);
    ASSERT_NE(text, nullptr) << key.section << "." << key.key;
    ASSERT_TRUE(text->is_string());
    EXPECT_FALSE(is_blank(text->as_string())) << key.section << "." << key.key;
  }

  const StatusItemTexts texts = status_texts_for(locale().name);
  using ::testing::HasSubstr;
  EXPECT_THAT(texts.quit_message, HasSubstr("Kivo"));
  EXPECT_THAT(texts.quit_message, HasSubstr("\n\n"));
  EXPECT_THAT(texts.show_app, HasSubstr("Kivo"));
  EXPECT_THAT(texts.quit_app, HasSubstr("Kivo"));
  EXPECT_THAT(texts.quit_app, ::testing::EndsWith("\u2026"));
  EXPECT_THAT(texts.tooltip, ::testing::StartsWith("Kivo - "));
  EXPECT_THAT(texts.transferring, HasSubstr("{name}"));
  EXPECT_THAT(texts.transferring, HasSubstr("{percent}"));
  EXPECT_THAT(texts.transfer_done, ::testing::StartsWith("\u2713 "));
  EXPECT_THAT(texts.transfer_done, HasSubstr("{name}"));
  EXPECT_THAT(texts.transfer_done, HasSubstr("{path}"));
  EXPECT_THAT(texts.transfer_failed, ::testing::StartsWith("\u2717 "));
  EXPECT_THAT(texts.transfer_failed, HasSubstr("{name}"));
  EXPECT_THAT(texts.multiple_files, HasSubstr("{count}"));
  EXPECT_THAT(texts.multiple_files, HasSubstr("{percent}"));
  // The count comes before the "·": the finished-group subject is cut there.
  EXPECT_LT(texts.multiple_files.find("{count}"), texts.multiple_files.find("\u00B7"));
  if (locale().name != "en") {
    // A quit message identical to English is taken as a sign the locale was never translated.
    EXPECT_NE(texts.quit_message, status_texts_for("en").quit_message) << "not translated";
  }
}

TEST_P(EveryLocale, AliasesAndNameFindIt) {
  EXPECT_EQ(choose_locale(locale().name), &locale());
  for (std::string_view alias : locale().aliases) {
    EXPECT_EQ(choose_locale(alias), &locale()) << alias;
    std::string upper;
    // Builds an alias spelled in upper case with "_" for "-", so each alias must also match in
    // that form.
    for (char c : alias) upper += c == '-' ? '_' : static_cast<char>(std::toupper(c));
    EXPECT_EQ(choose_locale(upper), &locale()) << upper;
  }
}

TEST_P(EveryLocale, FinishedGroupIsWordedInTheLanguage) {
  const StatusItemTexts texts = status_texts_for(locale().name);
  // Two completed transfers to the Desktop make a finished group. The title must name the Desktop
  // text and the count 2. It must carry no "{" placeholder, no "__KIVO" marker and no "·", since
  // the subject is cut at the dot.
  std::vector<files::TransferActivity> entries(2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].transfer_id = "t" + std::to_string(i);
    entries[i].name = "f" + std::to_string(i);
    entries[i].destination_label = std::string(files::kDesktopDestinationLabel);
    entries[i].state = files::TransferActivityState::kCompleted;
  }
  const StatusMenuModel model = build_status_model(texts, entries, {});
  EXPECT_THAT(model.title, ::testing::HasSubstr(texts.landed_desktop));
  EXPECT_THAT(model.title, ::testing::HasSubstr("2"));
  EXPECT_THAT(model.title, ::testing::Not(::testing::HasSubstr("{")));
  EXPECT_THAT(model.title, ::testing::Not(::testing::HasSubstr("__KIVO")));
  EXPECT_THAT(model.title, ::testing::Not(::testing::HasSubstr("\u00B7")));
}

INSTANTIATE_TEST_SUITE_P(Catalogue, EveryLocale, ::testing::Range<std::size_t>(0, 32),
                         [](const ::testing::TestParamInfo<std::size_t>& param_info) {
                           std::string name(locale_catalogue()[param_info.param].name);
                           // Hyphens are removed because gtest parameter names allow only letters,
                           // digits and underscores; "zh-Hant" becomes "zhHant".
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace kivo::status_menu
