#pragma once
// The per-symbol verdicts of the decision cycle: the V1.4 entry decision for one watchlist
// name with its gates in a fixed order, the V1.4 exit decision for one managed position,
// and the order in which decisions go to the broker. Pure functions of their inputs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/live/v1_4/risk/entry_sizing.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"

namespace orvik::live {

// The skip reason of a candle whose close is missing or not above 0; such a candle never
// prices an order or sizes a position.
std::string unusable_price_reason(const DailyCandle& candle);
bool has_usable_close(const DailyCandle& candle);

// BUY (approved) or SKIP (not approved, reference price = the close). Gates in order: data
// warning, usable price, already held, risk assessment, market regime, open positions,
// entries so far, zone, size, minimum notional, entry risk rule. The rule's result lands in
// `sizing_trace` (its earlier result dropped first).
SignalDecision build_entry_decision_v1_4(const std::string& symbol, const DailyCandle& candle, const ZoneTable& snapshot,
                                         const MarketRegimeSnapshot& market_regime, const ManagedBook& open_positions,
                                         std::int64_t entries_approved_so_far, const V13Config& config,
                                         const V13RiskAssessment& risk_assessment, const DailyPriceTable& history,
                                         const std::optional<Decimal>& buying_power,
                                         std::optional<std::int64_t> rank = std::nullopt,
                                         std::optional<std::int64_t> watchlist_size = std::nullopt,
                                         double anticipatory_prox = 0.0,
                                         const std::optional<Decimal>& exposure_room_override = std::nullopt,
                                         SizingTrace* sizing_trace = nullptr);

// The version-1 configuration the base exit rule takes.
V1Config v1_config_for_exit(const V13Config& config);

// An approved SELL, or HOLD. In exits-only mode a HOLD carries the mode's reasons; a candle
// without a usable close gives a HOLD with a data warning (the broker stop stays).
SignalDecision build_exit_decision_v1_4(const V13ManagedPosition& position, const DailyCandle& candle,
                                        const MarketRegimeSnapshot& market_regime, const DailyPriceTable& history,
                                        const V13Config& config, const V13RiskAssessment& risk_assessment);

// Every SELL first; otherwise the order is kept.
std::vector<SignalDecision> _ordered_for_submission(const std::vector<SignalDecision>& orders);

}  // namespace orvik::live
