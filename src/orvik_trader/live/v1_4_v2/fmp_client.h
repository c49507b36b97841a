#pragma once
// The small Financial Modeling Prep client of the strategy: earnings dates, company
// profiles (the fund test), the earnings calendar and the splits calendar. The API key
// travels only in the request's query string; no error text, note or log line this
// client produces holds it.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/status.h"

namespace orvik::live {

inline constexpr double FMP_REQUEST_PAUSE_SECONDS = 0.2;
inline constexpr double FMP_DEFAULT_TIMEOUT_SECONDS = 35.0;

// FMP_API_KEY, or FINANCIAL_MODELING_PREP_API_KEY when that is unset or empty; trimmed;
// none when empty.
std::optional<std::string> fmp_api_key();

// The text with every occurrence of the API key replaced by "***" (no key: unchanged).
std::string redact_fmp_key(std::string_view text);

using FmpParams = std::vector<std::pair<std::string, std::string>>;

// GET <root>/<endpoint>?<params>&apikey=<key> (the root of materials::fmp_api_root), parsed
// as JSON; then a pause of FMP_REQUEST_PAUSE_SECONDS on the clock. No key throws Error
// "RuntimeError" "FMP_API_KEY is not set"; network failures, HTTP errors and invalid JSON
// propagate with texts that hold neither the address nor the key. No retry.
json fetch_fmp_json(Clock& clock, std::string_view endpoint, const FmpParams& params,
                    double timeout_seconds = FMP_DEFAULT_TIMEOUT_SECONDS);

struct SplitRatio {
  date::year_month_day date;
  Decimal ratio;  // numerator / denominator
  bool operator==(const SplitRatio&) const = default;
};
// Upper-case symbol -> its split in the window (a later item replaces an earlier one).
// A reply that is no list throws Error "RuntimeError".
std::map<std::string, SplitRatio> fetch_fmp_splits_window(Clock& clock, date::year_month_day start,
                                                          date::year_month_day end,
                                                          double timeout_seconds = FMP_DEFAULT_TIMEOUT_SECONDS);

inline constexpr std::string_view FMP_EARNINGS_SOURCE = "FMP stable earnings";
// The earliest earnings date of the symbol on or after today's Eastern date (none when the
// reply is no list or holds no such date), with the source text.
std::pair<std::optional<date::year_month_day>, std::string> fetch_fmp_next_earnings_date(
    Clock& clock, std::string_view symbol, double timeout_seconds = FMP_DEFAULT_TIMEOUT_SECONDS);

// The first object of a list reply, an object reply itself, else an empty object.
json fetch_fmp_profile(Clock& clock, std::string_view symbol, double timeout_seconds = FMP_DEFAULT_TIMEOUT_SECONDS);

// "fund", "company" or "unknown", cached for the process (an unreachable service caches
// "unknown" too).
std::string classify_fmp_instrument(Clock& clock, std::string_view symbol);
// Forgets the cache (tests).
void reset_instrument_class_cache();

// Upper-case symbol -> the earliest earnings date from today on within the look-ahead,
// scanned in 4-day chunks (a full chunk re-read day by day). A failed request stops the
// scan with a warning and returns what was found.
std::map<std::string, date::year_month_day> fetch_fmp_earnings_calendar_dates(
    Clock& clock, const std::vector<std::string>& symbols, int lookahead_days = 120, const Status& status = {});

}  // namespace orvik::live
