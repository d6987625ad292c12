/*
 * Helpers of the JSON value type: integer normalisation, member lookup and update on objects,
 * equality, and the texts that describe a value or print a double in plain decimal form.
 */
#include "kivo/core/json_value.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "kivo/core/debug_text.hpp"

namespace kivo::json {

Value::Value(std::int64_t i) {
  // Non-negative integers are stored unsigned, so a signed 5 and an unsigned 5 hold the same
  // alternative and compare equal; only negative values stay signed.
  if (i < 0) {
    storage_ = i;
  } else {
    storage_ = static_cast<std::uint64_t>(i);
  }
}

const Value* Value::find(std::string_view key) const {
  // Linear search in member order: the first member with the key wins, and a value that is not an
  // object has no members.
  if (!is_object()) return nullptr;
  for (const Member& member : as_object()) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

void Value::set(std::string_view key, Value value) {
  Object& members = as_object();
  for (Member& member : members) {
    if (member.key == key) {
      member.value = std::move(value);
      return;
    }
  }
  // A new key is appended, so members keep insertion order; an existing key keeps its place and
  // only takes the new value.
  members.push_back(Member{std::string(key), std::move(value)});
}

bool operator==(const Value& a, const Value& b) {
  return a.storage_ == b.storage_;
}

std::string describe_unexpected(const Value& value) {
  if (value.is_null()) return "null";
  if (value.is_bool()) return fmt::format("boolean `{}`", value.as_bool());
  // Unsigned is tested first because the constructor stores every non-negative integer that way.
  if (value.is_unsigned()) return fmt::format("integer `{}`", value.as_unsigned());
  if (value.is_signed()) return fmt::format("integer `{}`", value.as_signed());
  if (value.is_double())
    return fmt::format("floating point `{}`", float_for_display(value.as_double()));
  if (value.is_string()) return fmt::format("string {}", debug_quoted(value.as_string()));
  if (value.is_array()) return "sequence";
  return "map";
}

std::string float_for_display(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form, then spelled out.
  std::string sci = fmt::format("{}", d);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  std::size_t e = sci.find('e');
  if (e == std::string::npos) {
    if (sci.find('.') == std::string::npos) sci += ".0";
    return sign + sci;
  }
  // Example: fmt gives "1.5e-07", so exponent is -7, digits "15" and point 1 - 7 = -6, and the
  // result is "0." plus six zeros plus "15", that is 0.00000015.
  int exponent = std::atoi(sci.c_str() + e + 1);
  std::string mantissa = sci.substr(0, e);
  std::string digits;
  int point = 0;  // digits before the decimal point in the mantissa
  std::size_t dot = mantissa.find('.');
  if (dot == std::string::npos) {
    digits = mantissa;
    point = static_cast<int>(mantissa.size());
  } else {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  point += exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

}  // namespace kivo::json
