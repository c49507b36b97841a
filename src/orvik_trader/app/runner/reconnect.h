#pragma once
// The retry policy around one wake cycle: TWS or IB Gateway down for a while must not cost
// the trading day, and must not cost the investor one e-mail per failed attempt. Fast
// reconnect attempts for an hour, then (on a trading day before 15:30) one every half hour
// until 15:30; a few retries after other failures; one alert at each turn.
#include <chrono>
#include <functional>

#include "orvik_trader/interrupt.h"
#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

inline constexpr double CONNECT_RETRY_DELAY_SECONDS = 300.0;
inline constexpr double CONNECT_RETRY_BUDGET_SECONDS = 3600.0;
inline constexpr double SLOW_RETRY_DELAY_SECONDS = 1800.0;
inline constexpr double OTHER_FAILURE_RETRY_SECONDS = 600.0;
inline constexpr int OTHER_FAILURE_MAX_RETRIES = 3;
// Slow reconnects and other-failure retries stop here (Eastern time of day).
inline constexpr int RETRY_DAY_END_HOUR = 15, RETRY_DAY_END_MINUTE = 30;

// One wake cycle; its result is the cycle's exit code.
using WakeCycle = std::function<int(RunnerOptions& options, const Status& status)>;

// A session TWS opened but this program refused (wrong account pin, paper/live mismatch,
// no valid live-risk acknowledgment) ends the wake at once: the status line every time,
// the important alert once while the refusal stays the same.
//
// Runs the wake cycle until it succeeds or the policy gives up; every retry runs the whole
// cycle again. Only Interrupted passes through.
void _run_cycle_with_reconnect(RunnerOptions& options, const Status& status, int cycle_no,
                               const WakeCycle& run_one_cycle, Clock& clock);

// Tests: forget the refusal last alerted.
void _reset_reconnect_memory();

}  // namespace orvik::app::runner
