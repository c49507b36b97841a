// Per-bar feature columns, computed once per symbol as whole-column operations.
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "orvik_trader/error.h"
#include "orvik_trader/materials/zone_engine/engine.h"

namespace orvik::materials {

namespace {

constexpr std::array<std::string_view, 5> kBarColumns{"Open", "High", "Low", "Close", "Volume"};
// Fewest earlier bars for a prior range, and fewest true ranges for an ATR.
constexpr std::size_t kRangeMinBars = 10;
constexpr std::size_t kAtrMinRanges = 3;

// The larger of two values, ignoring a missing one (missing when both are).
double max_present(double a, double b) {
  if (is_missing(a)) return b;
  if (is_missing(b)) return a;
  return b > a ? b : a;
}
double min_present(double a, double b) {
  if (is_missing(a)) return b;
  if (is_missing(b)) return a;
  return b < a ? b : a;
}

Column true_range(const Column& high, const Column& low, const Column& close) {
  const Column prev_close = shift(close, 1);
  Column tr(high.size());
  for (std::size_t t = 0; t < high.size(); ++t) {
    const double hl = high[t] - low[t];
    const double hc = std::fabs(high[t] - prev_close[t]);
    const double lc = std::fabs(low[t] - prev_close[t]);
    tr[t] = max_present(max_present(hl, hc), lc);
  }
  return tr;
}

std::string missing_columns_text(const std::vector<std::string_view>& missing) {
  std::string text = "OHLCV frame is missing columns: [";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += ", ";
    text += "'";
    text += missing[i];
    text += "'";
  }
  return text + "]";
}

}  // namespace

ZoneFeatures DynamicZoneEngine::add_features(const Frame& bars) const {
  std::vector<std::string_view> missing;
  for (std::string_view name : kBarColumns)
    if (bars.find(name) == nullptr) missing.push_back(name);
  if (!missing.empty()) throw ValueError(missing_columns_text(missing));

  const Frame sorted = sort_by_index(bars);
  ZoneFeatures f;
  f.index = sorted.index;
  for (std::size_t i = 0; i < sorted.names.size(); ++i) {
    const std::string& name = sorted.names[i];
    if (name == "Open") f.open = sorted.columns[i];
    else if (name == "High") f.high = sorted.columns[i];
    else if (name == "Low") f.low = sorted.columns[i];
    else if (name == "Close") f.close = sorted.columns[i];
    else if (name == "Volume") f.volume = sorted.columns[i];
    else f.carried.set(name, sorted.columns[i]);
  }
  f.carried.index = f.index;
  const std::size_t n = f.size();
  const auto N = static_cast<std::size_t>(std::max(1, config_.range_window));

  f.atr = ewm_mean(true_range(f.high, f.low, f.close),
                   {.alpha = 1.0 / config_.atr_window, .adjust = false,
                    .min_periods = kAtrMinRanges});

  // A volume of 0 is a day without a print, not a real observation.
  f.volume_avg = ewm_mean(mask_equal(f.volume, 0.0),
                          {.alpha = 2.0 / (config_.volume_window + 1.0), .adjust = false});
  f.volume_ratio = clip(fillna(finite_or_missing(div(f.volume, f.volume_avg)), 1.0), 0.2, 3.0);

  const Column range = mask_equal(sub(f.high, f.low), 0.0);
  f.upper_wick_pct.resize(n);
  f.lower_wick_pct.resize(n);
  Column close_loc(n);
  for (std::size_t t = 0; t < n; ++t) {
    const double body_top = max_present(f.open[t], f.close[t]);
    const double body_bottom = min_present(f.open[t], f.close[t]);
    f.upper_wick_pct[t] = (f.high[t] - body_top) / range[t];
    f.lower_wick_pct[t] = (body_bottom - f.low[t]) / range[t];
    close_loc[t] = (f.close[t] - f.low[t]) / range[t];
  }
  f.upper_wick_pct = fillna(f.upper_wick_pct, 0.0);
  f.lower_wick_pct = fillna(f.lower_wick_pct, 0.0);
  f.close_location = clip(fillna(close_loc, 0.5), 0.0, 1.0);

  const std::size_t min_bars = std::min(kRangeMinBars, N);
  f.rolling_high_prev = rolling_max(shift(f.high, 1), N, min_bars);
  f.rolling_low_prev = rolling_min(shift(f.low, 1), N, min_bars);
  f.rolling_high = rolling_max(f.high, N, min_bars);
  f.rolling_low = rolling_min(f.low, N, min_bars);

  const Column move = abs(diff(f.close, static_cast<long>(N)));
  const Column span = mask_equal(sub(f.rolling_high, f.rolling_low), 0.0);
  f.trend_efficiency = clip(fillna(div(move, span), 0.5), 0.0, 1.0);
  Column rotation(n);
  for (std::size_t t = 0; t < n; ++t) rotation[t] = 1.0 - f.trend_efficiency[t];
  f.rotation_score = clip(rotation, 0.0, 1.0);

  f.regime_label.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    const double r = f.rotation_score[t];
    f.regime_label[t] = r >= 0.66 ? "rotation/range" : r >= 0.5 ? "mixed rotation" : "directional";
  }
  return f;
}

}  // namespace orvik::materials
