#include "kivo/status_menu/text_template.hpp"

namespace kivo::status_menu {

std::string fill_template(std::string_view text, std::initializer_list<Placeholder> values) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) break;
    out.append(text, at, open - at);
    const std::size_t close = text.find('}', open + 1);
    const Placeholder* match = nullptr;
    if (close != std::string_view::npos) {
      const std::string_view name = text.substr(open + 1, close - open - 1);
      for (const Placeholder& placeholder : values) {
        if (placeholder.name == name) {
          match = &placeholder;
          break;
        }
      }
    }
    if (match != nullptr) {
      out.append(match->value);
      at = close + 1;
    } else {
      // Not a placeholder: keep the brace and look again after it, so that
      // "{{name}" still fills its inner "{name}".
      out.push_back('{');
      at = open + 1;
    }
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace kivo::status_menu
