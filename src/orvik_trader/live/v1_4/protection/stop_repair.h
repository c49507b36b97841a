#pragma once
// Putting a position back under exactly one confirmed protective stop: the repair of a
// missing, unconfirmed or wrongly sized stop, the sweep of duplicate stops after a repair,
// the cancel-then-place replacement that restores the old price when the new stop does not
// confirm, and a support-anchored level for a position without one.
//
// Every placement goes through _place_stop_confirmed and every cancel through
// _cancel_stop_confirmed, so no stop is placed while another SELL could sell the same
// shares. A repair never places without a fresh live quantity, never more than the live
// long, and never while one of the bot's own SELL orders works on the symbol.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

struct RepairResult {
  // position_unknown, position_gone, sell_working, stop_filled, covered, repaired,
  // repair_unconfirmed
  std::string outcome;
  std::optional<V13ManagedPosition> position;
};
// `existing_verdict`: "" without a recorded stop, else the recorded stop's verdict
// ("terminal" or "unconfirmed"). The caller stores the returned position.
RepairResult _repair_protective_stop(broker::IBKRBroker& broker, const V13Config& config, const std::string& symbol,
                                     const V13ManagedPosition& position, std::int64_t quantity,
                                     const Decimal& stop_price, std::string_view existing_verdict,
                                     const Settings* settings, const Status& say, Clock& clock);

struct SweepResult {
  std::size_t duplicates = 0;
  // Ids whose cancel is unconfirmed; none when the open-order list could not be read.
  std::optional<std::set<long long>> unresolved;
};
SweepResult _sweep_duplicate_stops(broker::IBKRBroker& broker, const V13Config& config, const std::string& symbol,
                                   long long keep_order_id, const Status& say, Clock& clock);

struct ReplaceResult {
  // filled, blocked, kept, skipped, raised, raised_dup, raised_unconfirmed, restored,
  // unprotected. "kept": another working SELL covers the long, so the old stop was not
  // cancelled and stays the stop of record (the order id is the old stop's).
  // "restored" also follows a new stop refused only because the open-order listing did not
  // complete: the old stop, proven gone by its own report, is put back at `restore_stop`.
  std::string outcome;
  std::optional<long long> order_id;
  std::string detail;
};
ReplaceResult _replace_gtc_stop_confirmed(broker::IBKRBroker& broker, const std::string& symbol, std::int64_t qty,
                                          const std::string& old_stop_order_id, const Decimal& new_stop,
                                          const Decimal& restore_stop, const std::string& order_ref,
                                          const Status& say, Clock& clock, double place_timeout = STOP_PLACE_TIMEOUT_S,
                                          const V13Config* config = nullptr);

// Puts back a stop the caller has just seen cancelled (its own report proved it gone) after
// the stop meant to replace it was refused only because the open-order listing did not
// complete: at `price`, for `qty` clamped to the shares held, reference `order_ref` +
// "-restore". Covering rows that are seen still refuse it.
StopPlacement _put_back_cancelled_stop(broker::IBKRBroker& broker, const std::string& symbol, std::int64_t qty,
                                       const Decimal& price, const std::string& order_ref, long long cancelled_id,
                                       const Status& say, Clock& clock, double place_timeout = STOP_PLACE_TIMEOUT_S,
                                       const V13Config* config = nullptr);

// Below today's nearest support zone (the highest eligible low at or below the close, else
// the lowest), with the stop buffer; none without zones or when the level is not between 0
// and the close.
std::optional<Decimal> _zone_atr_stop_for_symbol(const V13Config& config, const std::string& symbol,
                                                 const DailyCandle& candle, Clock& clock);

}  // namespace orvik::live
