#pragma once
// The version-1 exit rule the V1.4 engine applies at the decision time: a close below the
// entry zone, a risk-off or falling market, or a position held too long, with the winner
// extension of the holding limit.
#include <cstdint>
#include <string_view>

#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/records.h"

namespace orvik::live {

// The exact reason texts; the engine matches the two broad-market ones verbatim.
inline constexpr std::string_view REASON_CLOSE_BELOW_ZONE = "3:55 close below entry zone low";
inline constexpr std::string_view REASON_MARKET_RISK_OFF = "3:55 broad market risk_off";
inline constexpr std::string_view REASON_MARKET_DOWNTREND = "3:55 broad market downtrend";
inline constexpr std::string_view REASON_NO_EXIT = "no exit condition";

// History rows dated from the entry date through the session date, both included (missing
// sessions count nothing, repeated dates twice). An entry date that is not YYYY-MM-DD
// throws ValueError.
std::int64_t trading_days_held(const DailyPriceTable& history, std::string_view entry_date,
                               date::year_month_day session_date);

// The mean of the last `window` closes dated on or before the session, as exact decimals;
// none with fewer closes.
std::optional<Decimal> trailing_close_mean(const DailyPriceTable& history, date::year_month_day session_date,
                                           std::int64_t window);

// A winner may be held past the limit: a gain above the minimum, a close above its trailing
// mean, and (with a structural stop) a close at least the stop buffer above the stop.
bool winner_extension_holds(const ManagedPosition& position, const DailyCandle& candle,
                            const DailyPriceTable& history, const V1Config& config);

// An approved SELL with every reason that applies (the candle's data warning last), or an
// unapproved HOLD "no exit condition". Throws Error "InvalidOperation" when a zone price is
// no number and ValueError when the entry date is not YYYY-MM-DD.
SignalDecision build_exit_decision(const ManagedPosition& position, const DailyCandle& candle,
                                   const MarketRegimeSnapshot& regime, const DailyPriceTable& history,
                                   const V1Config& config);

}  // namespace orvik::live
