#pragma once
// Whether TWS gives this bot live quotes: the 10-second failsafe and the extended-hours
// monitor act on prices, so an account without live data is told once (with what to do),
// and told again when live data is back. Called after each connect of the regular-hours
// monitor's session; once live data was seen on a day, no further probe runs that day.
#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

// Time-out of the probe's snapshot quote, in seconds.
inline constexpr double LIVE_QUOTE_PROBE_TIMEOUT_S = 6.0;

// Probes the first managed symbol (alphabetical) with a snapshot quote that may come
// delayed: live when a quote came, not marked delayed, with a bid or a last price. Without
// managed positions there is nothing to probe for the day. While the alert is out every
// call probes again, across days, without repeating it. Never throws.
void _probe_live_quotes_once(const RunnerOptions& options, const live::V13Config& config, broker::IBKRBroker& broker,
                             const Status& status, Clock& clock);

// Back to the start of the process: no day probed, no alert out.
void reset_live_quote_probe_for_tests();

}  // namespace orvik::app::runner
