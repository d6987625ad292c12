/*
 * Maps language tags to the locale documents built into the program. kTable names each locale and
 * the aliases it answers to; locale_catalogue pairs every row with its embedded JSON once, on
 * first use. choose_locale matches a normalised tag against the names and aliases, then against
 * its primary subtag alone.
 */
#include "kivo/status_menu/locale_catalogue.hpp"

#include <algorithm>
#include <array>

#include "embedded_locales.hpp"
#include "kivo/core/ascii_text.hpp"

namespace kivo::status_menu {
namespace {

using Aliases = std::span<const std::string_view>;

// Aliases are stored already lower-case and hyphenated, because choose_locale compares them to the
// normalised tag without normalising them.
constexpr std::string_view kEn[] = {"en", "en-us", "en-gb", "en-au", "en-ca"};
constexpr std::string_view kZhHant[] = {"zh-hant", "zh-tw", "zh-hk", "zh-mo", "zh-cht"};
constexpr std::string_view kZhHans[] = {"zh-hans", "zh-cn", "zh-sg", "zh-chs"};
constexpr std::string_view kJa[] = {"ja", "ja-jp"};
constexpr std::string_view kKo[] = {"ko", "ko-kr"};
constexpr std::string_view kDa[] = {"da", "da-dk"};
constexpr std::string_view kUk[] = {"uk", "uk-ua"};
constexpr std::string_view kRu[] = {"ru", "ru-ru"};
constexpr std::string_view kBg[] = {"bg", "bg-bg"};
constexpr std::string_view kHr[] = {"hr", "hr-hr"};
constexpr std::string_view kHu[] = {"hu", "hu-hu"};
constexpr std::string_view kNb[] = {"nb", "nb-no"};
constexpr std::string_view kNo[] = {"no", "no-no"};
constexpr std::string_view kTr[] = {"tr", "tr-tr"};
constexpr std::string_view kEl[] = {"el", "el-gr"};
constexpr std::string_view kDe[] = {"de", "de-de", "de-at", "de-ch"};
constexpr std::string_view kIt[] = {"it", "it-it", "it-ch"};
constexpr std::string_view kCs[] = {"cs", "cs-cz"};
constexpr std::string_view kSk[] = {"sk", "sk-sk"};
constexpr std::string_view kFr[] = {"fr", "fr-fr", "fr-be", "fr-ca", "fr-ch"};
constexpr std::string_view kPl[] = {"pl", "pl-pl"};
constexpr std::string_view kEt[] = {"et", "et-ee"};
constexpr std::string_view kSv[] = {"sv", "sv-se", "sv-fi"};
constexpr std::string_view kLt[] = {"lt", "lt-lt"};
constexpr std::string_view kRo[] = {"ro", "ro-ro"};
constexpr std::string_view kFi[] = {"fi", "fi-fi"};
constexpr std::string_view kNl[] = {"nl", "nl-nl", "nl-be"};
constexpr std::string_view kPt[] = {"pt", "pt-pt", "pt-br"};
constexpr std::string_view kEs[] = {"es", "es-es", "es-mx", "es-ar", "es-co", "es-cl"};
constexpr std::string_view kHi[] = {"hi", "hi-in"};
constexpr std::string_view kVi[] = {"vi", "vi-vn"};
constexpr std::string_view kTh[] = {"th", "th-th"};

struct NameAndAliases {
  std::string_view name;
  Aliases aliases;
};

// Names are normalised before comparison, so "ZH_hant" finds "zh-Hant"; each search returns the
// first match in this order.
constexpr NameAndAliases kTable[] = {
    {"en", kEn}, {"zh-Hant", kZhHant}, {"zh-Hans", kZhHans}, {"ja", kJa}, {"ko", kKo}, {"da", kDa},
    {"uk", kUk}, {"ru", kRu},          {"bg", kBg},          {"hr", kHr}, {"hu", kHu}, {"nb", kNb},
    {"no", kNo}, {"tr", kTr},          {"el", kEl},          {"de", kDe}, {"it", kIt}, {"cs", kCs},
    {"sk", kSk}, {"fr", kFr},          {"pl", kPl},          {"et", kEt}, {"sv", kSv}, {"lt", kLt},
    {"ro", kRo}, {"fi", kFi},          {"nl", kNl},          {"pt", kPt}, {"es", kEs}, {"hi", kHi},
    {"vi", kVi}, {"th", kTh},
};
constexpr std::size_t kLocaleCount = std::size(kTable);

// A locale whose file is missing gets an empty document, which does not
// parse: its texts then come from English, as for any broken document.
std::string_view embedded_document(std::string_view name) {
  for (const detail::EmbeddedLocaleDocument& doc : detail::embedded_locale_documents()) {
    if (doc.name == name) return doc.json;
  }
  return {};
}

// One Locale for each table row, in table order, so the array's size always equals kLocaleCount.
std::array<Locale, kLocaleCount> build_catalogue() {
  std::array<Locale, kLocaleCount> locales;
  for (std::size_t i = 0; i < kLocaleCount; ++i) {
    locales[i] = Locale{kTable[i].name, kTable[i].aliases, embedded_document(kTable[i].name)};
  }
  return locales;
}

}  // namespace

std::span<const Locale> locale_catalogue() {
  // A function-local static: built once, with initialisation that C++ makes thread-safe, and the
  // returned span stays valid for the program's life.
  static const std::array<Locale, kLocaleCount> catalogue = build_catalogue();
  return catalogue;
}

std::string normalize_language_tag(std::string_view tag) {
  std::string out = ascii_lowercase(tag);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// For example "zh_TW" becomes "zh-tw", an alias of zh-Hant; "pt-AO" has no exact match, so its
// primary "pt" finds "pt"; an empty tag counts as "en".
const Locale* choose_locale(std::string_view tag) {
  std::string wanted = normalize_language_tag(tag);
  if (wanted.empty()) wanted = "en";
  const std::span<const Locale> catalogue = locale_catalogue();
  for (const Locale& locale : catalogue) {
    if (normalize_language_tag(locale.name) == wanted ||
        std::find(locale.aliases.begin(), locale.aliases.end(), wanted) != locale.aliases.end()) {
      return &locale;
    }
  }
  // With no '-', find gives npos and the whole tag is the primary subtag.
  const std::string_view primary = std::string_view(wanted).substr(0, wanted.find('-'));
  for (const Locale& locale : catalogue) {
    // Only names are compared here, not aliases, so "zh-XX" finds nothing: both Chinese names
    // contain a subtag.
    if (normalize_language_tag(locale.name) == primary) return &locale;
  }
  // No locale answers: status_texts_for then uses English.
  return nullptr;
}

}  // namespace kivo::status_menu
