// StatusItemTexts: the twelve texts of the status item and its quit
// confirmation, in the user's interface language.
//
// The language comes from "language" in the user's settings.json (read
// again at each load, so a change shows at the next refresh); English when
// the file cannot be read, and English again for each text the chosen
// language lacks or leaves blank. A text missing everywhere shows as its
// dotted key ("tray.tooltip").
//
// Threads: safe from any thread; loading reads the settings file.
// Logs WARN "failed to parse embedded status item language JSON" (target
// kivo_agent, field `error`) when a built-in document does not parse.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::status_menu {

struct StatusItemTexts {
  std::string tooltip;          // tray.tooltip
  std::string show_app;         // menu.showApp
  std::string quit_app;         // menu.quitApp
  std::string quit_title;       // tray.quitTitle
  std::string quit_message;     // tray.quitMessage
  std::string confirm;          // common.confirm
  std::string cancel;           // common.cancel
  std::string transferring;     // status.transferring: {name} {percent}
  std::string transfer_done;    // status.transferDone: {name} {path}
  std::string transfer_failed;  // status.transferFailed: {name}
  std::string multiple_files;   // status.multipleFiles: {count} {percent}
  std::string landed_desktop;   // status.landedDesktop
  friend bool operator==(const StatusItemTexts&, const StatusItemTexts&) = default;
};

// Where each text lives in a locale document, in field order.
struct StatusTextKey {
  std::string_view section;
  std::string_view key;
  std::string StatusItemTexts::*field;
};
extern const std::array<StatusTextKey, 12> kStatusTextKeys;

// The texts of a language tag (chosen as choose_locale does; English when
// no locale answers it).
StatusItemTexts status_texts_for(std::string_view language_tag);

// The texts of a document, each taken from `fallback` when `chosen` lacks
// it or leaves it blank, else the dotted key. A document that does not parse
// counts as one without texts (and logs the WARN above).
StatusItemTexts status_texts_from_documents(std::string_view chosen, std::string_view fallback);

// The "language" of the settings file at `settings_path`; "en" when it
// cannot be read or parsed, silently.
std::string preferred_language_at(const std::filesystem::path& settings_path);

// The texts of the user's language: settings.json in the per-user support
// folder ($HOME/Library/Application Support/Kivo).
StatusItemTexts load_status_texts();

}  // namespace kivo::status_menu
