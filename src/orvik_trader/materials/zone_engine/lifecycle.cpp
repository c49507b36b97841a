// The life of a zone within one bar: touches, width drift, breaks, flips and merges.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "orvik_trader/materials/zone_engine/engine.h"

namespace orvik::materials {

double ZoneState::width() const { return std::max(0.01, high - low); }

std::string DynamicZoneEngine::next_zone_id() { return fmt::format("Z{:04d}", next_id_++); }

double DynamicZoneEngine::_touch_rejection_score(const ZoneState& zone, const ZoneFeatures& f,
                                                 std::size_t t) const {
  if (zone.role == "support")
    return _clamp(0.65 * f.lower_wick_pct[t] + 0.35 * f.close_location[t]);
  return _clamp(0.65 * f.upper_wick_pct[t] + 0.35 * (1.0 - f.close_location[t]));
}

void DynamicZoneEngine::_register_touch(ZoneState& zone, const ZoneFeatures& f,
                                        std::size_t t) const {
  const DateTime ts = f.index[t];
  if (zone.last_touch_at != ts) zone.touch_count += 1;
  zone.last_touch_at = ts;
  const double r = _touch_rejection_score(zone, f, t);
  zone.wick_rejection_score = std::min(1.0, 0.7 * zone.wick_rejection_score + 0.3 * r);
  zone.volume_score = std::min(1.0, 0.72 * zone.volume_score + 0.28 * _volume_score(f, t));
  if (zone.status == "weak" && r > 0.25) {
    zone.status = "active";
    zone.zone_type = zone.base_type;
  }
}

void DynamicZoneEngine::_adapt_zone_width(ZoneState& zone, const ZoneFeatures& f,
                                          std::size_t t) const {
  const double mid = zone.mid();
  const double w = _zone_width(mid, f.atr[t]);
  double target_low = 0.0;
  double target_high = 0.0;
  if (zone.role == "support") {
    const double p = std::min(f.low[t], mid);
    target_low = p - 0.35 * w;
    target_high = p + 0.65 * w;
  } else {
    const double p = std::max(f.high[t], mid);
    target_low = p - 0.65 * w;
    target_high = p + 0.35 * w;
  }
  zone.low = 0.88 * zone.low + 0.12 * target_low;
  zone.high = 0.88 * zone.high + 0.12 * target_high;
}

void DynamicZoneEngine::_update_existing_zones(std::vector<ZoneState>& zones,
                                               const ZoneFeatures& f, std::size_t t) const {
  const DateTime ts = f.index[t];
  const double b = config_.breakout_atr_buffer * f.atr[t];
  const double close = f.close[t];
  for (ZoneState& zone : zones) {
    const bool touched = f.high[t] >= zone.low && f.low[t] <= zone.high;
    if (touched) {
      _register_touch(zone, f, t);
      _adapt_zone_width(zone, f, t);
    }
    const bool breakable = zone.status == "active" || zone.status == "weak";
    const bool later_than_break = zone.broken_at.has_value() && ts > *zone.broken_at;
    if (zone.role == "support") {
      if (close < zone.low - b && breakable) {
        zone.status = "broken";
        zone.broken_at = ts;
        zone.break_direction = "down";
      } else if (zone.status == "broken" && zone.break_direction == "down" && later_than_break &&
                 touched && close < zone.mid()) {
        zone.status = "flipped";
        zone.zone_type = "flipped_resistance";
        zone.role = "resistance";
        zone.flipped_at = ts;
      }
    } else {
      if (close > zone.high + b && breakable) {
        zone.status = "broken";
        zone.broken_at = ts;
        zone.break_direction = "up";
      } else if (zone.status == "broken" && zone.break_direction == "up" && later_than_break &&
                 touched && close > zone.mid()) {
        zone.status = "flipped";
        zone.zone_type = "flipped_support";
        zone.role = "support";
        zone.flipped_at = ts;
      }
    }
  }
}

long DynamicZoneEngine::_find_merge_match(const std::vector<ZoneState>& zones,
                                          const ZoneCandidate& c, double atr) const {
  const double center = (c.low + c.high) / 2.0;
  long best = -1;
  double best_distance = 0.0;
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const ZoneState& zone = zones[i];
    if (zone.role != c.role || zone.status == "broken") continue;
    const bool overlaps = !(c.high < zone.low) && !(c.low > zone.high);
    const double distance = std::fabs(center - zone.mid());
    const double reach =
        std::max({atr * config_.merge_distance_atr, zone.width(), c.high - c.low});
    if (!overlaps && !(distance <= reach)) continue;
    if (best < 0 || distance < best_distance) {
      best = static_cast<long>(i);
      best_distance = distance;
    }
  }
  return best;
}

void DynamicZoneEngine::_merge_or_create(std::vector<ZoneState>& zones, const ZoneCandidate& c,
                                         double atr) {
  const long match = _find_merge_match(zones, c, atr);
  if (match >= 0) {
    ZoneState& zone = zones[static_cast<std::size_t>(match)];
    zone.low = 0.76 * zone.low + 0.24 * c.low;
    zone.high = 0.76 * zone.high + 0.24 * c.high;
    zone.touch_count += 1;
    zone.last_touch_at = c.created_at;
    zone.wick_rejection_score = std::max(0.86 * zone.wick_rejection_score, c.wick_rejection_score);
    zone.volume_score = std::max(0.9 * zone.volume_score, c.volume_score);
    if (zone_type_specificity(c.zone_type) >= zone_type_specificity(zone.base_type)) {
      zone.base_type = c.zone_type;
      if (zone.status != "flipped") zone.zone_type = c.zone_type;
      zone.origin_reason = c.origin_reason;
    }
    return;
  }
  ZoneState zone;
  zone.zone_id = next_zone_id();
  zone.base_type = c.zone_type;
  zone.zone_type = c.zone_type;
  zone.role = c.role;
  zone.low = c.low;
  zone.high = c.high;
  zone.created_at = c.created_at;
  zone.anchor_at = c.anchor_at;
  zone.origin_reason = c.origin_reason;
  zone.status = "active";
  zone.touch_count = 1;
  zone.wick_rejection_score = c.wick_rejection_score;
  zone.volume_score = c.volume_score;
  zone.age_score = 1.0;
  zone.strength_score = c.initial_strength;
  zone.probability_score = c.initial_strength;
  zone.last_touch_at = c.created_at;
  zone.break_direction = c.break_direction;
  zones.push_back(std::move(zone));
}

}  // namespace orvik::materials
