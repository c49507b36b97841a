// The pass over the bars and the history rows it writes.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>
#include <cstring>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "orvik_trader/materials/zone_engine/engine.h"
#include "orvik_trader/text.h"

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
    if (ascii_upper(c) != ascii_lower(c)) {  // an ASCII letter
      out += word_start ? ascii_upper(c) : ascii_lower(c);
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

// Two decimals, rounded as printf rounds the exact binary value; at most
// HOVER_NUMBER_MAX characters.
char* write_fixed2(char* p, double v) {
  // Scores lie in [0, 1]: v * 100 is then within a tiny fraction of the exact product, so
  // unless that product sits next to a half (a tie or nearly one) its rounding is plain.
  if (!std::signbit(v) && v < 1e4) {
    const double x = v * 100.0;
    const double whole = std::floor(x);
    const double frac = x - whole;
    if (std::fabs(frac - 0.5) > 1e-9) {
      const auto n = static_cast<long long>(frac > 0.5 ? whole + 1.0 : whole);
      p = std::to_chars(p, p + 24, n / 100).ptr;
      *p++ = '.';
      *p++ = static_cast<char>('0' + n % 100 / 10);
      *p++ = static_cast<char>('0' + n % 10);
      return p;
    }
  }
  const auto r = std::to_chars(p, p + HOVER_NUMBER_MAX, v, std::chars_format::fixed, 2);
  if (r.ec == std::errc()) return r.ptr;
  return fmt::format_to_n(p, HOVER_NUMBER_MAX, "{:.2f}", v).out;
}

char* put(char* p, std::string_view text) {
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

constexpr std::uint32_t kNoWord = UINT32_MAX;

// Fills a compact history as the pass goes. A zone's texts change seldom, so each zone
// remembers the words it had on its last row and a row costs a few short compares.
class TableRecorder {
 public:
  TableRecorder(ZoneHistoryTable& table, const ZoneFeatures& f) : table_(table), f_(f) {}

  void operator()(const std::vector<ZoneState>& zones, std::size_t t) {
    if (zones.empty()) return;
    const auto bar = static_cast<std::uint32_t>(table_.bars.size());
    static const std::string kUnknown = "unknown";
    table_.bars.push_back({f_.index[t], word(regime_, f_.regime_label.empty() ? kUnknown : f_.regime_label[t])});
    for (const ZoneState& zone : zones) {
      const std::uint32_t slot = zone_slot(zone);
      Known& k = known_[slot];
      ZoneHistoryTable::Row& r = table_.rows.emplace_back();
      r.bar = bar;
      r.zone = slot;
      r.zone_type = word(k.zone_type, zone.zone_type);
      r.base_type = word(k.base_type, zone.base_type);
      r.status = word(k.status, zone.status);
      r.role = word(k.role, zone.role);
      r.origin_reason = word(k.origin_reason, zone.origin_reason);
      r.touch_count = zone.touch_count;
      r.price_low = zone.low;
      r.price_high = zone.high;
      r.strength_score = zone.strength_score;
      r.probability_score = zone.probability_score;
      r.wick_rejection_score = zone.wick_rejection_score;
      r.volume_score = zone.volume_score;
      r.age_score = zone.age_score;
      if (zone.last_touch_at) {
        r.last_touch_at = *zone.last_touch_at;
        r.dates |= ZoneHistoryTable::kLastTouch;
      }
      if (zone.broken_at) {
        r.broken_at = *zone.broken_at;
        r.dates |= ZoneHistoryTable::kBroken;
      }
      if (zone.flipped_at) {
        r.flipped_at = *zone.flipped_at;
        r.dates |= ZoneHistoryTable::kFlipped;
      }
    }
  }

 private:
  struct Remembered {
    std::string text;
    std::uint32_t word = kNoWord;
  };
  struct Known {
    Remembered zone_type, base_type, status, role, origin_reason;
  };

  std::uint32_t word(Remembered& last, const std::string& text) {
    if (last.word != kNoWord && last.text == text) return last.word;
    const auto [it, added] = words_.try_emplace(text, static_cast<std::uint32_t>(table_.words.size()));
    if (added) table_.words.push_back(text);
    last.text = text;
    last.word = it->second;
    return last.word;
  }

  // A zone's place in the table; its creation and anchor dates never change.
  std::uint32_t zone_slot(const ZoneState& zone) {
    const auto [it, added] = slots_.try_emplace(zone.zone_id, static_cast<std::uint32_t>(table_.zones.size()));
    if (added) {
      table_.zones.push_back({zone.zone_id, zone.created_at, zone.anchor_at});
      known_.emplace_back();
    }
    return it->second;
  }

  ZoneHistoryTable& table_;
  const ZoneFeatures& f_;
  std::unordered_map<std::string, std::uint32_t> words_;
  std::unordered_map<std::string, std::uint32_t> slots_;
  std::vector<Known> known_;
  Remembered regime_;
};

}  // namespace

std::string zone_type_title(std::string_view zone_type) { return title_text(zone_type); }

char* write_hover_text(char* p, std::string_view title, std::string_view status, double strength, double probability,
                       int touch_count, double wick, double volume, double age, std::string_view created,
                       std::string_view anchor, std::string_view origin_reason) {
  p = put(p, "<b>");
  p = put(p, title);
  p = put(p, "</b><br>Status: ");
  p = put(p, status);
  p = put(p, "<br>Strength: ");
  p = write_fixed2(p, strength);
  p = put(p, "<br>Probability: ");
  p = write_fixed2(p, probability);
  p = put(p, "<br>Touches: ");
  p = std::to_chars(p, p + 16, touch_count).ptr;
  p = put(p, "<br>Wick rejection: ");
  p = write_fixed2(p, wick);
  p = put(p, "<br>Volume score: ");
  p = write_fixed2(p, volume);
  p = put(p, "<br>Age score: ");
  p = write_fixed2(p, age);
  p = put(p, "<br>Created: ");
  p = put(p, created);
  p = put(p, "<br>Anchor: ");
  p = put(p, anchor);
  p = put(p, "<br>");
  return put(p, origin_reason);
}

void append_hover_text(std::string& h, std::string_view title, std::string_view status, double strength,
                       double probability, int touch_count, double wick, double volume, double age,
                       std::string_view created, std::string_view anchor, std::string_view origin_reason) {
  const std::size_t old = h.size();
  h.resize(old + HOVER_TEXT_ROOM + title.size() + status.size() + created.size() + anchor.size() +
           origin_reason.size());
  char* end = write_hover_text(h.data() + old, title, status, strength, probability, touch_count, wick, volume, age,
                               created, anchor, origin_reason);
  h.resize(static_cast<std::size_t>(end - h.data()));
}

ZoneHistoryRow ZoneHistoryTable::expand(const Row& r) const {
  const Zone& z = zones[r.zone];
  ZoneHistoryRow row;
  row.as_of = as_of(r);
  row.zone_id = z.zone_id;
  row.zone_type = word(r.zone_type);
  row.base_type = word(r.base_type);
  row.status = word(r.status);
  row.role = word(r.role);
  row.price_low = r.price_low;
  row.price_high = r.price_high;
  row.price_mid = r.price_mid();
  row.strength_score = r.strength_score;
  row.probability_score = r.probability_score;
  row.touch_count = r.touch_count;
  row.wick_rejection_score = r.wick_rejection_score;
  row.volume_score = r.volume_score;
  row.age_score = r.age_score;
  row.created_at = z.created_at;
  row.anchor_at = z.anchor_at;
  if (r.dates & kLastTouch) row.last_touch_at = r.last_touch_at;
  if (r.dates & kBroken) row.broken_at = r.broken_at;
  if (r.dates & kFlipped) row.flipped_at = r.flipped_at;
  row.color = std::string(zone_color(row.zone_type));
  row.opacity = zone_opacity(r.strength_score);
  append_hover_text(row.hover_text, cached_title(row.zone_type), row.status, r.strength_score,
                    r.probability_score, r.touch_count, r.wick_rejection_score, r.volume_score, r.age_score,
                    date_text(z.created_at), date_text(z.anchor_at), word(r.origin_reason));
  row.regime_label = word(bars[r.bar].regime_label);
  return row;
}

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
  row.opacity = zone_opacity(zone.strength_score);
  row.hover_text.reserve(200 + zone.origin_reason.size());
  append_hover_text(row.hover_text, cached_title(zone.zone_type), zone.status, zone.strength_score,
                    zone.probability_score, zone.touch_count, zone.wick_rejection_score, zone.volume_score,
                    zone.age_score, date_text(zone.created_at), date_text(zone.anchor_at), zone.origin_reason);
  row.regime_label = f.regime_label.empty() ? "unknown" : f.regime_label[t];
  return row;
}

template <typename Record>
void DynamicZoneEngine::run_pass(const ZoneFeatures& f, Record&& record) {
  std::vector<ZoneState> zones;
  const auto cap = static_cast<std::size_t>(std::max(0, config_.max_active_zones));
  std::vector<ZoneState> survivors;
  std::vector<std::size_t> order;
  for (std::size_t t = 0; t < f.size(); ++t) {
    const double atr = f.atr[t];
    if (!std::isfinite(atr)) continue;
    _update_existing_zones(zones, f, t);
    for (const ZoneCandidate& c : _detect_candidates(f, t)) _merge_or_create(zones, c, atr);

    survivors.clear();
    for (ZoneState& zone : zones) {
      _score_zone(zone, f, t);
      if (_should_expire(zone, f.index[t])) {
        zone.expired_at = f.index[t];
        continue;
      }
      survivors.push_back(std::move(zone));
    }
    // Strongest first; equal strengths keep their list order.
    order.resize(survivors.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return survivors[a].strength_score > survivors[b].strength_score;
    });
    if (order.size() > cap) order.resize(cap);
    zones.clear();
    for (std::size_t i : order) zones.push_back(std::move(survivors[i]));
    record(zones, t);
  }
}

std::vector<ZoneHistoryRow> DynamicZoneEngine::build_zone_history(const ZoneFeatures& f) {
  std::vector<ZoneHistoryRow> rows;
  const auto cap = static_cast<std::size_t>(std::max(0, config_.max_active_zones));
  // A full set of live zones on every bar, within reason: a history of five years is tens
  // of thousands of rows, and growing it step by step moves every row again and again.
  rows.reserve(f.size() * std::min<std::size_t>(cap, 64));
  run_pass(f, [&](const std::vector<ZoneState>& zones, std::size_t t) {
    for (const ZoneState& zone : zones) rows.push_back(_snapshot(zone, f, t));
  });
  return rows;
}

ZoneHistoryTable DynamicZoneEngine::build_zone_table(const ZoneFeatures& f) {
  ZoneHistoryTable table;
  const auto cap = static_cast<std::size_t>(std::max(0, config_.max_active_zones));
  // Room for a full set of live zones on every bar: pages are touched only as rows come.
  table.rows.reserve(f.size() * std::min<std::size_t>(cap, 64));
  table.bars.reserve(f.size());
  run_pass(f, TableRecorder(table, f));
  return table;
}

}  // namespace orvik::materials
