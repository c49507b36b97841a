#include "orvik_trader/live/v1_4_v2/trading_day.h"

#include <optional>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"

namespace orvik::live {

bool ibkr_trading_day_status(broker::IBKRBroker& broker, const Settings& settings, Clock& clock,
                             const Status& status, std::string_view symbol) {
  const date::year_month_day today = eastern_date(clock.utc_now());
  std::vector<HistoricalBar> bars;
  try {
    broker::connect_ibkr_or_raise(broker, settings, status, TRADING_DAY_CHECK_CONTEXT);
    broker::IBKRBroker::HistoricalRequest request;
    request.symbol = std::string(symbol);
    request.duration = "2 D";
    request.bar_size = "1 min";
    request.what_to_show = "TRADES";
    request.use_regular_trading_hours = false;
    request.timeout_seconds = 45.0;
    bars = broker.historical_bars(request);
  } catch (...) {
    broker.disconnect();
    throw;
  }
  broker.disconnect();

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

bool ibkr_trading_day_status(const Settings& settings, Clock& clock, const Status& status, std::string_view symbol) {
  broker::IBKRBrokerOptions options;
  options.clock = &clock;
  broker::IBKRBroker broker(settings, options);
  return ibkr_trading_day_status(broker, settings, clock, status, symbol);
}

}  // namespace orvik::live
