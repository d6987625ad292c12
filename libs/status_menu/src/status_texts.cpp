/*
 * Builds the twelve status-item strings from the JSON documents of the locale catalogue.
 * status_texts_for picks the locale that answers a language tag and uses English when none does.
 * status_texts_from_documents parses the chosen and English documents once each. For every row of
 * kStatusTextKeys it takes the chosen text, else the English one, else the literal "section.key".
 * load_status_texts reads the language from settings.json in the user's support directory, and
 * uses "en" when the directory or the preferences cannot be had.
 */
#include "kivo/status_menu/status_texts.hpp"

#include <optional>

#include "kivo/core/config.hpp"
#include "kivo/core/json_parse.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/utf8.hpp"
#include "kivo/status_menu/locale_catalogue.hpp"

namespace kivo::status_menu {

// Each row names a JSON section, a key inside it, and the StatusItemTexts member it fills.
// status_texts_from_documents writes through the member pointer, so a new text needs a member, a
// row here and a larger array size. The catalogue tests walk this table to require that every
// locale carries every key.
const std::array<StatusTextKey, 12> kStatusTextKeys = {{
    {"tray", "tooltip", &StatusItemTexts::tooltip},
    {"menu", "showApp", &StatusItemTexts::show_app},
    {"menu", "quitApp", &StatusItemTexts::quit_app},
    {"tray", "quitTitle", &StatusItemTexts::quit_title},
    {"tray", "quitMessage", &StatusItemTexts::quit_message},
    {"common", "confirm", &StatusItemTexts::confirm},
    {"common", "cancel", &StatusItemTexts::cancel},
    {"status", "transferring", &StatusItemTexts::transferring},
    {"status", "transferDone", &StatusItemTexts::transfer_done},
    {"status", "transferFailed", &StatusItemTexts::transfer_failed},
    {"status", "multipleFiles", &StatusItemTexts::multiple_files},
    {"status", "landedDesktop", &StatusItemTexts::landed_desktop},
}};

namespace {

std::optional<json::Value> parse_document(std::string_view document) {
  Result<json::Value> parsed = json::parse(document);
  // A document that fails to parse is logged and becomes nullopt, so lookup finds nothing in it
  // and every key falls through to the next source.
  if (!parsed) {
    KIVO_WARN("kivo_agent", "failed to parse embedded status item language JSON",
              log::field("error", parsed.error()));
    return std::nullopt;
  }
  return std::move(*parsed);
}

// The text at section.key when it is a string that is not blank, untrimmed.
const std::string* lookup(const std::optional<json::Value>& document, const StatusTextKey& key) {
  // A missing document, or one whose top level is not an object, answers no key.
  if (!document || !document->is_object()) return nullptr;
  const json::Value* section = document->find(key.section);
  if (section == nullptr || !section->is_object()) return nullptr;
  const json::Value* text = section->find(key.key);
  // Blank strings count as missing so that the fallback applies. The returned pointer points into
  // the parsed document and is copied at the assignment below, while the document is still alive.
  if (text == nullptr || !text->is_string() || is_blank(text->as_string())) return nullptr;
  return &text->as_string();
}

}  // namespace

StatusItemTexts status_texts_for(std::string_view language_tag) {
  // English serves twice: as the locale when no other answers the tag, and as the per-key fallback
  // document.
  const Locale* english = choose_locale("en");
  const Locale* chosen = choose_locale(language_tag);
  // For example, "zh" matches no locale, so English is shown; the catalogue test checks exactly
  // this.
  if (chosen == nullptr) chosen = english;
  return status_texts_from_documents(chosen->document, english->document);
}

StatusItemTexts status_texts_from_documents(std::string_view chosen_document,
                                            std::string_view fallback_document) {
  const std::optional<json::Value> chosen = parse_document(chosen_document);
  const std::optional<json::Value> english = parse_document(fallback_document);
  StatusItemTexts texts;
  for (const StatusTextKey& key : kStatusTextKeys) {
    const std::string* text = lookup(chosen, key);
    if (text == nullptr) text = lookup(english, key);
    // If status.transferring is blank or absent in both documents, the field becomes
    // "status.transferring", so a gap shows up on screen rather than as an empty label.
    texts.*key.field =
        text != nullptr ? *text : std::string(key.section) + "." + std::string(key.key);
  }
  return texts;
}

std::string preferred_language_at(const std::filesystem::path& settings_path) {
  Result<UiPreferences> preferences = load_preferences_at(settings_path);
  // Any failure to load the preferences falls back to "en".
  return preferences ? preferences->language : std::string("en");
}

StatusItemTexts load_status_texts() {
  Result<std::filesystem::path> support = current_user_support_dir();
  return status_texts_for(support ? preferred_language_at(*support / "settings.json") : "en");
}

}  // namespace kivo::status_menu
