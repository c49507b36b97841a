#pragma once
// The date and date-time texts found in price and zone files.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::live {

// A date or date-time text as the price files hold it: "YYYY-MM-DD", optionally followed
// by "T" or a blank and "HH:MM[:SS[.ffffff]]" (fractions beyond microseconds dropped), optionally followed by "Z" or an offset
// ("+HH:MM", "+HHMM", "+HH"). `wall` is the written wall-clock value; `offset` the
// written offset from UTC, when there is one.
struct DateTimeText {
  std::chrono::sys_time<std::chrono::microseconds> wall;
  std::optional<std::chrono::minutes> offset;
};
std::optional<DateTimeText> parse_date_time_text(std::string_view text);

}  // namespace orvik::live
