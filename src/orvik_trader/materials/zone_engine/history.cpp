// The pass over the bars and the history rows it writes.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>
#include <map>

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

// The shown types are few; their titles are made once.
const std::string& cached_title(const std::string& type) {
  thread_local std::map<std::string, std::string, std::less<>> titles;
  auto it = titles.find(type);
  if (it == titles.end()) it = titles.emplace(type, title_text(type)).first;
  return it->second;
}

// Two decimals, rounded as printf rounds the exact binary value.
void append_fixed2(std::string& out, double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  if (r.ec == std::errc()) out.append(buf, r.ptr);
  else out += fmt::format("{:.2f}", v);
}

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
  // Built by appending: it is made for every live zone on every bar.
  std::string& h = row.hover_text;
  h.reserve(200 + zone.origin_reason.size());
  h += "<b>";
  h += cached_title(zone.zone_type);
  h += "</b><br>Status: ";
  h += zone.status;
  h += "<br>Strength: ";
  append_fixed2(h, zone.strength_score);
  h += "<br>Probability: ";
  append_fixed2(h, zone.probability_score);
  h += "<br>Touches: ";
  h += std::to_string(zone.touch_count);
  h += "<br>Wick rejection: ";
  append_fixed2(h, zone.wick_rejection_score);
  h += "<br>Volume score: ";
  append_fixed2(h, zone.volume_score);
  h += "<br>Age score: ";
  append_fixed2(h, zone.age_score);
  h += "<br>Created: ";
  h += date_text(zone.created_at);
  h += "<br>Anchor: ";
  h += date_text(zone.anchor_at);
  h += "<br>";
  h += zone.origin_reason;
  row.regime_label = f.regime_label.empty() ? "unknown" : f.regime_label[t];
  return row;
}

std::vector<ZoneHistoryRow> DynamicZoneEngine::build_zone_history(const ZoneFeatures& f) {
  std::vector<ZoneState> zones;
  std::vector<ZoneHistoryRow> rows;
  const auto cap = static_cast<std::size_t>(std::max(0, config_.max_active_zones));
  // A full set of live zones on every bar, within reason: a history of five years is tens
  // of thousands of rows, and growing it step by step moves every row again and again.
  rows.reserve(f.size() * std::min<std::size_t>(cap, 64));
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
    // Strongest first; equal strengths keep their list order.
    std::vector<std::size_t> order(survivors.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return survivors[a].strength_score > survivors[b].strength_score;
    });
    if (order.size() > cap) order.resize(cap);
    zones.clear();
    for (std::size_t i : order) zones.push_back(std::move(survivors[i]));
    for (const ZoneState& zone : zones) rows.push_back(_snapshot(zone, f, t));
  }
  return rows;
}

}  // namespace orvik::materials
