/*
 * Turns plain literals into the dates, UTC instants, candles and price tables that strategy tests
 * feed in. The instants and the flat tables rest on calendar arithmetic from the date library;
 * nothing here keeps state or checks that a date or a price makes sense.
 */
#pragma once
// Small builders shared by the strategy tests.
#include <chrono>
#include <string>
#include <string_view>

#include "orvik_trader/clock.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/records.h"

namespace orvik::live::test {

inline date::year_month_day ymd(int y, unsigned m, unsigned d) {
  return date::year_month_day{date::year{y}, date::month{m}, date::day{d}};
}

// The UTC instant of an Eastern wall-clock time.
inline SysTime eastern(int y, unsigned m, unsigned d, int hh, int mm, double ss = 0.0) {
  const auto wall = date::local_days{ymd(y, m, d)} + std::chrono::hours(hh) + std::chrono::minutes(mm);
  const auto whole = std::chrono::seconds(static_cast<long long>(ss));
  // Adding 0.5 before the truncating cast rounds to the nearest microsecond: 1.25 gives whole 1
  // and frac 250000. The fraction joins after the zone conversion, which works on whole seconds.
  const auto frac = std::chrono::microseconds(static_cast<long long>((ss - static_cast<double>(whole.count())) * 1e6 + 0.5));
  return from_eastern(date::local_seconds{wall.time_since_epoch()} + whole) + frac;
}

inline DailyCandle candle(std::string_view symbol, date::year_month_day day, std::string_view open,
                          std::string_view high, std::string_view low, std::string_view close) {
  DailyCandle c;
  c.symbol = std::string(symbol);
  c.session_date = day;
  c.open = Decimal::from_string(open);
  c.high = Decimal::from_string(high);
  c.low = Decimal::from_string(low);
  c.close = Decimal::from_string(close);
  return c;
}

// `n` consecutive calendar days of closes from `first`, every price equal to the close.
inline DailyPriceTable flat_history(std::string_view symbol, date::year_month_day first, int n, double close) {
  DailyPriceTable t;
  t.symbol = std::string(symbol);
  for (int i = 0; i < n; ++i) {
    // Counting in sys_days crosses month ends and keeps weekends: three days from January 30 are
    // January 30, 31 and February 1. With n at zero or below the table has no rows.
    const auto day = date::sys_days{first} + date::days{i};
    t.rows.push_back({std::chrono::sys_seconds{day}, close, close, close, close, 0.0});
  }
  return t;
}

}  // namespace orvik::live::test
