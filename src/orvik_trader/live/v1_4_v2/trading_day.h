#pragma once
// Whether today trades, asked of the broker: does SPY have a bar dated today (pre-market
// bars included)? The check runs over a narrow session interface so that it does not
// depend on the whole gateway; the gateway's own session implements it.
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/models.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// What the trading-day check needs of one broker session.
class TradingDaySession {
 public:
  virtual ~TradingDaySession() = default;
  // Connects, reporting through `status`; throws Error "IBKRUnavailable" when the broker
  // cannot be reached. `context` names the caller in the messages.
  virtual void connect(std::string_view context, const Status& status) = 0;
  // Historical bars of a US stock (the broker's duration and bar-size texts, "TRADES").
  virtual std::vector<HistoricalBar> historical_bars(std::string_view symbol, std::string_view duration,
                                                     std::string_view bar_size, bool regular_hours_only,
                                                     double timeout_seconds) = 0;
  // Closes the session; safe to call after a failed connect.
  virtual void disconnect() noexcept = 0;
};

inline constexpr std::string_view TRADING_DAY_CHECK_CONTEXT = "V1.2 trading-day check";

// True when the symbol has a bar dated today's Eastern date among its 1-minute bars of the
// last two days, extended hours included. The session is closed in every case; a failed
// connect or request propagates.
bool ibkr_trading_day_status(TradingDaySession& session, Clock& clock, const Status& status,
                             std::string_view symbol = "SPY");

}  // namespace orvik::live
