#pragma once
// Whether today trades, asked of the broker: does SPY have a bar dated today (pre-market
// bars included)?
#include <string_view>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/status.h"

namespace orvik::live {

inline constexpr std::string_view TRADING_DAY_CHECK_CONTEXT = "V1.2 trading-day check";

// True when the symbol has a bar dated today's Eastern date among its 1-minute bars of the
// last two days, extended hours included. Connects `broker` through connect_ibkr_or_raise
// (IBKRUnavailable when the broker cannot be reached) and disconnects it in every case; a
// failed bar request propagates.
bool ibkr_trading_day_status(broker::IBKRBroker& broker, const Settings& settings, Clock& clock,
                             const Status& status, std::string_view symbol = "SPY");
// The same on a gateway session of its own, built from the settings with `clock`.
bool ibkr_trading_day_status(const Settings& settings, Clock& clock, const Status& status,
                             std::string_view symbol = "SPY");

}  // namespace orvik::live
