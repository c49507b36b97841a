#pragma once
// The intraday margin breaker, the last step of every stop safety check: reads the account's
// ExcessLiquidity, publishes it, and as it falls cancels the bot's open BUY orders, warns
// that only exits are allowed, and at the two lowest levels sells whole positions (chosen by
// the de-risk trim plan) until the projected ExcessLiquidity is back at the block threshold.
//
// Invariants:
//   1. The breaker never stops the stop check: its failures become one status line.
//   2. A trim sells only through the safe-sell preparation (never more than the live long,
//      never while an exit or an unconfirmed stop cancel could sell the same shares), and
//      every way it ends leaves the position sold, protected, or flagged "failed".
//   3. The investor is mailed once per low-margin episode: later checks of the same episode
//      send the exits-only warning at level "skip"; an episode ends when the mode is back at
//      "block" or better.
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

inline constexpr double TRIM_REPORT_WAIT_S = 20.0;
inline constexpr double TRIM_POSITION_WAIT_S = 25.0;

// The day's 15-minute regular-hours bars as a candle up to now; none on any failure.
std::optional<DailyCandle> _intraday_candle(broker::IBKRBroker& broker, const std::string& symbol, Clock& clock,
                                            std::optional<Date> session_date = std::nullopt);

struct MarginBreakerInputs {
  bool transmit = false;
  bool actions_allowed = true;  // false in repair-only and pre-market checks
  const Settings* settings = nullptr;
  ZoneBuildFn build_zone;
  ManagedBook managed;            // as the check read it
  const broker::PositionMap* held = nullptr;  // broker longs read at the start of the check
  std::optional<Date> session_date;           // a dry run's session: its bars at the broker's time
};

// Appends the approved "SELL" rows of a trim to `rows`. Never throws.
void run_intraday_margin_breaker(broker::IBKRBroker& broker, const V13Config& config, const MarginBreakerInputs& in,
                                 std::vector<V13StopCheck>& rows, const Status& say, Clock& clock) noexcept;

// Tests: forget the running low-margin episode.
void reset_margin_breaker_memory_for_tests() noexcept;

}  // namespace orvik::live
