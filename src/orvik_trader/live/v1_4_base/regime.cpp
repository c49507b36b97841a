/*
 * Condenses the SPY and QQQ daily histories into one market regime that says whether new entries
 * are allowed. Each table becomes a frame of indicator columns, and the newest values on or before
 * the session are averaged across both symbols into trend, efficiency and volatility scores. Those
 * scores and the relative 20-row return become weighted shares per label, and the largest share
 * names the label. Indicators that cannot be computed stay missing until an average skips them or
 * a neutral default replaces them.
 */
#include "orvik_trader/live/v1_4_base/regime.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "orvik_trader/clock.h"
#include "orvik_trader/error.h"

namespace orvik::live {

using materials::Column;
using materials::Frame;
using materials::is_missing;
using materials::nan;

namespace {

// Squeezes a column into -1 to 1, so an extreme move cannot dominate a weighted sum. A value equal
// to the scale gives about 0.76.
Column scaled_tanh(const Column& a, double scale) {
  Column out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = is_missing(a[i]) ? nan() : std::tanh(a[i] / scale);
  return out;
}

Column plus(const Column& a, double k) {
  Column out(a);
  for (double& v : out) v += k;
  return out;
}

}  // namespace

Frame add_symbol_features(const DailyPriceTable& table) {
  std::vector<materials::PriceBar> rows = table.rows;
  // The shifts and rolling windows below count rows, not days, and value_at stops at the first
  // later date, so both need ascending dates.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const materials::PriceBar& a, const materials::PriceBar& b) { return a.date < b.date; });
  Frame f;
  const std::size_t n = rows.size();
  Column open(n), high(n), low(n), close(n), volume(n);
  for (std::size_t i = 0; i < n; ++i) {
    f.index.push_back(rows[i].date);
    open[i] = rows[i].open;
    high[i] = rows[i].high;
    low[i] = rows[i].low;
    close[i] = rows[i].close;
    volume[i] = rows[i].volume;
  }
  using namespace materials;
  const Column prev_close = shift(close, 1);
  const Column ret_1d = plus(div(close, prev_close), -1.0);
  const Column ret_20d = plus(div(close, shift(close, 20)), -1.0);
  const Column ema20 = ewm_mean(close, {.alpha = 2.0 / 21.0, .adjust = false, .min_periods = 5});
  const Column ema50 = ewm_mean(close, {.alpha = 2.0 / 51.0, .adjust = false, .min_periods = 10});
  const Column slope = plus(div(ema20, shift(ema20, 5)), -1.0);

  Column true_range(n);
  for (std::size_t i = 0; i < n; ++i) {
    double best = nan();
    // The two terms with the previous close count overnight gaps: high 10, low 9 and previous
    // close 8 give 2, not 1. Without a previous close, high minus low remains.
    for (double v : {high[i] - low[i], std::fabs(high[i] - prev_close[i]), std::fabs(low[i] - prev_close[i])}) {
      if (!is_missing(v) && (is_missing(best) || v > best)) best = v;
    }
    true_range[i] = best;
  }
  const Column atr14 = rolling_mean(true_range, 14, 5);
  const Column atr_pct = div(atr14, mask_equal(close, 0.0));
  Column vol = rolling_std(ret_1d, 10, 5, 1);
  for (double& v : vol) v *= std::sqrt(252.0);
  const Column path_length = rolling_sum(abs(diff(close, 1)), 10, 5);
  const Column net_move = abs(diff(close, 10));
  // Net move over distance travelled: ten rises of 1 give 10/10 = 1, while a close back where it
  // was ten rows ago gives 0.
  const Column efficiency = clip(div(net_move, mask_equal(path_length, 0.0)), 0.0, 1.0);

  const Column c_price = scaled_tanh(plus(div(close, ema20), -1.0), 0.025);
  const Column c_slope = scaled_tanh(slope, 0.0125);
  const Column c_ret = scaled_tanh(ret_20d, 0.08);
  Column c_align(n);
  for (std::size_t i = 0; i < n; ++i) {
    c_align[i] = is_missing(ema50[i]) || is_missing(ema20[i]) ? nan() : (ema20[i] >= ema50[i] ? 1.0 : -1.0);
  }
  Column trend(n);
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0, weights = 0.0;
    const std::pair<double, double> parts[] = {{c_price[i], 0.3}, {c_slope[i], 0.3}, {c_ret[i], 0.25}, {c_align[i], 0.15}};
    for (const auto& [value, weight] : parts) {
      // Missing parts give up their weight instead of counting as 0. With price 0.4, slope 0.2,
      // alignment 1 and no 20-row return yet, the score is 0.33 / 0.75 = 0.44.
      if (is_missing(value)) continue;
      sum += weight * value;
      weights += weight;
    }
    trend[i] = weights > 0.0 ? sum / weights : nan();
  }

  f.set("open", open);
  f.set("high", high);
  f.set("low", low);
  f.set("close", close);
  f.set("volume", volume);
  f.set("ret_1d", ret_1d);
  f.set("ret_20d", ret_20d);
  f.set("ema20", ema20);
  f.set("ema50", ema50);
  f.set("ema20_slope_5d", slope);
  f.set("true_range", true_range);
  f.set("atr14", atr14);
  f.set("atr_pct", atr_pct);
  f.set("realized_vol_10d", vol);
  f.set("atr_pct_rank_60d", rolling_percentile(atr_pct));
  f.set("realized_vol_rank_60d", rolling_percentile(vol));
  f.set("path_length_10d", path_length);
  f.set("net_move_10d", net_move);
  f.set("efficiency_10d", efficiency);
  f.set("trend_score", clip(trend, -1.0, 1.0));
  return f;
}

// The share of present values in the window at or below the current one, itself included, so a
// result is above 0. For 1, 3, 2 the last row gets 2/3.
Column rolling_percentile(const Column& values, std::size_t window, std::size_t min_periods) {
  Column out(values.size(), nan());
  for (std::size_t t = 0; t < values.size(); ++t) {
    if (is_missing(values[t])) continue;
    // Compared before subtracting because the indexes are unsigned and would wrap in the first
    // rows. With window 3, row 4 starts at row 2.
    const std::size_t start = t + 1 >= window ? t + 1 - window : 0;
    std::size_t present = 0, at_or_below = 0;
    for (std::size_t i = start; i <= t; ++i) {
      if (is_missing(values[i])) continue;
      ++present;
      if (values[i] <= values[t]) ++at_or_below;
    }
    if (present >= min_periods && present > 0) {
      out[t] = static_cast<double>(at_or_below) / static_cast<double>(present);
    }
  }
  return out;
}

// Negative weights count as 0 and the rest are divided by their total, so 3 and 1 become 0.75 and
// 0.25. With nothing positive, the labels share equally.
LabelWeights normalize_probability(const LabelWeights& weights) {
  LabelWeights out = weights;
  double total = 0.0;
  for (auto& [label, v] : out) {
    v = std::max(v, 0.0);
    total += v;
  }
  for (auto& [label, v] : out) v = total > 0.0 ? v / total : 1.0 / static_cast<double>(out.size());
  return out;
}

namespace {

// The label with the largest share; the first in order on a tie.
std::string top_label(const LabelWeights& shares) {
  // The list must hold at least one label, since the first is read before the loop.
  const auto* best = &shares.front();
  for (const auto& s : shares) {
    if (s.second > best->second) best = &s;
  }
  return best->first;
}

double share(const LabelWeights& shares, std::string_view label) {
  for (const auto& [l, v] : shares) {
    if (l == label) return v;
  }
  return 0.0;
}

}  // namespace

RegimeLabels regime_labels(double T, double E, double V, double R) {
  RegimeLabels out;
  const double strength = std::min(std::fabs(T) / 0.65, 1.0);
  // A weak trend and a choppy path both speak for a range. At E = 0.5 the range label gives way
  // once the size of T passes 0.325; from 0.65 on it cannot win.
  const double range_evidence = std::clamp((1.0 - strength) * 0.8 + (1.0 - E) * 0.2, 0.0, 1.0);
  out.trend_shares = normalize_probability({{"uptrend", (T > 0 ? strength : 0.0) + 0.05},
                                            {"downtrend", (T < 0 ? strength : 0.0) + 0.05},
                                            {"range", range_evidence + 0.05}});
  out.trend = top_label(out.trend_shares);

  // The normal weight peaks at V = 0.5 and reaches 0 at 0.25 and 0.75. The label therefore turns
  // to expanded above about 0.667 and to compressed below about 0.333. The added 0.05 keeps a
  // small expanded share even in quiet markets, and that share feeds the risk weights below.
  out.volatility_shares = normalize_probability({{"compressed", std::max((0.5 - V) / 0.5, 0.0) + 0.05},
                                                 {"normal", std::max(1.0 - std::fabs(V - 0.5) / 0.25, 0.0) + 0.05},
                                                 {"expanded", std::max((V - 0.5) / 0.5, 0.0) + 0.05}});
  out.volatility = top_label(out.volatility_shares);

  const double S = std::tanh(R / 0.04);
  const double risk_strength = std::min(std::fabs(T) / 0.7, 1.0);
  const double expanded = share(out.volatility_shares, "expanded");
  // Divided and then multiplied by 0.7, as the model was tuned, rounding included.
  const double risk_on = std::max(T, 0.0) / 0.7 * 0.7 + std::max(S, 0.0) * 0.2 + (1.0 - expanded) * 0.1;
  const double risk_off = std::max(-T, 0.0) / 0.7 * 0.7 + expanded * 0.2 + std::max(-S, 0.0) * 0.1;
  // Highest when neither trend nor relative return leans either way. T = 0.4, E = 0.5, V = 0.5 and
  // R = 0 give mixed 0.571 against risk_on 0.496, so the risk label stays mixed although the trend
  // label is uptrend.
  const double mixed = (1.0 - risk_strength) * 0.75 + 0.25 * (1.0 - std::fabs(S));
  out.risk_shares = normalize_probability({{"risk_on", risk_on + 0.05}, {"risk_off", risk_off + 0.05}, {"mixed", mixed + 0.05}});
  out.risk = top_label(out.risk_shares);
  return out;
}

namespace {

// The latest present value of a column at a date on or before `day` (the joined table's
// forward fill).
double value_at(const Frame& f, std::string_view column, materials::DateTime day) {
  const Column* c = f.find(column);
  double v = nan();
  // A missing value leaves the previous one standing, so an older reading is used rather than
  // none.
  for (std::size_t i = 0; i < f.rows() && f.index[i] <= day; ++i) {
    if (!is_missing((*c)[i])) v = (*c)[i];
  }
  return v;
}

double mean_of_present(std::initializer_list<double> values, double fallback) {
  double sum = 0.0;
  int n = 0;
  for (double v : values) {
    if (is_missing(v)) continue;
    sum += v;
    ++n;
  }
  return n == 0 ? fallback : sum / n;
}

}  // namespace

MarketRegimeSnapshot build_market_regime(const DailyPriceTable& spy, const DailyPriceTable& qqq,
                                         date::year_month_day session_date) {
  const Frame s = add_symbol_features(spy);
  const Frame q = add_symbol_features(qqq);
  const materials::DateTime requested{date::sys_days{session_date}};
  std::optional<materials::DateTime> row;
  for (const Frame* f : {&s, &q}) {
    for (materials::DateTime d : f->index) {
      // The newest date of either table wins. If SPY ends a day before QQQ, the QQQ date is used
      // and SPY contributes its last earlier values.
      if (d <= requested && (!row || d > *row)) row = d;
    }
  }
  if (!row) {
    throw Error(fmt::format("No market regime source data is available on or before {}.", iso_date(session_date)),
                "LookupError");
  }
  // The fallbacks are neutral: when no score can be computed and R is 0, the labels come out as
  // range, normal and mixed, which allows entries.
  const double T = mean_of_present({value_at(s, "trend_score", *row), value_at(q, "trend_score", *row)}, 0.0);
  const double E = mean_of_present({value_at(s, "efficiency_10d", *row), value_at(q, "efficiency_10d", *row)}, 0.5);
  const double V = mean_of_present({value_at(s, "atr_pct_rank_60d", *row), value_at(s, "realized_vol_rank_60d", *row),
                                    value_at(q, "atr_pct_rank_60d", *row), value_at(q, "realized_vol_rank_60d", *row)},
                                   0.5);
  const double q20 = value_at(q, "ret_20d", *row);
  const double s20 = value_at(s, "ret_20d", *row);
  // A missing return counts as 0, so R is then the other symbol's return alone, negated for SPY.
  const double R = (is_missing(q20) ? 0.0 : q20) - (is_missing(s20) ? 0.0 : s20);
  const RegimeLabels labels = regime_labels(T, E, V, R);

  MarketRegimeSnapshot snap;
  // This is the date of the data used, which can be earlier than the session asked for.
  snap.session_date = date::year_month_day{std::chrono::floor<date::days>(*row)};
  snap.risk_label = labels.risk;
  snap.market_trend_label = labels.trend;
  snap.volatility_label = labels.volatility;
  snap.composite_regime_label = labels.trend + "_" + labels.volatility + "_" + labels.risk;
  snap.market_trend_score = T;
  snap.qqq_spy_relative_20d = R;
  snap.data_quality_flag = "ok";
  // The exact opposite of MarketRegimeSnapshot::requires_exit for these labels; change both
  // together, or entries could be allowed while held positions must be sold.
  snap.allowed_for_entries = labels.risk != "risk_off" && labels.trend != "downtrend";
  return snap;
}

json regime_json(const MarketRegimeSnapshot& r) {
  json j = json::object();
  j["session_date"] = iso_date(r.session_date);
  j["risk_label"] = r.risk_label;
  j["market_trend_label"] = r.market_trend_label;
  j["volatility_label"] = r.volatility_label;
  j["composite_regime_label"] = r.composite_regime_label;
  j["market_trend_score"] = r.market_trend_score;
  j["qqq_spy_relative_20d"] = r.qqq_spy_relative_20d;
  j["data_quality_flag"] = r.data_quality_flag;
  j["allowed_for_entries"] = r.allowed_for_entries;
  return j;
}

}  // namespace orvik::live
