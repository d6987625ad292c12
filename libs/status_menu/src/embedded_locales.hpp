// The locale documents compiled into the program (generated from
// libs/status_menu/locales at configure time), by file name.
#pragma once

#include <span>
#include <string_view>

namespace kivo::status_menu::detail {

struct EmbeddedLocaleDocument {
  std::string_view name;  // the file name without ".json"
  std::string_view json;
};

std::span<const EmbeddedLocaleDocument> embedded_locale_documents();

}  // namespace kivo::status_menu::detail
