#include "orvik_trader/live/v1_4/state/tickers.h"

#include "orvik_trader/text.h"

namespace orvik::live {

bool is_valid_ticker(std::string_view ticker) noexcept {
  try {
    const std::string t = ascii_upper(trim_view(ticker));
    if (t.empty() || t.size() > MAX_TICKER_LENGTH) return false;
    bool prev_sep = true;  // no separator first
    for (char c : t) {
      const bool alnum = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      const bool sep = c == '.' || c == '-' || c == '/';
      if (!alnum && !sep) return false;
      if (sep && prev_sep) return false;
      prev_sep = sep;
    }
    return !prev_sep;
  } catch (...) {
    return false;
  }
}

std::string user_ticker_form(std::string_view ticker) {
  std::string t = ascii_upper(trim_view(ticker));
  for (char& c : t)
    if (c == '.' || c == '/') c = '-';
  return t;
}

}  // namespace orvik::live
