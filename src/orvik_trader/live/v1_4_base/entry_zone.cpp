/*
 * Narrows a zone table to its tradable rows and picks the one zone a day's candle reacted to.
 * select_entry_zone filters first, then looks for touched zones, and tries the looser proximity
 * test only if that found nothing; the candidates are then ranked and the best is returned. Prices
 * are compared as doubles here, although the candle holds decimals. The result carries both typed
 * fields and the row's text cells, and the two are kept in step for the touch count.
 */
#include "orvik_trader/live/v1_4_base/entry_zone.h"

#include <algorithm>
#include <cmath>

#include "orvik_trader/float_text.h"
#include "orvik_trader/text.h"

namespace orvik::live {

ZoneTable eligible_zones(const ZoneTable& snapshot) {
  // Returning before the column lookups lets an empty table through even when it has no columns.
  if (snapshot.empty()) return snapshot;
  const std::size_t type_c = snapshot.require("zone_type");
  const std::size_t role_c = snapshot.require("role");
  const std::size_t status_c = snapshot.require("status");
  const auto base_c = snapshot.column("base_type");
  ZoneTable out{snapshot.columns, {}};
  for (std::size_t r = 0; r < snapshot.size(); ++r) {
    // An empty cell is a missing value, which matches nothing.
    const std::string status = ascii_lower(snapshot.text(r, status_c));
    const std::string role = ascii_lower(snapshot.text(r, role_c));
    const std::string type = ascii_lower(snapshot.text(r, type_c));
    const std::string base = base_c ? ascii_lower(snapshot.text(r, *base_c)) : std::string();
    // The status is a condition every row must meet; role, zone type and base type below are
    // alternatives to one another.
    if (!TRADABLE_STATUSES.contains(status)) continue;
    if (TRADABLE_ROLES.contains(role) || TRADABLE_ZONE_TYPES.contains(type) || TRADABLE_ZONE_TYPES.contains(base)) {
      out.rows.push_back(snapshot.rows[r]);
    }
  }
  return out;
}

bool anticipatory_strength(const DailyCandle& candle) {
  const double open = candle.open.to_double();
  const double high = candle.high.to_double();
  const double low = candle.low.to_double();
  const double close = candle.close.to_double();
  const double range = high - low;
  // Written as a negation so that a NaN range is turned away along with a flat candle.
  if (!(range > 0.0)) return false;
  const double body = std::fabs(close - open);
  const double lower_wick = std::min(open, close) - low;
  // With open 10.0, high 10.2, low 9.0 and close 10.1 the body is 0.1 and the lower wick 1.0, and
  // the close lies above the midpoint of 9.6, so this is a hammer. The close may also lie below
  // the open.
  const bool hammer = lower_wick >= 2.0 * body && close >= low + 0.5 * range;
  const bool strong_bull = close > open && close >= low + 0.6 * range;
  return hammer || strong_bull;
}

namespace {

// Descending with missing scores last.
int compare_desc(double a, double b) {
  // NaN needs its own rule because plain comparisons with it are all false, which would break the
  // consistent ordering std::stable_sort requires.
  const bool ma = std::isnan(a), mb = std::isnan(b);
  if (ma || mb) return ma == mb ? 0 : (ma ? 1 : -1);
  return a > b ? -1 : (a < b ? 1 : 0);
}

}  // namespace

std::optional<SelectedZone> select_entry_zone(const DailyCandle& candle, const ZoneTable& snapshot,
                                              double anticipatory_proximity) {
  const ZoneTable eligible = eligible_zones(snapshot);
  if (eligible.empty()) return std::nullopt;
  const std::size_t low_c = eligible.require("low");
  const std::size_t high_c = eligible.require("high");
  const std::size_t center_c = eligible.require("center");
  const std::size_t strength_c = eligible.require("strength_score");
  const std::size_t prob_c = eligible.require("probability_score");
  const std::size_t touch_c = eligible.require("touch_count");
  const auto id_c = eligible.column("zone_id");

  const double c_low = candle.low.to_double();
  const double c_high = candle.high.to_double();
  const double c_close = candle.close.to_double();

  std::vector<std::size_t> picked;
  for (std::size_t r = 0; r < eligible.size(); ++r) {
    const double zl = eligible.number(r, low_c), zh = eligible.number(r, high_c);
    // The candle's range must overlap the zone and its close must reach the zone's top. For a zone
    // from 98 to 100, a candle with low 99.5, high 103 and close 102 qualifies; with a close of
    // 99.8 it does not. A NaN bound fails the comparisons.
    if (c_low <= zh && c_high >= zl && c_close >= zh) picked.push_back(r);
  }
  // `picked` is also empty when a zone was overlapped but the close stayed under its top, so the
  // proximity pass can run in that case too.
  if (picked.empty() && anticipatory_proximity > 0.0 && anticipatory_strength(candle)) {
    for (std::size_t r = 0; r < eligible.size(); ++r) {
      const double zh = eligible.number(r, high_c);
      // The low must lie above the zone's top by no more than the given fraction. With a top of
      // 100 and a proximity of 0.01, a low of 100.5 qualifies and one of 101.5 does not.
      if (c_low > zh && c_low <= zh * (1.0 + anticipatory_proximity) && c_close >= zh) picked.push_back(r);
    }
  }
  if (picked.empty()) return std::nullopt;

  std::vector<SelectedZone> zones;
  for (std::size_t r : picked) {
    SelectedZone z;
    for (std::size_t c = 0; c < eligible.columns.size(); ++c) z.cells.emplace_back(eligible.columns[c], eligible.text(r, c));
    if (id_c) z.zone_id = eligible.text(r, *id_c);
    z.low = eligible.number(r, low_c);
    z.high = eligible.number(r, high_c);
    z.center = eligible.number(r, center_c);
    z.strength_score = eligible.number(r, strength_c);
    z.probability_score = eligible.number(r, prob_c);
    const double touches = eligible.number(r, touch_c);
    // Casting NaN or infinity to an integer is undefined, so those count as 0. Fractions are cut
    // off.
    z.touch_count = std::isfinite(touches) ? static_cast<std::int64_t>(touches) : 0;
    z.close_distance = std::fabs(c_close - z.center);
    // The text cell is rewritten from the integer so that it agrees with the typed field, for
    // example "3.0" becomes "3".
    for (auto& [name, value] : z.cells) {
      if (name == "touch_count") value = std::to_string(z.touch_count);
    }
    zones.push_back(std::move(z));
  }
  // Each criterion decides only when the ones before it tie. Zones equal on all of them keep the
  // snapshot's order, which makes the choice repeatable.
  std::stable_sort(zones.begin(), zones.end(), [](const SelectedZone& a, const SelectedZone& b) {
    if (int c = compare_desc(a.strength_score, b.strength_score)) return c < 0;
    if (int c = compare_desc(a.probability_score, b.probability_score)) return c < 0;
    if (a.touch_count != b.touch_count) return a.touch_count > b.touch_count;
    const bool ma = std::isnan(a.close_distance), mb = std::isnan(b.close_distance);
    if (ma || mb) return !ma && mb;
    return a.close_distance < b.close_distance;
  });
  zones.front().cells.emplace_back("close_distance", float_text(zones.front().close_distance));
  return zones.front();
}

}  // namespace orvik::live
