/*
 * Parses and applies log filters written as comma-separated directives, each a bare level or
 * target=level, where the level is trace, debug, info, warn, error or off in any case. parse keeps
 * the last directive for each target prefix and orders them longest prefix first, so enabled
 * decides by the longest prefix of the event's target that has a directive.
 */
#include "kivo/core/log_filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "kivo/core/ascii_text.hpp"

namespace kivo::log {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

struct ParsedLevel {
  bool valid = false;
  bool off = false;
  Level lowest = Level::kTrace;
};

ParsedLevel parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug}, {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError},
  };
  for (const auto& [name, level] : kLevels) {
    if (ascii_equal_ignoring_case(text, name)) return ParsedLevel{true, false, level};
  }
  if (ascii_equal_ignoring_case(text, "off")) return ParsedLevel{true, true, Level::kTrace};
  return ParsedLevel{};
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
    // An empty target, white space inside it, '=' or any control byte makes the directive, and so
    // the whole filter, invalid.
    return is_blank(c) || c == '=' || static_cast<unsigned char>(c) < 0x20;
  });
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    // Empty pieces, from ",," or a trailing comma, are skipped.
    if (!piece.empty()) {
      std::string_view target;
      // Without '=' the target stays empty, a prefix of every target, so the level applies to all
      // targets no longer directive matches.
      std::string_view level_text = piece;
      if (const std::size_t equals = piece.find('='); equals != std::string_view::npos) {
        target = trim(piece.substr(0, equals));
        level_text = trim(piece.substr(equals + 1));
        if (!valid_target(target)) return std::nullopt;
      }
      const ParsedLevel level = parse_level(level_text);
      // One bad directive rejects the whole text rather than being skipped.
      if (!level.valid) return std::nullopt;
      // A later directive for the same prefix replaces the earlier one.
      std::erase_if(filter.directives_, [&](const Directive& d) { return d.prefix == target; });
      filter.directives_.push_back(Directive{std::string(target), !level.off, level.lowest});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // A text with no directives, such as "" or " , ", is not a filter.
  if (filter.directives_.empty()) return std::nullopt;
  // Example: "info,kivo_agent=debug" becomes [kivo_agent debug, "" info], so a DEBUG event of
  // target "kivo_agent_x" passes and one of "other" does not; two prefixes of equal length cannot
  // both begin one target, so their order does not matter.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  return filter;
}

LogFilter LogFilter::default_filter() {
  return *parse(kDefaultFilter);
}

LogFilter LogFilter::from_environment() {
  if (const char* value = std::getenv(kFilterVariable); value != nullptr) {
    // An unset or unparsable variable falls back to the default without any report.
    if (auto parsed = parse(value)) return *std::move(parsed);
  }
  return default_filter();
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  for (const Directive& directive : directives_) {
    if (target.starts_with(directive.prefix)) {
      return directive.on && level >= directive.lowest;
    }
  }
  // No directive matched, so the event is off; a filter with a bare level never gets here.
  return false;
}

}  // namespace kivo::log
