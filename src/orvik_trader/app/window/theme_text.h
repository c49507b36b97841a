#pragma once
// The small text rules the window's views share: the colour tag of a runtime-log line, the
// version line, and the words and numbers the traffic-light ribbon shows for a reading.
// None of these touches a widget or keeps state.
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/risk/traffic_light.h"

namespace orvik::app::window {

// "bad", "warn", "good", "info" or "" for one log line (first matching group wins).
std::string log_tag(std::string_view line);

std::string version_text(std::string_view version, std::string_view staged = "", std::string_view updated_from = "",
                         std::string_view updated_on = "", std::string_view product = "Orvik Trader");

struct TrafficLevels {
  std::optional<double> minus1, main, plus1, plus2;
  bool operator==(const TrafficLevels&) const = default;
};

// What the ribbon shows.
struct TrafficView {
  std::string colour = "unknown";  // "red", "orange", "green" or "unknown"
  std::string headline, sub, detail, disclaimer;
  std::optional<double> z;  // none: no marker
  TrafficLevels levels;
};

// The reading as the ribbon reads it: every field may be absent.
struct TrafficReading {
  std::optional<std::string> colour;
  std::optional<double> z, close, dist_sigma;
  TrafficLevels levels;
  std::string line, as_of, anchor_date, note;
  std::optional<bool> bar_final;
  std::string bar_time;  // "HH:MM" Eastern of an in-session reading
};
TrafficReading traffic_reading(const live::QqqTrafficLight& light);
// A mapping with the same keys; a missing or null key is absent.
TrafficReading traffic_reading(const json& light);

// `audience` is "operator" or "customer"; `deposit_wording` none decides by audience.
TrafficView traffic_view(const TrafficReading& light, std::optional<int> age_sessions = 0,
                         std::string_view audience = "operator", std::optional<bool> deposit_wording = std::nullopt);

// "Mar 6, 2026" for a text that begins with a date; the text unchanged otherwise.
std::string traffic_date(std::string_view as_of);
// A price with thousands separators and `places` decimals.
std::string grouped_price(double value, int places);

}  // namespace orvik::app::window
