#pragma once
// Records the zone engine passes between its steps: the feature columns, candidate zones,
// live zone state and the history rows it returns.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/materials/series.h"

namespace orvik::materials {

// The bars sorted by date-time with the engine's per-bar feature columns beside them. Bar
// positions count rows from 0, including rows whose ATR is missing. An empty
// `rotation_score` or `regime_label` column counts as absent.
struct ZoneFeatures {
  std::vector<DateTime> index;
  Column open, high, low, close, volume;
  Column atr, volume_avg, volume_ratio, upper_wick_pct, lower_wick_pct, close_location,
      rolling_high_prev, rolling_low_prev, rolling_high, rolling_low, trend_efficiency,
      rotation_score;
  std::vector<std::string> regime_label;
  // Input columns other than the five bar columns, sorted along with the bars.
  Frame carried;

  std::size_t size() const { return index.size(); }
};

struct ZoneCandidate {
  std::string zone_type;  // support, resistance, range_high, range_low,
                          // liquidity_sweep_high, liquidity_sweep_low, breakout_zone
  std::string role;       // support or resistance
  double low = 0.0;
  double high = 0.0;
  DateTime created_at{};
  DateTime anchor_at{};
  double wick_rejection_score = 0.0;
  double volume_score = 0.0;
  double initial_strength = 0.0;
  std::string origin_reason;
  std::optional<std::string> break_direction;  // up / down for breakouts
};

struct ZoneState {
  std::string zone_id;
  std::string base_type;
  std::string zone_type;
  std::string role;
  double low = 0.0;
  double high = 0.0;
  DateTime created_at{};
  DateTime anchor_at{};
  std::string origin_reason;
  std::string status = "active";
  int touch_count = 1;
  double wick_rejection_score = 0.0;
  double volume_score = 0.0;
  double age_score = 1.0;
  double strength_score = 0.35;
  double probability_score = 0.35;
  std::optional<DateTime> last_touch_at;
  std::optional<DateTime> broken_at;
  std::optional<DateTime> flipped_at;
  std::optional<DateTime> expired_at;
  std::optional<std::string> break_direction;

  double mid() const { return (low + high) / 2.0; }
  double width() const;  // at least 0.01
};

// One live zone on one analysed bar.
struct ZoneHistoryRow {
  DateTime as_of{};
  std::string zone_id;
  std::string zone_type;
  std::string base_type;
  std::string status;
  std::string role;
  double price_low = 0.0;
  double price_high = 0.0;
  double price_mid = 0.0;
  double strength_score = 0.0;
  double probability_score = 0.0;
  int touch_count = 0;
  double wick_rejection_score = 0.0;
  double volume_score = 0.0;
  double age_score = 0.0;
  DateTime created_at{};
  DateTime anchor_at{};
  std::optional<DateTime> last_touch_at;
  std::optional<DateTime> broken_at;
  std::optional<DateTime> flipped_at;
  std::string color;
  double opacity = 0.0;
  std::string hover_text;
  std::string regime_label;
};

// Column names of the history table, in order; an empty history has the short set.
const std::vector<std::string>& zone_history_columns();
const std::vector<std::string>& empty_zone_history_columns();

// Colour of a shown zone type ("#8a8f98" for any type not listed).
std::string_view zone_color(std::string_view zone_type);
// How specific a detected type is; a merge adopts a candidate's type of at least equal rank.
int zone_type_specificity(std::string_view zone_type);

// x limited to [low, high]; a non-finite x gives low.
double _clamp(double value, double low = 0.0, double high = 1.0);

}  // namespace orvik::materials
