#pragma once
// The check of every managed position against the broker: the long is still held, the price
// has not fallen through the stop unnoticed, and exactly one confirmed protective stop of the
// held size rests at the broker (an unrecorded one is linked, a wrong one resized, a missing
// or unconfirmed one repaired). The intraday margin breaker runs at its end.
//
// Invariants:
//   1. A stop protects only the shares it covers: a stop smaller than the long is a gap that
//      the repair closes, never full protection.
//   2. Nothing is sold on stale, invalid or pre-market prices, and an emergency close never
//      sells more than the live quantity re-read after its stops were cancelled.
//   3. No stop is ever placed over shares a fill already sold: the shares a filled stop sold
//      are taken off before the remainder is protected, and the repair re-reads the live long.
//   4. Two or more unrecorded broker stops are never repaired automatically (no third stop).
// The check throws only when its own broker cannot connect or a read outside its guards
// (broker positions, the managed-position file) fails.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

inline constexpr int INTRADAY_FETCH_TRIES = 3;
inline constexpr double INTRADAY_FETCH_PAUSE_S = 1.0;
inline constexpr double INTRADAY_BARS_TIMEOUT_S = 12.0;
inline constexpr long long INTRADAY_STALE_MINUTES = 20;
inline constexpr long long PREMARKET_STALE_MINUTES = 180;
inline constexpr double STOP_REPORT_WAIT_S = 6.0;
inline constexpr double EMERGENCY_REPORT_WAIT_S = 20.0;
inline constexpr double EMERGENCY_POSITION_WAIT_S = 25.0;

// The day's 15-minute bars up to now made into a candle; raises the last failure after
// INTRADAY_FETCH_TRIES tries. With a session date (a dry run of that session) the candle is
// that session's bars as the broker serves them at its own time, not cut at this machine's
// time of day.
DailyCandle _fetch_intraday_candle_with_retry(broker::IBKRBroker& broker, const std::string& symbol, bool premarket,
                                              const Status& say, Clock& clock,
                                              std::optional<Date> session_date = std::nullopt);

// True when a complete open-order snapshot shows SELL stops of the symbol (or the recorded
// stop id) that together cover at least `held` shares.
bool _protective_stop_confirmed_resting(broker::IBKRBroker& broker, const std::string& symbol,
                                        const std::string& stop_order_id, std::int64_t held);

// Opens and closes its own broker when `broker` is null (the gateway built by `make_broker`,
// or a plain one when that is empty).
using BrokerFactory = std::function<std::unique_ptr<broker::IBKRBroker>(const Settings&)>;

struct StopCheckOptions {
  bool repair_only = false;
  bool premarket = false;
  BrokerFactory make_broker;
  std::optional<Date> session_date;  // a dry run's session; none: today's, up to now
};

std::vector<V13StopCheck> run_stop_safety_check_v1_4(const V13Config& config, bool use_ibkr, bool transmit,
                                                     const Settings* settings, const Status& status,
                                                     const ZoneBuildFn& build_zone, broker::IBKRBroker* broker,
                                                     Clock& clock, const StopCheckOptions& options = {});

}  // namespace orvik::live
