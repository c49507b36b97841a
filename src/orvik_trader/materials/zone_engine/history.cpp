// The pass over the bars and the history rows it writes.
#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "orvik_trader/materials/zone_engine/engine.h"

namespace orvik::materials {

const std::vector<std::string>& zone_history_columns() {
  static const std::vector<std::string> columns{
      "as_of",          "zone_id",       "zone_type",         "base_type",
      "status",         "role",          "price_low",         "price_high",
      "price_mid",      "strength_score", "probability_score", "touch_count",
      "wick_rejection_score", "volume_score", "age_score",    "created_at",
      "anchor_at",      "last_touch_at", "broken_at",         "flipped_at",
      "color",          "opacity",       "hover_text",        "regime_label"};
  return columns;
}

const std::vector<std::string>& empty_zone_history_columns() {
  static const std::vector<std::string> columns{"as_of",      "zone_id",    "zone_type",
                                                "status",     "price_low",  "price_high",
                                                "strength_score", "probability_score"};
  return columns;
}

std::string_view zone_color(std::string_view zone_type) {
  if (zone_type == "support") return "#1f9d55";
  if (zone_type == "resistance") return "#dc3545";
  if (zone_type == "range_high") return "#d6333f";
  if (zone_type == "range_low") return "#20895c";
  if (zone_type == "liquidity_sweep_high" || zone_type == "liquidity_sweep_low") return "#f59f00";
  if (zone_type == "breakout_zone") return "#0d6efd";
  if (zone_type == "flipped_support" || zone_type == "flipped_resistance") return "#8e44ad";
  return "#8a8f98";
}

int zone_type_specificity(std::string_view zone_type) {
  if (zone_type == "weak_zone") return 0;
  if (zone_type == "range_high" || zone_type == "range_low" || zone_type == "breakout_zone")
    return 2;
  if (zone_type == "liquidity_sweep_high" || zone_type == "liquidity_sweep_low") return 3;
  if (zone_type == "flipped_support" || zone_type == "flipped_resistance") return 4;
  return 1;
}

namespace {

// "liquidity_sweep_high" -> "Liquidity Sweep High": each word capitalised, the rest lower.
std::string title_text(std::string_view type) {
  std::string out;
  bool word_start = true;
  for (char ch : type) {
    const char c = ch == '_' ? ' ' : ch;
    const auto uc = static_cast<unsigned char>(c);
    if (std::isalpha(uc)) {
      out += static_cast<char>(word_start ? std::toupper(uc) : std::tolower(uc));
      word_start = false;
    } else {
      out += c;
      word_start = true;
    }
  }
  return out;
}

std::string two_decimals(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

DynamicZoneEngine::DynamicZoneEngine(ZoneEngineConfig config) : config_(config) {}

std::pair<ZoneFeatures, std::vector<ZoneHistoryRow>> DynamicZoneEngine::analyze(const Frame& bars) {
  ZoneFeatures features = add_features(bars);
  std::vector<ZoneHistoryRow> history = build_zone_history(features);
  return {std::move(features), std::move(history)};
}

ZoneHistoryRow DynamicZoneEngine::_snapshot(const ZoneState& zone, const ZoneFeatures& f,
                                            std::size_t t) const {
  ZoneHistoryRow row;
  row.as_of = f.index[t];
  row.zone_id = zone.zone_id;
  row.zone_type = zone.zone_type;
  row.base_type = zone.base_type;
  row.status = zone.status;
  row.role = zone.role;
  row.price_low = zone.low;
  row.price_high = zone.high;
  row.price_mid = zone.mid();
  row.strength_score = zone.strength_score;
  row.probability_score = zone.probability_score;
  row.touch_count = zone.touch_count;
  row.wick_rejection_score = zone.wick_rejection_score;
  row.volume_score = zone.volume_score;
  row.age_score = zone.age_score;
  row.created_at = zone.created_at;
  row.anchor_at = zone.anchor_at;
  row.last_touch_at = zone.last_touch_at;
  row.broken_at = zone.broken_at;
  row.flipped_at = zone.flipped_at;
  row.color = std::string(zone_color(zone.zone_type));
  row.opacity = 0.12 + 0.42 * zone.strength_score;
  row.hover_text = fmt::format(
      "<b>{}</b><br>Status: {}<br>Strength: {}<br>Probability: {}<br>Touches: {}"
      "<br>Wick rejection: {}<br>Volume score: {}<br>Age score: {}<br>Created: {}"
      "<br>Anchor: {}<br>{}",
      title_text(zone.zone_type), zone.status, two_decimals(zone.strength_score),
      two_decimals(zone.probability_score), zone.touch_count,
      two_decimals(zone.wick_rejection_score), two_decimals(zone.volume_score),
      two_decimals(zone.age_score), date_text(zone.created_at), date_text(zone.anchor_at),
      zone.origin_reason);
  row.regime_label = f.regime_label.empty() ? "unknown" : f.regime_label[t];
  return row;
}

std::vector<ZoneHistoryRow> DynamicZoneEngine::build_zone_history(const ZoneFeatures& f) {
  std::vector<ZoneState> zones;
  std::vector<ZoneHistoryRow> rows;
  const auto cap = static_cast<std::size_t>(std::max(0, config_.max_active_zones));
  for (std::size_t t = 0; t < f.size(); ++t) {
    const double atr = f.atr[t];
    if (!std::isfinite(atr)) continue;
    _update_existing_zones(zones, f, t);
    for (const ZoneCandidate& c : _detect_candidates(f, t)) _merge_or_create(zones, c, atr);

    std::vector<ZoneState> survivors;
    survivors.reserve(zones.size());
    for (ZoneState& zone : zones) {
      _score_zone(zone, f, t);
      if (_should_expire(zone, f.index[t])) {
        zone.expired_at = f.index[t];
        continue;
      }
      survivors.push_back(std::move(zone));
    }
    std::stable_sort(survivors.begin(), survivors.end(), [](const ZoneState& a, const ZoneState& b) {
      return a.strength_score > b.strength_score;
    });
    if (survivors.size() > cap) survivors.resize(cap);
    zones = std::move(survivors);
    for (const ZoneState& zone : zones) rows.push_back(_snapshot(zone, f, t));
  }
  return rows;
}

}  // namespace orvik::materials
