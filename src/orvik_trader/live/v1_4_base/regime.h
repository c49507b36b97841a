#pragma once
// The broad-market regime from the daily histories of SPY and QQQ: trend, volatility and
// risk labels, and from them whether entries are allowed. Double precision throughout; a
// pure function of its inputs.
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/records.h"
#include "orvik_trader/materials/series.h"

namespace orvik::live {

// The table sorted by date with its prices (open, high, low, close, volume) and features:
// ret_1d, ret_20d, ema20, ema50, ema20_slope_5d, true_range, atr14, atr_pct,
// realized_vol_10d, atr_pct_rank_60d, realized_vol_rank_60d, path_length_10d,
// net_move_10d, efficiency_10d, trend_score.
materials::Frame add_symbol_features(const DailyPriceTable& table);

// Per row: missing when the row's value is missing or the last `window` rows hold fewer
// than `min_periods` values; else the share of those values at or below the row's own.
materials::Column rolling_percentile(const materials::Column& values, std::size_t window = 60,
                                     std::size_t min_periods = 20);

using LabelWeights = std::vector<std::pair<std::string, double>>;
// Negative weights count as 0; each divided by the total, or all equal when the total is 0.
LabelWeights normalize_probability(const LabelWeights& weights);

// The label step: from the combined trend score T, efficiency E, volatility rank V and the
// QQQ-minus-SPY 20-day return R to the three labels and their shares.
struct RegimeLabels {
  std::string trend;
  std::string volatility;
  std::string risk;
  LabelWeights trend_shares;       // uptrend, downtrend, range
  LabelWeights volatility_shares;  // compressed, normal, expanded
  LabelWeights risk_shares;        // risk_on, risk_off, mixed
};
RegimeLabels regime_labels(double trend_score, double efficiency, double volatility_rank, double relative_20d);

// The snapshot of the latest session with data on or before the date. Neither table
// having such a row throws Error "LookupError"
// "No market regime source data is available on or before <date>."
MarketRegimeSnapshot build_market_regime(const DailyPriceTable& spy, const DailyPriceTable& qqq,
                                         date::year_month_day session_date);

// The snapshot's fields as the maintenance reports store them.
json regime_json(const MarketRegimeSnapshot& r);

}  // namespace orvik::live
