/*
 * Builds the inputs of the zone tests at two levels. Bar lists pass through bar_frame into a frame
 * that the engine computes features from, while neutral_features and zone fill the engine's own
 * structs directly, so a single rule can be run on chosen numbers. Row i is dated day(i)
 * throughout, which lets tests compare zone dates with bar positions.
 */
#pragma once
// Small bar fixtures for the zone engine tests.
#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <vector>

#include "orvik_trader/materials/series.h"
#include "orvik_trader/materials/zone_engine/types.h"

namespace orvik::materials::testing {

struct Bar {
  // Tests fill bars by position, so reordering these fields would silently change the fixtures.
  double open, high, low, close, volume;
};

// Counts from zero without skipping weekends: day(9) is 2024-01-10.
inline DateTime day(int n) { return make_date(2024, 1, 1) + std::chrono::days(n); }

// One bar per calendar day from 2024-01-01.
inline Frame bar_frame(const std::vector<Bar>& bars) {
  Frame f;
  Column o, h, l, c, v;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    f.index.push_back(day(static_cast<int>(i)));
    o.push_back(bars[i].open);
    h.push_back(bars[i].high);
    l.push_back(bars[i].low);
    c.push_back(bars[i].close);
    v.push_back(bars[i].volume);
  }
  f.set("Open", o);
  f.set("High", h);
  f.set("Low", l);
  f.set("Close", c);
  f.set("Volume", v);
  return f;
}

// n quiet bars around 100 (range 99.5..100.5, closing mid-range), volume 1000.
inline std::vector<Bar> quiet_bars(std::size_t n) {
  return std::vector<Bar>(n, Bar{100.0, 100.5, 99.5, 100.0, 1000.0});
}

// Hand-set features for lifecycle rules: n daily bars, ATR 1, neutral wicks and volume,
// rotation 0.5; tests overwrite the cells a rule reads.
inline ZoneFeatures neutral_features(std::size_t n) {
  ZoneFeatures f;
  for (std::size_t i = 0; i < n; ++i) f.index.push_back(day(static_cast<int>(i)));
  f.open = f.close = Column(n, 100.0);
  f.high = Column(n, 100.5);
  f.low = Column(n, 99.5);
  f.volume = Column(n, 1000.0);
  f.atr = Column(n, 1.0);
  f.volume_avg = Column(n, 1000.0);
  f.volume_ratio = Column(n, 1.0);
  f.upper_wick_pct = f.lower_wick_pct = Column(n, 0.0);
  f.close_location = Column(n, 0.5);
  // NaN means no range is known yet, as in the engine's own warm-up bars.
  f.rolling_high_prev = f.rolling_high = Column(n, nan());
  f.rolling_low_prev = f.rolling_low = Column(n, nan());
  f.trend_efficiency = f.rotation_score = Column(n, 0.5);
  f.regime_label = std::vector<std::string>(n, "mixed rotation");
  return f;
}

inline ZoneState zone(std::string id, std::string role, double low, double high,
                      std::string type = "") {
  ZoneState z;
  z.zone_id = std::move(id);
  z.role = role;
  // An empty type falls back to the role, giving a plain support or resistance.
  z.base_type = z.zone_type = type.empty() ? role : type;
  z.low = low;
  z.high = high;
  z.created_at = z.anchor_at = day(0);
  z.last_touch_at = day(0);
  return z;
}

// A deterministic wavy market with wicks and volume swings.
inline std::vector<Bar> wavy_bars(std::size_t n) {
  std::vector<Bar> bars;
  unsigned state = 12345;
  auto noise = [&] {
    state = state * 1103515245u + 12345u;
    // Fifteen bits of the state scale to at least -0.5 and below 0.5.
    return static_cast<double>((state >> 16) & 0x7fff) / 32768.0 - 0.5;
  };
  double prev = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = 100.0 + 6.0 * std::sin(static_cast<double>(i) / 7.0) + 2.0 * noise() +
                     0.02 * static_cast<double>(i);
    const double o = prev + 0.5 * noise();
    // The shifted noise is never negative, so the wicks always enclose the body.
    const double hi = std::max(o, c) + 0.8 * (noise() + 0.5);
    const double lo = std::min(o, c) - 0.8 * (noise() + 0.5);
    // Every 17th bar, starting with the first, has no volume and skips a noise draw; adding or
    // reordering draws changes all later bars.
    bars.push_back({o, hi, lo, c, i % 17 == 0 ? 0.0 : 1e6 * (1.0 + noise())});
    prev = c;
  }
  return bars;
}

}  // namespace orvik::materials::testing
