#include "orvik_trader/materials/symbol_names.h"

#include <cctype>

#include "orvik_trader/materials/week_layout.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::materials {

bool is_valid_ticker(std::string_view ticker) noexcept {
  try {
    const std::string t = normalize_symbol(ticker);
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

std::string user_ticker_form(std::string_view ticker) { return yahoo_symbol(normalize_symbol(ticker)); }

std::string safe_name(std::string_view ticker) {
  std::string out;
  out.reserve(ticker.size());
  bool in_run = false;
  for (char ch : ticker) {
    const auto c = static_cast<unsigned char>(ascii_upper(ch));
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  return out;
}

std::string yahoo_symbol(std::string_view ticker) {
  std::string out(ticker);
  for (char& c : out)
    if (c == '.' || c == '/') c = '-';
  return out;
}

std::string price_file_name(std::string_view ticker) { return safe_name(ticker) + std::string(SOURCE_PRICE_FILE_SUFFIX); }

std::string daily_zones_file_name(std::string_view ticker) {
  return safe_name(ticker) + "_balanced_1d_daily_zones.csv";
}

}  // namespace orvik::materials
