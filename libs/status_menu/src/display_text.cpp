/*
 * Shortens menu texts by code points: both public functions decode the text to code points, and
 * clean_display_text first drops control and direction marks and folds white space before the same
 * cut.
 */
#include "display_text.hpp"

#include "kivo/core/display_text.hpp"
#include "kivo/core/utf8.hpp"

namespace kivo::status_menu::detail {
namespace {

// Cuts to limit − 3 code points plus "...", so a 20-point name with limit 18 becomes 15 points and
// "..."; below a limit of 3 only "..." is left.
std::string shorten_points(std::u32string points, std::size_t limit) {
  if (points.size() <= limit) return to_utf8(points);
  points.resize(limit >= 3 ? limit - 3 : 0);
  return to_utf8(points) + "...";
}

}  // namespace

std::string shorten(std::string_view text, std::size_t limit) {
  return shorten_points(code_points(text), limit);
}

std::string clean_display_text(std::string_view text, std::size_t limit) {
  std::u32string words;
  bool pending_space = false;
  for (char32_t c : code_points(text)) {
    if (is_control_or_direction_mark(c)) continue;
    if (is_unicode_white_space(c)) {
      // A space is queued only after a kept character and written only before the next one, so
      // leading and trailing white space vanish.
      pending_space = !words.empty();
      continue;
    }
    if (pending_space) words.push_back(U' ');
    pending_space = false;
    words.push_back(c);
  }
  return shorten_points(std::move(words), limit);
}

}  // namespace kivo::status_menu::detail
