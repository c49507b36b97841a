#pragma once
// The one test a symbol passes before it becomes part of any path (a zone folder, a price
// file, a one-line watchlist): upper-case letters and digits, with ".", "-" and "/" inside,
// at most 15 characters. Names are then made through materials/symbol_names.h.
#include <string>
#include <string_view>

namespace orvik::live {

inline constexpr std::size_t MAX_TICKER_LENGTH = 15;

// The ticker trimmed and upper-cased is 1-15 characters of A-Z and 0-9, with ".", "-" and
// "/" allowed after the first character and never two in a row or at the end.
bool is_valid_ticker(std::string_view ticker) noexcept;

// The investor's form of a ticker: trimmed, upper case, "." and "/" written "-".
std::string user_ticker_form(std::string_view ticker);

}  // namespace orvik::live
