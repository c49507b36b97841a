#pragma once
// Conditional profit protection: once a position has gained enough, its protective stop is
// moved up (never down) to the entry price and later to the trailing low, but only when the
// market is not strong, the account is in a drawdown, or the winner is mature.
//
// Transmitting, every raise goes through the confirmed cancel-then-place replacement, and
// each record the broker changed is saved at once: a failure later in the pass must not
// leave the book naming a stop that was already cancelled.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

struct ProfitProtectAction {
  std::string symbol;
  std::string old_stop;
  std::string new_stop;  // in cents
  bool transmit = false;
  std::optional<std::string> new_stop_order_id;  // after a transmitted raise
  bool operator==(const ProfitProtectAction&) const = default;
};

// Not transmitting: every proposal, touching neither the broker (which may be none) nor the
// book, and skipping a position without local history. Transmitting (a broker is required):
// the confirmed raises; a history that cannot be loaded or fetched ends the pass with that
// failure, every record changed before it already saved. `recent_equity` holds the prior
// daily equity marks, oldest first; `candles` today's candles by symbol, or none.
std::vector<ProfitProtectAction> apply_conditional_profit_protection_v1_4(
    const V13Config& config, broker::IBKRBroker* broker, const MarketRegimeSnapshot& regime,
    const std::vector<Decimal>& recent_equity, const Decimal& current_equity, bool transmit, const Status& say,
    const Settings* settings, const std::map<std::string, DailyCandle>* candles, Clock& clock);

}  // namespace orvik::live
