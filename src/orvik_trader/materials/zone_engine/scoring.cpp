// Scores, status from strength, and expiry.
#include <algorithm>
#include <cmath>

#include "orvik_trader/materials/zone_engine/engine.h"

namespace orvik::materials {

namespace {
constexpr double kRecentTouchDays = 18.0;
}

void DynamicZoneEngine::_score_zone(ZoneState& zone, const ZoneFeatures& f, std::size_t t) const {
  const DateTime ts = f.index[t];
  const long long age = std::max(0LL, days_between(zone.created_at, ts));
  zone.age_score = std::exp(-static_cast<double>(age) / config_.decay_half_life_days);
  const double touch = std::min(1.0, zone.touch_count / 5.0);
  double recent = 0.0;
  if (zone.last_touch_at) {
    const long long d = std::max(0LL, days_between(*zone.last_touch_at, ts));
    recent = std::exp(-static_cast<double>(d) / kRecentTouchDays);
  }
  const double rotation = f.rotation_score.empty() ? 0.5 : f.rotation_score[t];
  const double bonus = zone.base_type == "breakout_zone" ? -0.08 * rotation : 0.1 * rotation;

  double strength = 0.18 * zone.age_score + 0.24 * touch + 0.21 * zone.wick_rejection_score +
                    0.13 * zone.volume_score + 0.14 * recent + bonus;
  if (zone.status == "flipped") strength += 0.08;
  if (zone.status == "broken") strength -= 0.22;
  strength = _clamp(strength);

  double probability = 0.48 * strength + 0.18 * touch + 0.16 * zone.wick_rejection_score +
                       0.12 * rotation + 0.06 * zone.volume_score;
  if (zone.status == "broken") probability *= 0.62;
  zone.strength_score = strength;
  zone.probability_score = _clamp(probability);

  if (zone.status == "active" && strength < config_.weak_threshold) {
    zone.status = "weak";
    zone.zone_type = "weak_zone";
  } else if (zone.status == "weak" && strength >= config_.weak_threshold * 1.25) {
    zone.status = "active";
    zone.zone_type = zone.base_type;
  }
}

bool DynamicZoneEngine::_should_expire(const ZoneState& zone, DateTime t) const {
  if (zone.strength_score < config_.expire_threshold) return true;
  return zone.status == "broken" && zone.broken_at &&
         days_between(*zone.broken_at, t) > config_.broken_expiry_days &&
         zone.strength_score < 0.22;
}

}  // namespace orvik::materials
