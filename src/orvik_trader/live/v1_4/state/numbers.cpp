/*
 * Reads loosely typed JSON values as decimals, integers or text. The decimal readers first turn a
 * value into text with value_text and parse that, so a number and a string holding the same text
 * take one route. On unreadable input decimal_text returns the caller's fallback, while
 * decimal_or_none and as_int return no value.
 */
#include "orvik_trader/live/v1_4/state/numbers.h"

#include <cctype>

#include "orvik_trader/float_text.h"
#include "orvik_trader/text.h"

namespace orvik::live {

Decimal decimal_text(std::string_view text, const Decimal& fallback) {
  auto parsed = Decimal::parse(text);
  return parsed ? *parsed : fallback;
}

std::string value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) {
    // Unsigned values are read as such, since one above INT64_MAX would print as negative through
    // int64_t.
    return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                      : std::to_string(value.get<std::int64_t>());
  }
  if (value.is_number_float()) return float_text(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return dump_json(value, JsonStyle{-1, true, false});
}

Decimal decimal_text(const json& value, const Decimal& fallback) {
  return decimal_text(value_text(value), fallback);
}

std::optional<Decimal> decimal_or_none(const json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text = value_text(value);
  if (text.empty()) return std::nullopt;
  return Decimal::parse(text);
}

std::optional<std::int64_t> as_int(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      // Refused rather than wrapped to a negative number.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) return decimal_from(value.get<double>()).to_int64();
  if (!value.is_string()) return std::nullopt;
  std::string_view t = trim_view(value.get_ref<const std::string&>());
  std::size_t i = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) i = 1;
  if (i >= t.size()) return std::nullopt;
  for (std::size_t k = i; k < t.size(); ++k) {
    char c = t[k];
    // An underscore passes only between two digits: "1_000" reads as 1000, while "_1", "1_" and
    // "1__0" give no value.
    if (c == '_' && k > i && k + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[k + 1]))) continue;
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string digits;
  for (char c : t)
    if (c != '_') digits += c;
  auto d = Decimal::parse(digits);
  if (!d) return std::nullopt;
  return d->to_int64();
}

std::string percent_text(const Decimal& fraction, int places) {
  // Ties go to the even digit: with no places, 0.125 becomes 12.5 and then 12%, while 0.135
  // becomes 14%.
  return (fraction * Decimal(100)).round_places(places, Rounding::HalfEven).to_fixed() + "%";
}

std::string cents_half_up_text(const Decimal& value) {
  // A tie moves up here, so 0.125 gives 0.13 where half-even would give 0.12.
  return value.round_places(2, Rounding::HalfUp).to_string();
}

}  // namespace orvik::live
