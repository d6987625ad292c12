// Filling the status texts' templates: "{name} {percent}%" with a name and a
// percent.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kivo::status_menu {

struct Placeholder {
  std::string_view name;  // without braces: "percent"
  std::string_view value;
};

// Replaces every "{name}" of the given placeholders by its value in one pass
// over the template: a value is never searched again, so a file named
// "{percent}" stays "{percent}". Braces that name no given placeholder stay
// as they are.
std::string fill_template(std::string_view text, std::initializer_list<Placeholder> values);

}  // namespace kivo::status_menu
