#include "orvik_trader/live/v1_4_v2/trading_day.h"

#include <optional>

#include <fmt/format.h>

namespace orvik::live {

bool ibkr_trading_day_status(TradingDaySession& session, Clock& clock, const Status& status,
                             std::string_view symbol) {
  const date::year_month_day today = eastern_date(clock.utc_now());
  std::vector<HistoricalBar> bars;
  try {
    session.connect(TRADING_DAY_CHECK_CONTEXT, status);
    bars = session.historical_bars(symbol, "2 D", "1 min", false, 45.0);
  } catch (...) {
    session.disconnect();
    throw;
  }
  session.disconnect();

  std::optional<date::year_month_day> latest;
  for (const HistoricalBar& b : bars) {
    const date::year_month_day d{date::floor<date::days>(b.timestamp.get_local_time())};
    if (!latest || d > *latest) latest = d;
  }
  if (latest == today) {
    say(status, fmt::format("IBKR trading-day check passed: {} has a bar dated {} (session open or pre-market).",
                            symbol, iso_date(today)));
    return true;
  }
  say(status, fmt::format("IBKR trading-day check: no {} session today (latest bar dated {}) - holiday/weekend, "
                          "sleeping.",
                          symbol, latest ? iso_date(*latest) : std::string("None")));
  return false;
}

}  // namespace orvik::live
