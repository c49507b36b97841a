#pragma once
// Margin health in US dollars and the de-risk trim planner. The readers give none rather
// than fail on a missing tag, rate or value; the planner picks whole positions to sell,
// worst first, until the projected ExcessLiquidity reaches the target.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/models.h"
#include "orvik_trader/status.h"

namespace orvik::live {

std::optional<Decimal> account_excess_liquidity(const std::vector<AccountValue>& summary);
// MaintMarginReq, else FullMaintMarginReq.
std::optional<Decimal> account_maint_margin(const std::vector<AccountValue>& summary);
std::optional<Decimal> account_equity_with_loan(const std::vector<AccountValue>& summary);
// A base-currency amount in US dollars (base = the NetLiquidation rows' currency).
std::optional<Decimal> _base_to_usd(const std::vector<AccountValue>& summary, const std::optional<Decimal>& base_value);

struct DerivedExcessLiquidity {
  std::optional<Decimal> value;  // cents
  std::string source;            // empty without a value
  bool operator==(const DerivedExcessLiquidity&) const = default;
};
// For an account summary without the ExcessLiquidity tag: the full tag, equity with loan
// minus maintenance margin, else a one-share what-if at the reference symbol's last price.
// Never throws.
DerivedExcessLiquidity derive_excess_liquidity(const std::vector<AccountValue>& summary, broker::IBKRBroker* broker,
                                               const std::optional<Decimal>& net_liquidation, bool use_ibkr,
                                               const Status& say, const std::string& reference_symbol = "SPY") noexcept;

// A stop order id with a stop confirmed at the broker: a confirmed order state, or an
// existing broker stop the book adopted ("linked").
bool _has_confirmed_stop(const V13ManagedPosition& position);

Decimal trim_priority_score(bool has_confirmed_stop, const Decimal& price, const Decimal& structural_stop,
                            const Decimal& zone_low, const Decimal& maint_margin_pct, const Decimal& notional_pct,
                            const Decimal& unrealized_loss_pct, bool below_20d_ma, bool rs_negative);

std::optional<Decimal> _sma_close(const DailyPriceTable* history, std::size_t window);
std::optional<Decimal> _trailing_return(const DailyPriceTable* history, std::size_t window);

struct TrimCandidate {
  Decimal score;
  Decimal value;  // price x quantity
};
TrimCandidate compute_trim_candidate(const V13ManagedPosition& position, const DailyCandle& candle,
                                     const DailyPriceTable* history, const DailyPriceTable* spy_history,
                                     const Decimal& net_liquidation, const Decimal& maint_rate);

struct RankedTrim {
  std::string symbol;
  Decimal score;
  Decimal value;
};
struct TrimPlan {
  std::vector<std::string> symbols;
  Decimal projected_el;
  bool operator==(const TrimPlan&) const = default;
};
TrimPlan select_trim_to_target_el(const std::vector<RankedTrim>& ranked, const Decimal& current_el,
                                  const Decimal& target_el, const Decimal& maint_rate);

using CandleFor = std::function<std::optional<DailyCandle>(const std::string& symbol)>;
using HistoryFor = std::function<std::optional<DailyPriceTable>(const std::string& symbol)>;
// Positions without a candle (or without a usable price) are never chosen. A failing
// `history_for` reaches the caller.
TrimPlan plan_el_derisk_trim(const ManagedBook& open_positions, const CandleFor& candle_for,
                             const HistoryFor& history_for, const DailyPriceTable* spy_history,
                             const Decimal& net_liquidation, const Decimal& current_el, const Decimal& target_el,
                             const Decimal& maint_rate, const std::set<std::string>& exclude = {});

}  // namespace orvik::live
