#pragma once
// The QQQ traffic light: where QQQ's close stands against its anchored VWAP, in sigma, as a
// colour for the investor (green near the main, +1 or -1 line, red stretched 1.8 sigma or
// more above the main line, orange otherwise). It informs and steers nothing: every entry
// point here swallows its failures, a reading that cannot be made carries its reason in
// `note`.
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/risk/avwap.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

struct QqqTrafficLight {
  std::string colour = "unknown";  // "red", "orange", "green" or "unknown"
  std::string as_of;               // YYYY-MM-DD of the bar read
  std::optional<double> close;
  std::optional<double> z;  // (close - main) / sigma
  std::string line;         // nearest line: "main", "+1" or "-1"
  std::optional<double> dist_sigma;
  std::optional<double> main;
  std::optional<double> sigma;
  std::optional<double> plus1, minus1, plus2;
  std::string anchor_date;
  bool bar_final = true;  // false for an in-session bar
  std::string bar_time;   // "HH:MM" Eastern of an in-session bar the cycle read, else ""
  std::string source;     // "cache", "bundle", "regime_csv" (+"+regime_csv", "+cycle_candle")
  std::string note;       // why there is no reading

  bool operator==(const QqqTrafficLight&) const = default;
};

std::string qqq_traffic_light_colour(std::optional<double> z, double green_band = TRAFFIC_GREEN_BAND,
                                     double red_z = TRAFFIC_RED_Z);

// The reading of the bar of `as_of` (its first ten characters), or of the last row.
QqqTrafficLight qqq_traffic_light(const std::vector<materials::PriceBar>& rows,
                                  const std::optional<std::string>& as_of = std::nullopt,
                                  double green_band = TRAFFIC_GREEN_BAND, double red_z = TRAFFIC_RED_Z,
                                  double drawdown_pct = 0.15, long seasoning = 126);

// The reading from the best rows at hand (the data folder's cache, else the week's copy,
// with the regime CSV's rows laid over), with the cycle's in-session candle when given.
QqqTrafficLight resolve_qqq_traffic_light(const V13Config& config,
                                          const std::optional<DailyCandle>& qqq_candle = std::nullopt) noexcept;

std::string describe_qqq_traffic_light(const QqqTrafficLight& light);

// The stored reading of the week's state folder as JSON and back.
json traffic_light_json(const QqqTrafficLight& light);
fs::path traffic_light_state_path(const V13Config& config);

// Says the line, stores the reading when it is better than the stored one, emits the
// `traffic_light` event. Never throws.
void publish_qqq_traffic_light(const V13Config& config, const QqqTrafficLight& light, Clock& clock,
                               const Status& say = {}) noexcept;

// The reading the window shows: the stored one unless the computed one is of a newer session,
// or is a close of the stored in-session reading's session written after that reading.
QqqTrafficLight current_qqq_traffic_light(const V13Config& config) noexcept;

// Trading sessions between the reading's date and the latest close due at `now`; none
// when `as_of` is no date.
std::optional<int> qqq_traffic_light_age_sessions(const std::string& as_of, SysTime now) noexcept;

}  // namespace orvik::live
