#pragma once
// The follow-up once one of the engine's orders filled: the managed position takes what the
// broker now holds and its protective stop covers exactly those shares. A sell's follow-up
// places a resized stop only after the old stop's cancel is confirmed and nothing else can
// sell the shares; otherwise it places nothing and leaves the repair to the stop check
// (with an early check requested). Neither operation throws for broker trouble.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// A position report: "final_quantity" at least; the full position-target result also has
// "starting_quantity", "target_quantity", "filled_delta_by_position", "position_confirmed".
using PositionReport = std::map<std::string, std::string>;
// The full report of a position-target wait.
PositionReport position_report_of(const broker::PositionTarget& target);

// Shares the order moved: filled_delta_by_position when present, else final - starting;
// never below 0, 0 when unreadable.
std::int64_t _actual_filled_quantity(const PositionReport& report);

struct BuyProtection {
  V13ManagedPosition position;
  std::optional<broker::OrderReport> stop_report;
};
// The first protective stop after a BUY, for the filled shares exactly. A leftover stop of
// the symbol still queued for cancel is cancelled (confirmed) first, never left beside the
// new position; then the stop goes through the sell-cover check with the symbol's queued
// cancels as suspects: when another SELL could still sell the shares (a leftover whose
// cancel is still unconfirmed among them) no stop is placed, the NO STOP alert goes out and
// the record is flagged "failed" for the stop check.
BuyProtection _protect_filled_buy_v1_4(broker::IBKRBroker& broker, const std::string& symbol,
                                       const V13ManagedPosition& planned, std::int64_t filled_qty,
                                       std::int64_t intended_qty, const V13Config& config, const Settings* settings,
                                       const Status& say, Clock& clock);

struct SellFollowUp {
  std::optional<V13ManagedPosition> position;  // none: the position is gone
  std::optional<long long> new_stop_id;
};
// After a SELL filled: cancels the old stop with confirmation and, for a remainder, places
// a resized stop at the structural stop. `suspect_ids`: the caller's own sell orders whose
// cancel was not confirmed.
SellFollowUp _handle_filled_sell_v1_4(broker::IBKRBroker& broker, const std::string& symbol,
                                      const V13ManagedPosition& prior, const Decimal& starting_qty,
                                      const PositionReport& report, const V13Config& config,
                                      const Settings* settings, const Status& say, Clock& clock,
                                      const std::vector<long long>& suspect_ids = {});

}  // namespace orvik::live
