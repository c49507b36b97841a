#pragma once
// The support/resistance zone engine: daily bars in, a day-by-day history of live zones
// out. One pass over the bars: existing zones register touches, drift towards where price
// reacts, break and flip; each bar's candidates merge into a matching zone or open a new
// one; every zone is scored, weak and old ones expire, and only the strongest stay alive.
//
// The engine does no input or output, reads no clock and draws no random numbers, so the
// same bars always give the same zones, bit for bit. One engine object serves one symbol
// on one thread; its zone ids start at Z0001.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik_trader/materials/series.h"
#include "orvik_trader/materials/zone_engine/config.h"
#include "orvik_trader/materials/zone_engine/types.h"

namespace orvik::materials {

class DynamicZoneEngine {
 public:
  explicit DynamicZoneEngine(ZoneEngineConfig config = {});

  const ZoneEngineConfig& config() const { return config_; }

  // add_features, then build_zone_history. Throws ValueError when a bar column is absent.
  std::pair<ZoneFeatures, std::vector<ZoneHistoryRow>> analyze(const Frame& bars);

  // The bars sorted by date-time with the feature columns appended. Needs the columns
  // Open, High, Low, Close and Volume; others are carried along untouched.
  ZoneFeatures add_features(const Frame& bars) const;

  // One row per live zone per analysed bar, strongest first within a bar.
  std::vector<ZoneHistoryRow> build_zone_history(const ZoneFeatures& f);
  // The same history in its compact form: the same rows, value for value.
  ZoneHistoryTable build_zone_table(const ZoneFeatures& f);

  // Candidates of bar t: pivots, sweeps, range rejections, breakouts, in that order.
  std::vector<ZoneCandidate> _detect_candidates(const ZoneFeatures& f, std::size_t t) const;
  std::vector<ZoneCandidate> _detect_confirmed_pivots(const ZoneFeatures& f, std::size_t t) const;
  std::vector<ZoneCandidate> _detect_liquidity_sweeps(const ZoneFeatures& f, std::size_t t) const;
  std::vector<ZoneCandidate> _detect_range_rejections(const ZoneFeatures& f, std::size_t t) const;
  std::vector<ZoneCandidate> _detect_breakouts(const ZoneFeatures& f, std::size_t t) const;

  // Merges c into the best matching zone of `zones` or appends a new zone.
  void _merge_or_create(std::vector<ZoneState>& zones, const ZoneCandidate& c, double atr);
  // Index of the matching zone, or -1.
  long _find_merge_match(const std::vector<ZoneState>& zones, const ZoneCandidate& c,
                         double atr) const;
  void _update_existing_zones(std::vector<ZoneState>& zones, const ZoneFeatures& f,
                              std::size_t t) const;
  void _register_touch(ZoneState& zone, const ZoneFeatures& f, std::size_t t) const;
  void _adapt_zone_width(ZoneState& zone, const ZoneFeatures& f, std::size_t t) const;
  void _score_zone(ZoneState& zone, const ZoneFeatures& f, std::size_t t) const;
  bool _should_expire(const ZoneState& zone, DateTime t) const;
  ZoneHistoryRow _snapshot(const ZoneState& zone, const ZoneFeatures& f, std::size_t t) const;

  // Bar b closes in the top 30 % (side "high") or bottom 30 % ("low") of a rotating
  // market's prior range.
  bool _near_range_extreme(const ZoneFeatures& f, std::size_t b, std::string_view side) const;
  double _touch_rejection_score(const ZoneState& zone, const ZoneFeatures& f, std::size_t t) const;
  double _volume_score(const ZoneFeatures& f, std::size_t b) const;
  // The larger of price * min_zone_width_pct and atr * zone_width_atr.
  double _zone_width(double price, double atr) const;

 private:
  std::string next_zone_id();
  // The pass over the bars; after each analysed bar, record(zones, t) sees its live zones
  // in their final order.
  template <typename Record>
  void run_pass(const ZoneFeatures& f, Record&& record);

  ZoneEngineConfig config_;
  int next_id_ = 1;
};

}  // namespace orvik::materials
