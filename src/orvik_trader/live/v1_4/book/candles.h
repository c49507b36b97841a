#pragma once
// The day's candles at the decision time (one-minute broker bars, else the daily price
// files), the market regime with its optional futures cross-check, and the session dates
// the risk governor counts.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

inline constexpr long long CANDLE_STALENESS_MINUTES = 2;
// A paper session on delayed data prices off bars about 15 minutes old.
inline constexpr long long PAPER_DELAYED_STALENESS_MINUTES = 20;

// Symbol to candle. With the broker, a symbol whose bars fail to load is left out (with a
// WARNING line); without it, the week's price file, else the regime history, gives the
// candle and a missing file or row is raised.
std::map<std::string, DailyCandle> load_candles(const V13Config& config, const std::vector<std::string>& symbols,
                                                bool use_ibkr, broker::IBKRBroker* broker,
                                                const std::optional<Date>& session_date, const Status& say,
                                                Clock& clock);

// The SPY/QQQ regime of the date with the day's candles appended; with `use_futures_regime`
// a bearish /ES or /NQ regime blocks entries. The candles must hold SPY and QQQ; a failure
// of the SPY/QQQ regime is raised, any futures failure falls back to SPY/QQQ alone.
MarketRegimeSnapshot market_regime_with_optional_futures(const V13Config& config, const Date& active_date,
                                                         const std::map<std::string, DailyCandle>& candles,
                                                         Clock& clock, const Status& say = {});

// The distinct dates of SPY's regime history and of every candle, sorted; the candle dates
// alone when the history cannot be read.
std::vector<Date> risk_state_session_dates(const V13Config& config, const std::map<std::string, DailyCandle>& candles);

}  // namespace orvik::live
