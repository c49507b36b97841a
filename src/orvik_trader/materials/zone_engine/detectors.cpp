// The four candidate detectors and the measures they share with the lifecycle.
#include <algorithm>
#include <cmath>

#include "orvik_trader/materials/zone_engine/engine.h"

namespace orvik::materials {

double _clamp(double value, double low, double high) {
  if (!std::isfinite(value)) return low;
  return std::min(std::max(value, low), high);
}

double DynamicZoneEngine::_zone_width(double price, double atr) const {
  return std::max(price * config_.min_zone_width_pct, atr * config_.zone_width_atr);
}

double DynamicZoneEngine::_volume_score(const ZoneFeatures& f, std::size_t b) const {
  return _clamp((f.volume_ratio[b] - 0.55) / 1.65);
}

bool DynamicZoneEngine::_near_range_extreme(const ZoneFeatures& f, std::size_t b,
                                            std::string_view side) const {
  const double ph = f.rolling_high_prev[b];
  const double pl = f.rolling_low_prev[b];
  if (is_missing(ph) || is_missing(pl) || !(ph > pl)) return false;
  if (f.rotation_score[b] < 0.5) return false;
  const double p = (f.close[b] - pl) / (ph - pl);
  return side == "high" ? p >= 0.7 : p <= 0.3;
}

std::vector<ZoneCandidate> DynamicZoneEngine::_detect_candidates(const ZoneFeatures& f,
                                                                 std::size_t t) const {
  const double atr = f.atr[t];
  if (is_missing(atr) || !(atr > 0.0)) return {};
  std::vector<ZoneCandidate> out;
  using Detector =
      std::vector<ZoneCandidate> (DynamicZoneEngine::*)(const ZoneFeatures&, std::size_t) const;
  for (Detector detect : {&DynamicZoneEngine::_detect_confirmed_pivots,
                          &DynamicZoneEngine::_detect_liquidity_sweeps,
                          &DynamicZoneEngine::_detect_range_rejections,
                          &DynamicZoneEngine::_detect_breakouts}) {
    std::vector<ZoneCandidate> found = (this->*detect)(f, t);
    out.insert(out.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  }
  return out;
}

std::vector<ZoneCandidate> DynamicZoneEngine::_detect_confirmed_pivots(const ZoneFeatures& f,
                                                                       std::size_t t) const {
  const auto L = static_cast<std::size_t>(std::max(0, config_.pivot_lookback));
  if (t < 2 * L) return {};
  const std::size_t p = t - L;
  double window_high = nan();
  double window_low = nan();
  for (std::size_t j = t - 2 * L; j <= t; ++j) {
    if (!is_missing(f.high[j]) && (is_missing(window_high) || f.high[j] > window_high))
      window_high = f.high[j];
    if (!is_missing(f.low[j]) && (is_missing(window_low) || f.low[j] < window_low))
      window_low = f.low[j];
  }
  const double atr = f.atr[t];
  const std::string day = date_text(f.index[p]);
  std::vector<ZoneCandidate> out;
  if (f.high[p] >= window_high && f.upper_wick_pct[p] >= 0.18) {
    const bool ranged = _near_range_extreme(f, p, "high");
    const double w = _zone_width(f.high[p], atr);
    out.push_back({.zone_type = ranged ? "range_high" : "resistance",
                   .role = "resistance",
                   .low = f.high[p] - 0.55 * w,
                   .high = f.high[p] + 0.45 * w,
                   .created_at = f.index[t],
                   .anchor_at = f.index[p],
                   .wick_rejection_score = f.upper_wick_pct[p],
                   .volume_score = _volume_score(f, p),
                   .initial_strength = ranged ? 0.42 : 0.36,
                   .origin_reason = "Confirmed pivot high from " + day,
                   .break_direction = std::nullopt});
  }
  if (f.low[p] <= window_low && f.lower_wick_pct[p] >= 0.18) {
    const bool ranged = _near_range_extreme(f, p, "low");
    const double w = _zone_width(f.low[p], atr);
    out.push_back({.zone_type = ranged ? "range_low" : "support",
                   .role = "support",
                   .low = f.low[p] - 0.45 * w,
                   .high = f.low[p] + 0.55 * w,
                   .created_at = f.index[t],
                   .anchor_at = f.index[p],
                   .wick_rejection_score = f.lower_wick_pct[p],
                   .volume_score = _volume_score(f, p),
                   .initial_strength = ranged ? 0.42 : 0.36,
                   .origin_reason = "Confirmed pivot low from " + day,
                   .break_direction = std::nullopt});
  }
  return out;
}

namespace {
// A detecting-bar candidate: created and anchored on bar t.
ZoneCandidate at_bar(const ZoneFeatures& f, std::size_t t, std::string type, std::string role,
                     double low, double high, double wick, double volume, double strength,
                     std::string reason, std::optional<std::string> direction = std::nullopt) {
  return {.zone_type = std::move(type),
          .role = std::move(role),
          .low = low,
          .high = high,
          .created_at = f.index[t],
          .anchor_at = f.index[t],
          .wick_rejection_score = wick,
          .volume_score = volume,
          .initial_strength = strength,
          .origin_reason = std::move(reason),
          .break_direction = std::move(direction)};
}
}  // namespace

std::vector<ZoneCandidate> DynamicZoneEngine::_detect_liquidity_sweeps(const ZoneFeatures& f,
                                                                       std::size_t t) const {
  const double ph = f.rolling_high_prev[t];
  const double pl = f.rolling_low_prev[t];
  if (is_missing(ph) || is_missing(pl)) return {};
  const double atr = f.atr[t];
  const double s = config_.sweep_atr_buffer * atr;
  const double vol = _volume_score(f, t);
  std::vector<ZoneCandidate> out;
  if (f.high[t] > ph + s && f.close[t] < ph && f.upper_wick_pct[t] >= 0.34) {
    const double w = _zone_width(ph, atr);
    out.push_back(at_bar(f, t, "liquidity_sweep_high", "resistance", ph - 0.35 * w,
                         f.high[t] + 0.15 * w, f.upper_wick_pct[t], vol, 0.58,
                         "Failed break above prior range high"));
  }
  if (f.low[t] < pl - s && f.close[t] > pl && f.lower_wick_pct[t] >= 0.34) {
    const double w = _zone_width(pl, atr);
    out.push_back(at_bar(f, t, "liquidity_sweep_low", "support", f.low[t] - 0.15 * w,
                         pl + 0.35 * w, f.lower_wick_pct[t], vol, 0.58,
                         "Failed break below prior range low"));
  }
  return out;
}

std::vector<ZoneCandidate> DynamicZoneEngine::_detect_range_rejections(const ZoneFeatures& f,
                                                                       std::size_t t) const {
  const double ph = f.rolling_high_prev[t];
  const double pl = f.rolling_low_prev[t];
  if (is_missing(ph) || is_missing(pl)) return {};
  if (f.rotation_score[t] < 0.55) return {};
  const double atr = f.atr[t];
  const double vol = _volume_score(f, t);
  std::vector<ZoneCandidate> out;
  if (std::fabs(f.high[t] - ph) <= 0.35 * atr && f.upper_wick_pct[t] >= 0.28 &&
      f.close_location[t] <= 0.55) {
    const double w = _zone_width(ph, atr);
    out.push_back(at_bar(f, t, "range_high", "resistance", ph - 0.45 * w, ph + 0.55 * w,
                         f.upper_wick_pct[t], vol, 0.52,
                         "Rotation-market rejection at range high"));
  }
  if (std::fabs(f.low[t] - pl) <= 0.35 * atr && f.lower_wick_pct[t] >= 0.28 &&
      f.close_location[t] >= 0.45) {
    const double w = _zone_width(pl, atr);
    out.push_back(at_bar(f, t, "range_low", "support", pl - 0.55 * w, pl + 0.45 * w,
                         f.lower_wick_pct[t], vol, 0.52, "Rotation-market rejection at range low"));
  }
  return out;
}

std::vector<ZoneCandidate> DynamicZoneEngine::_detect_breakouts(const ZoneFeatures& f,
                                                                std::size_t t) const {
  const double ph = f.rolling_high_prev[t];
  const double pl = f.rolling_low_prev[t];
  if (is_missing(ph) || is_missing(pl)) return {};
  const double atr = f.atr[t];
  const double b = config_.breakout_atr_buffer * atr;
  const double vol = _volume_score(f, t);
  const double loc = f.close_location[t];
  if (f.close[t] > ph + b && loc >= 0.62) {
    const double w = _zone_width(ph, atr);
    return {at_bar(f, t, "breakout_zone", "support", ph - 0.45 * w, ph + 0.55 * w,
                   std::max(0.15, loc - 0.5), vol, 0.34, "Close above prior range high", "up")};
  }
  if (f.close[t] < pl - b && loc <= 0.38) {
    const double w = _zone_width(pl, atr);
    return {at_bar(f, t, "breakout_zone", "resistance", pl - 0.55 * w, pl + 0.45 * w,
                   std::max(0.15, 0.5 - loc), vol, 0.34, "Close below prior range low", "down")};
  }
  return {};
}

}  // namespace orvik::materials
