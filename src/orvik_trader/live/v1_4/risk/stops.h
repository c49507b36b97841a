#pragma once
// The arithmetic under every protective stop and under the open-risk cap: the hard stop
// below a support zone, the profit-protection ratchet's pieces, and the dollars at risk
// of a position and of the book. Pure functions: no files, no broker.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4_base/price_files.h"

namespace orvik::live {

// Mean true range of the last `periods` sessions on or before `as_of`; 0 when it cannot
// be measured.
Decimal true_range_atr(const DailyPriceTable& history, const Date& as_of, int periods = 14);

// The hard stop below a zone: zone low minus the larger of the percent and ATR buffers,
// in cents (ties up).
Decimal structural_stop_price(const DailyCandle& candle, const Decimal& zone_low,
                              const DailyPriceTable& history, const V13Config& config);

// The lowest low of the last n sessions on or before `as_of`; none without rows.
std::optional<Decimal> trailing_low(const DailyPriceTable& history, const Date& as_of, int n);

struct CalmLimits {
  double spy_vol = ADAPTIVE_CALM_SPY_VOL;
  double qqq_vol = ADAPTIVE_CALM_QQQ_VOL;
  double spy_dd = ADAPTIVE_CALM_SPY_DD;
  double qqq_dd = ADAPTIVE_CALM_QQQ_DD;
};

// Both indexes calm and trending (low volatility, shallow fall from the 63-session high,
// above the 50-session mean); none when either history is too short (under 63 closes).
std::optional<bool> market_is_calm_trend(const DailyPriceTable& spy, const DailyPriceTable& qqq,
                                         const Date& as_of, const CalmLimits& limits = {});

struct AdaptiveCpp {
  Decimal drawdown_trigger;
  std::int64_t trail_days = 0;
  std::string market_state;  // "fixed", "calm" or "not_calm"
  bool operator==(const AdaptiveCpp&) const = default;
};
AdaptiveCpp resolve_adaptive_cpp(const DailyPriceTable& spy, const DailyPriceTable& qqq, const Date& as_of,
                                 const V13RiskRules& rules);

struct ProfitStopInput {
  Decimal entry_price;
  Decimal initial_stop;
  Decimal current_stop;
  Decimal close;
  std::int64_t held_days = 0;
  bool strong_regime = false;
  bool equity_drawdown_active = false;
  std::optional<Decimal> trailing_low_value;
  V13RiskRules rules;
  bool conditional = true;
};
// The stop the ratchet may raise to, or none when the stop should stay.
std::optional<Decimal> conditional_profit_stop(const ProfitStopInput& in);

// True when the fall from the peak of the last 20 marks (absent and non-positive ones left
// out after the 20 are taken) and the current equity reaches the trigger.
bool equity_drawdown_active_20d(const std::vector<std::optional<Decimal>>& marks, const Decimal& current,
                                const Decimal& trigger);

struct OpenRiskRow {
  Decimal quantity;
  Decimal basis;
  Decimal stop;
  bool operator==(const OpenRiskRow&) const = default;
};
Decimal position_open_risk(const Decimal& quantity, const Decimal& basis, const Decimal& stop);
Decimal aggregate_open_risk(const std::vector<OpenRiskRow>& rows);

struct CapTest {
  bool breached = false;
  Decimal projected;
};
// A cap at or below 0 is off; equity at or below 0 counts as breached.
CapTest open_risk_cap_breached(const Decimal& book_risk, const Decimal& candidate_risk, const Decimal& equity,
                               const Decimal& cap_fraction);

struct OpenRiskOptions {
  std::map<std::string, json> pending_sell_shares;  // per symbol; unconvertible counts 0
  std::function<std::optional<Decimal>(const std::string&)> price_for;
  std::map<std::string, Decimal> stop_override;
};
struct ManagedOpenRisk {
  std::vector<OpenRiskRow> rows;
  std::vector<std::string> unmeasurable;
};
ManagedOpenRisk managed_open_risk_rows(const std::vector<V13ManagedPosition>& positions,
                                       const OpenRiskOptions& options = {});

}  // namespace orvik::live
