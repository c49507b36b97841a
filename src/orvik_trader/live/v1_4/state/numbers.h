#pragma once
// The engine's lenient number readers: stored fields and broker values arrive as text (or
// as any JSON value) and a value that does not read is a default or no value, never a
// failure of the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/decimal.h"
#include "orvik_trader/json_io.h"

namespace orvik::live {

// The exact decimal of the value's text form, or `fallback` when that text does not read
// as a number. "NaN" and "Infinity" read (callers that need a finite value test it).
Decimal decimal_text(std::string_view text, const Decimal& fallback = Decimal(0));
Decimal decimal_text(const json& value, const Decimal& fallback = Decimal(0));
inline Decimal decimal_text(const std::string& text, const Decimal& fallback = Decimal(0)) {
  return decimal_text(std::string_view(text), fallback);
}
inline Decimal decimal_text(const char* text, const Decimal& fallback = Decimal(0)) {
  return decimal_text(std::string_view(text), fallback);
}

// The exact decimal of a value's text; none for an absent value, an empty text or text that
// does not read. Special values are not rejected.
std::optional<Decimal> decimal_or_none(const json& value);

// Whole-number conversion: an integer stays, a decimal or float is cut toward zero, a text
// must be an integer numeral (sign and surrounding blanks allowed). None otherwise.
std::optional<std::int64_t> as_int(const json& value);

// The text form the engine writes for a value of a JSON field (numbers as Python prints
// them, text as is).
std::string value_text(const json& value);

// Percent texts of the engine's messages: 0.045 -> "4.50%" (places 2), "4.5%" (places 1).
std::string percent_text(const Decimal& fraction, int places);

// The value rounded to cents with ties up (half away from zero), as text: "100000.00".
std::string cents_half_up_text(const Decimal& value);

}  // namespace orvik::live
