/*
 * Computes stop prices, market calmness, equity drawdown and open risk from daily bars and
 * position records. The structural stop lies below a zone by a buffer drawn from the close and the
 * average true range, and the profit stop can only raise the stop already in force. Index
 * statistics decide between calm and other settings for the drawdown trigger and trail length.
 * Positions are turned into risk rows, which are summed and tested with a candidate against a
 * share of equity. Bar statistics run in double, while prices and risk are handled in Decimal.
 */
#include "orvik_trader/live/v1_4/risk/stops.h"

#include <algorithm>
#include <cmath>

#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/materials/series.h"

namespace orvik::live {

namespace {

materials::DateTime as_datetime(const Date& d) { return materials::DateTime{date::sys_days{d}}; }

// The rows dated on or before the date, sorted by date (stable for equal dates).
std::vector<materials::PriceBar> rows_through(const DailyPriceTable& history, const Date& as_of) {
  std::vector<materials::PriceBar> rows;
  const auto limit = as_datetime(as_of);
  for (const auto& r : history.rows)
    if (r.date <= limit) rows.push_back(r);
  // Callers cut their window from the end, so the newest rows must come last whatever order the
  // table has.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
  return rows;
}

bool finite_positive(const std::optional<Decimal>& d) { return d && d->is_finite() && *d > Decimal(0); }

struct IndexMetrics {
  double volatility;
  double fall;
  bool above_average;
};

// Gives none below 63 closes. The rows are used in table order without sorting, so the history
// must already ascend by date. Exactly 63 closes yield 62 returns, which is why the return window
// is capped by what exists.
std::optional<IndexMetrics> index_metrics(const DailyPriceTable& history, const Date& as_of) {
  const auto limit = as_datetime(as_of);
  std::vector<double> closes;
  for (const auto& r : history.rows)
    if (r.date <= limit) closes.push_back(r.close);
  if (closes.size() < 63) return std::nullopt;
  std::vector<double> returns;
  for (std::size_t i = 1; i < closes.size(); ++i) returns.push_back(closes[i] / closes[i - 1] - 1.0);
  std::vector<double> last_returns(returns.end() - std::min<std::ptrdiff_t>(63, returns.size()), returns.end());
  const double n = static_cast<double>(last_returns.size());
  const double mean = materials::pairwise_sum(last_returns) / n;
  std::vector<double> sq;
  for (double r : last_returns) sq.push_back((r - mean) * (r - mean));
  // Sample deviation, dividing by n - 1, times a fixed factor; the volatility limits it is
  // compared with must be on the same scale.
  const double volatility = std::sqrt(materials::pairwise_sum(sq) / (n - 1.0)) * 15.874507866387544;
  const double high = *std::max_element(closes.end() - 63, closes.end());
  const double last = closes.back();
  // A fraction of the highest of the last 63 closes: a high of 200 and a last close of 190 give
  // 0.05.
  const double fall = high > 0.0 ? (high - last) / high : 0.0;
  std::vector<double> last50(closes.end() - std::min<std::ptrdiff_t>(50, closes.size()), closes.end());
  // The last close is part of its own average and the test is strict, so a flat series does not
  // count as above.
  const bool above = last > materials::pairwise_sum(last50) / static_cast<double>(last50.size());
  return IndexMetrics{volatility, fall, above};
}

}  // namespace

// Averages the true ranges of the last rows. Zero means that no usable range was found, and
// callers must treat it as missing, not as a calm market.
Decimal true_range_atr(const DailyPriceTable& history, const Date& as_of, int periods) {
  if (history.empty() || periods < 1) return Decimal(0);
  auto rows = rows_through(history, as_of);
  // One extra row supplies the close before the first counted day. For 14 periods, 15 rows give 15
  // ranges and the oldest is dropped below; with only 5 rows all five count.
  const std::size_t keep = static_cast<std::size_t>(periods) + 1;
  if (rows.size() > keep) rows.erase(rows.begin(), rows.end() - keep);
  if (rows.size() < 2) return Decimal(0);
  std::vector<double> ranges;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The first row has no earlier close. NaN makes two of its three parts drop out, leaving high
    // minus low.
    const double prev_close = i == 0 ? materials::nan() : rows[i - 1].close;
    const double parts[3] = {rows[i].high - rows[i].low, std::fabs(rows[i].high - prev_close),
                             std::fabs(rows[i].low - prev_close)};
    double best = materials::nan();
    // Takes the largest part that is a number. After a close of 50, a day from 52 to 53 has parts
    // 1, 3 and 2, so its range is 3 and includes the gap.
    for (double p : parts)
      if (!std::isnan(p) && (std::isnan(best) || p > best)) best = p;
    if (!std::isnan(best)) ranges.push_back(best);
  }
  if (ranges.size() > static_cast<std::size_t>(periods)) ranges.erase(ranges.begin(), ranges.end() - periods);
  if (ranges.empty()) return Decimal(0);
  const double mean = materials::mean_present(ranges);
  if (!std::isfinite(mean)) return Decimal(0);
  return decimal_from(mean);
}

// The wider of the two buffers is used. With zone low 95, close 100, a buffer of 0.005 and an ATR
// of 4 at fraction 0.25, they are 0.5 and 1, so the stop is 94.
Decimal structural_stop_price(const DailyCandle& candle, const Decimal& zone_low, const DailyPriceTable& history,
                              const V13Config& config) {
  const V13RiskRules& rules = config.risk_rules;
  Decimal atr = true_range_atr(history, candle.session_date, 14);
  // Without a usable ATR a set share of the close stands in, so the ATR buffer does not shrink to
  // zero for want of history.
  if (!(atr > Decimal(0))) atr = candle.close * rules.default_atr_pct;
  const Decimal pct_buffer = candle.close * rules.stop_buffer_pct;
  const Decimal atr_buffer = atr * rules.stop_buffer_atr_fraction;
  return money(zone_low - std::max(pct_buffer, atr_buffer));
}

// Counts rows, not calendar days, and includes as_of itself. A shorter history gives the low of
// what there is; NaN lows are passed over, and none is returned if nothing remains.
std::optional<Decimal> trailing_low(const DailyPriceTable& history, const Date& as_of, int n) {
  if (history.empty() || n < 1) return std::nullopt;
  auto rows = rows_through(history, as_of);
  if (rows.size() > static_cast<std::size_t>(n)) rows.erase(rows.begin(), rows.end() - n);
  if (rows.empty()) return std::nullopt;
  double low = materials::nan();
  for (const auto& r : rows)
    if (!std::isnan(r.low) && (std::isnan(low) || r.low < low)) low = r.low;
  if (std::isnan(low)) return std::nullopt;
  return decimal_from(low);
}

std::optional<bool> market_is_calm_trend(const DailyPriceTable& spy, const DailyPriceTable& qqq, const Date& as_of,
                                         const CalmLimits& limits) {
  auto s = index_metrics(spy, as_of);
  auto q = index_metrics(qqq, as_of);
  // None means "cannot tell" and is kept apart from false; a single index with too little history
  // is enough to cause it.
  if (!s || !q) return std::nullopt;
  return s->volatility < limits.spy_vol && q->volatility < limits.qqq_vol && s->fall < limits.spy_dd &&
         q->fall < limits.qqq_dd && s->above_average && q->above_average;
}

AdaptiveCpp resolve_adaptive_cpp(const DailyPriceTable& spy, const DailyPriceTable& qqq, const Date& as_of,
                                 const V13RiskRules& rules) {
  if (!rules.adaptive_cpp_dd_enabled) return {rules.cpp_dd_trigger, rules.pp_trail_days, "fixed"};
  // An unknown market is treated as not calm.
  const bool calm = market_is_calm_trend(spy, qqq, as_of).value_or(false);
  AdaptiveCpp out;
  out.drawdown_trigger = calm ? rules.adaptive_cpp_calm : rules.adaptive_cpp_else;
  // The trail length adapts only under its own flag, while the trigger adapts whenever this branch
  // is reached.
  out.trail_days = rules.adaptive_trail_enabled ? (calm ? rules.adaptive_trail_calm : rules.adaptive_trail_else)
                                                : rules.pp_trail_days;
  out.market_state = calm ? "calm" : "not_calm";
  return out;
}

// Returns a price only when the stop should rise. With entry 100, initial stop 95 and close 110,
// the gain is 0.10 and the R multiple is 2; reaching either kind of threshold is enough.
std::optional<Decimal> conditional_profit_stop(const ProfitStopInput& in) {
  const V13RiskRules& r = in.rules;
  if (!(in.entry_price > Decimal(0))) return std::nullopt;
  const Decimal gain = (in.close - in.entry_price) / in.entry_price;
  const Decimal initial_risk = in.entry_price - in.initial_stop;
  // An initial stop at or above entry leaves no risk to divide by; R is then 0, so in practice the
  // gain thresholds decide.
  const Decimal r_multiple = initial_risk > Decimal(0) ? (in.close - in.entry_price) / initial_risk : Decimal(0);
  if (in.conditional) {
    const bool mature = in.held_days >= r.cpp_mature_days && gain >= r.cpp_mature_gain;
    // In conditional mode the stop is left alone while the regime is strong, equity is not in
    // drawdown and the position is not mature. Maturity needs both the days and the gain.
    if (in.strong_regime && !in.equity_drawdown_active && !mature) return std::nullopt;
  }
  // Starting from the current stop and taking maxima means that neither break-even nor the
  // trailing low can pull it down.
  Decimal candidate = in.current_stop;
  if (r_multiple >= r.pp_r_mult || gain >= r.pp_gain_pct) candidate = std::max(candidate, in.entry_price);
  if ((r_multiple >= r.pp_trail_r || gain >= r.pp_trail_gain) && in.trailing_low_value)
    candidate = std::max(candidate, *in.trailing_low_value);
  if (candidate > in.current_stop) return candidate;
  return std::nullopt;
}

bool equity_drawdown_active_20d(const std::vector<std::optional<Decimal>>& marks, const Decimal& current,
                                const Decimal& trigger) {
  // The window is the last 20 marks as recorded; a gap in the history shortens it rather
  // than reaching back past it to an older peak.
  std::vector<Decimal> window;
  const std::size_t first = marks.size() > 20 ? marks.size() - 20 : 0;
  for (std::size_t i = first; i < marks.size(); ++i) {
    const auto& m = marks[i];
    if (m && m->is_finite() && *m > Decimal(0)) window.push_back(*m);
  }
  // The current equity takes part in the peak, so a new high gives a drawdown of 0. A peak of
  // 100,000 and equity of 94,000 give 0.06, which meets a trigger of 0.06.
  Decimal peak = current.is_finite() && current > Decimal(0) ? current : Decimal(0);
  for (const auto& m : window) peak = std::max(peak, m);
  if (!(peak > Decimal(0))) return false;
  return (peak - current) / peak >= trigger;
}

Decimal position_open_risk(const Decimal& quantity, const Decimal& basis, const Decimal& stop) {
  if (!(quantity > Decimal(0))) return Decimal(0);
  // A stop above the basis counts as zero risk, so a locked-in gain does not offset another
  // position. 100 shares at 50 with a stop at 46 risk 400; a stop at 55 gives 0.
  return std::max(Decimal(0), basis - stop) * quantity;
}

Decimal aggregate_open_risk(const std::vector<OpenRiskRow>& rows) {
  Decimal total(0);
  for (const auto& r : rows) total += position_open_risk(r.quantity, r.basis, r.stop);
  return total;
}

CapTest open_risk_cap_breached(const Decimal& book_risk, const Decimal& candidate_risk, const Decimal& equity,
                               const Decimal& cap_fraction) {
  const Decimal projected = book_risk + candidate_risk;
  // The order matters: a cap of zero or less switches the test off even when equity is unusable,
  // while with a cap set, equity of zero or less always counts as a breach.
  if (!(cap_fraction > Decimal(0))) return {false, projected};
  if (!(equity > Decimal(0))) return {true, projected};
  // Exactly at the cap still passes. With equity 100,000 and a cap of 0.01, 900 plus 200 breaches
  // 1,000, but 900 plus 100 does not.
  return {projected > cap_fraction * equity, projected};
}

ManagedOpenRisk managed_open_risk_rows(const std::vector<V13ManagedPosition>& positions,
                                       const OpenRiskOptions& options) {
  ManagedOpenRisk out;
  for (const auto& p : positions) {
    const std::int64_t held = p.quantity;
    std::int64_t pending = 0;
    if (auto it = options.pending_sell_shares.find(p.symbol); it != options.pending_sell_shares.end())
      pending = as_int(it->second).value_or(0);
    const std::int64_t quantity = held - pending;
    if (quantity <= 0) continue;

    // The entry price comes first and the price callback is only a substitute; a callback that
    // throws is handled like one that has no price.
    std::optional<Decimal> basis = decimal_or_none(json(p.entry_price));
    if (!finite_positive(basis)) {
      basis.reset();
      if (options.price_for) {
        try {
          basis = options.price_for(p.symbol);
        } catch (...) {
          basis.reset();
        }
      }
    }
    if (!finite_positive(basis)) {
      // Reported by symbol instead of being counted as zero, so the caller can see that the total
      // leaves this position out.
      out.unmeasurable.push_back(p.symbol);
      continue;
    }
    std::optional<Decimal> stop = decimal_or_none(json(p.structural_stop));
    // A missing, non-finite or negative stop becomes 0, which puts the whole basis at risk: 10
    // shares at 40 count as 400.
    Decimal stop_value = (stop && stop->is_finite() && !(*stop < Decimal(0))) ? *stop : Decimal(0);
    if (auto it = options.stop_override.find(p.symbol); it != options.stop_override.end()) {
      // An override can only raise the stop, so it can lower the measured risk but never increase
      // it.
      if (it->second.is_finite() && it->second > stop_value) stop_value = it->second;
    }
    out.rows.push_back({Decimal(static_cast<long long>(quantity)), *basis, stop_value});
  }
  return out;
}

}  // namespace orvik::live
