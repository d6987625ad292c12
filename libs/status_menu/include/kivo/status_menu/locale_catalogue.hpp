// The interface languages of the status item: 32 locales in a fixed order,
// each with the tags it answers to and its JSON document of texts. The
// documents are compiled into the program; nothing is read from disk.
//
// Threads: everything here is immutable after first use and safe from any
// thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kivo::status_menu {

struct Locale {
  std::string_view name;                      // as written ("zh-Hant")
  std::span<const std::string_view> aliases;  // already normalised ("zh-tw")
  // A UTF-8 JSON object of sections of texts ({"tray": {"tooltip": ...}}).
  std::string_view document;
};

// The 32 locales, English first. Lives for the whole process.
std::span<const Locale> locale_catalogue();

// ASCII letters lower-cased and "_" made "-": "pt_BR" → "pt-br".
std::string normalize_language_tag(std::string_view tag);

// The locale for a requested tag: the first whose normalised name or one of
// whose aliases equals the normalised tag ("" meaning "en"); otherwise the
// first whose normalised name equals the part before the tag's first "-"
// ("de-LU" → de). Null when none does: "zh" names neither Chinese script.
const Locale* choose_locale(std::string_view tag);

}  // namespace kivo::status_menu
