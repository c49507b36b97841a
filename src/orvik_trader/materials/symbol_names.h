#pragma once
// The one place where a ticker becomes part of a file name. Every zone and price path of a
// week folder is named through safe_name, by writers and readers alike; the result holds
// only A-Z, 0-9 and "_", so it can never leave its folder. A symbol from outside (the
// investor's lists, the broker, a ranking file) passes is_valid_ticker first.
#include <string>
#include <string_view>

namespace orvik::materials {

inline constexpr std::size_t MAX_TICKER_LENGTH = 15;

// The ticker trimmed and upper-cased is 1-15 characters of A-Z and 0-9, with ".", "-" and
// "/" allowed after the first character and never two in a row or at the end.
bool is_valid_ticker(std::string_view ticker) noexcept;

// The investor's form of a ticker: trimmed, upper case, "." and "/" written "-".
std::string user_ticker_form(std::string_view ticker);

// Upper case; every run of characters outside A-Z, 0-9 and "_" becomes one "_"
// (BRK.B -> BRK_B).
std::string safe_name(std::string_view ticker);

// The symbol price sources know: "." and "/" become "-" (BRK.B -> BRK-B).
std::string yahoo_symbol(std::string_view ticker);

// The week's daily price file name of a ticker: "{SAFE}_5y_1d_yahoo.csv".
std::string price_file_name(std::string_view ticker);
// The daily zones file name of a ticker: "{SAFE}_balanced_1d_daily_zones.csv".
std::string daily_zones_file_name(std::string_view ticker);

}  // namespace orvik::materials
