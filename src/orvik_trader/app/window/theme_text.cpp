#include "orvik_trader/app/window/theme_text.h"

#include "orvik_trader/app/window/theme.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "orvik_trader/clock.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/grouped_number.h"
#include "orvik_trader/live/v1_4/risk/traffic_light.h"
#include "orvik_trader/text.h"

namespace orvik::app::window {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

std::string sign2(double v) { return fmt::format("{:+.2f}", v); }

std::optional<double> number_at(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string text_at(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string level_text(const std::optional<double>& v) { return v ? grouped_price(*v, 2) : "None"; }

// A word that turns the phrase around it into its opposite ("NOT COMPLETED", "no stop
// confirmed"): such a line is never taken for good news.
bool negated(std::string_view low) {
  static constexpr std::string_view WORDS[] = {"not", "no", "never", "without", "cannot", "incomplete", "unconfirmed"};
  std::size_t i = 0;
  while (i < low.size()) {
    while (i < low.size() && !std::isalpha(static_cast<unsigned char>(low[i]))) ++i;
    std::size_t j = i;
    while (j < low.size() && (std::isalpha(static_cast<unsigned char>(low[j])) || low[j] == '\'')) ++j;
    const std::string_view word = low.substr(i, j - i);
    if (word.ends_with("n't")) return true;
    for (auto w : WORDS)
      if (word == w) return true;
    i = j;
  }
  return false;
}

}  // namespace

std::string log_tag(std::string_view line) {
  std::string low = ascii_lower(line);
  if (contains_any(low, {"risk alert", "failed", "error", "refus", "not reachable", "unprotected", "aborted",
                         "connection lost", "traceback", "exception"}))
    return "bad";
  if (contains_any(low, {"warning", "skipped", "stale", "deferred", "retry", "not confirmed", "waiting"})) return "warn";
  if (contains_any(low, {"confirmed live", "filled", "opened ", "bought", "restored", "verified", " ok", "complete"}))
    return negated(low) ? "" : "good";
  if (low.rfind("update", 0) == 0 || contains_any(low, {"traffic light", "avwap", "regime"})) return "info";
  return "";
}

std::string version_text(std::string_view version, std::string_view staged, std::string_view updated_from,
                         std::string_view updated_on, std::string_view product) {
  std::string out = fmt::format("{} v{}", product, version);
  if (!updated_from.empty() && updated_from != version) {
    out += fmt::format("  -  updated from v{}", updated_from);
    if (!updated_on.empty()) out += fmt::format(" on {}", updated_on);
  }
  if (!staged.empty())
    out += fmt::format("  -  update {} ready: installs when you restart {} outside 04:00-20:00 ET on trading days", staged,
                       product);
  return out;
}

std::string grouped_price(double value, int places) {
  // A float that becomes a shown price passes through its shortest text.
  return grouped(Decimal::from_string(float_text(value)), places);
}

std::string traffic_date(std::string_view as_of) {
  static constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto day = parse_iso_date(as_of.substr(0, 10));
  if (!day) return std::string(as_of);
  return fmt::format("{} {}, {}", MONTHS[static_cast<unsigned>(day->month()) - 1], static_cast<unsigned>(day->day()),
                     static_cast<int>(day->year()));
}

TrafficReading traffic_reading(const live::QqqTrafficLight& light) {
  TrafficReading r;
  r.colour = light.colour;
  r.z = light.z;
  r.close = light.close;
  r.dist_sigma = light.dist_sigma;
  r.levels = {light.minus1, light.main, light.plus1, light.plus2};
  r.line = light.line;
  r.as_of = light.as_of;
  r.anchor_date = light.anchor_date;
  r.note = light.note;
  r.bar_final = light.bar_final;
  r.bar_time = light.bar_time;
  return r;
}

TrafficReading traffic_reading(const json& light) {
  TrafficReading r;
  if (!light.is_object()) return r;
  if (auto it = light.find("colour"); it != light.end() && it->is_string()) r.colour = it->get<std::string>();
  r.z = number_at(light, "z");
  r.close = number_at(light, "close");
  r.dist_sigma = number_at(light, "dist_sigma");
  r.levels = {number_at(light, "minus1"), number_at(light, "main"), number_at(light, "plus1"), number_at(light, "plus2")};
  r.line = text_at(light, "line");
  r.as_of = text_at(light, "as_of");
  r.anchor_date = text_at(light, "anchor_date");
  r.note = text_at(light, "note");
  if (auto it = light.find("bar_final"); it != light.end() && it->is_boolean()) r.bar_final = it->get<bool>();
  r.bar_time = text_at(light, "bar_time");
  return r;
}

TrafficView traffic_view(const TrafficReading& light, std::optional<int> age_sessions, std::string_view audience,
                         std::optional<bool> deposit_wording) {
  bool operator_view = audience == "operator";
  bool deposit = deposit_wording ? *deposit_wording : (operator_view ? true : CUSTOMER_DEPOSIT_WORDING);

  TrafficView out;
  out.levels = light.levels;
  out.disclaimer = operator_view ? "" : std::string(DISCLAIMER);

  std::string colour = light.colour.value_or("unknown");
  const TrafficLevels& lv = light.levels;
  bool complete = (colour == "green" || colour == "orange" || colour == "red") && light.z && light.close &&
                  lv.minus1 && lv.main && lv.plus1 && lv.plus2 && light.dist_sigma;
  if (!complete) {
    out.headline = "NO READING YET";
    out.sub = "There is no QQQ reading on this PC yet";
    if (operator_view && !light.note.empty() && light.note != "no QQQ price history") out.sub += " (" + light.note + ")";
    out.sub += ".";
    out.detail = "The light appears once this week's market data is on this PC and the bot has run.";
    out.levels = {};
    return out;
  }

  const double z = *light.z;
  std::string date = traffic_date(light.as_of);
  std::string bar_word = light.bar_final.value_or(true) ? "close"
                         : light.bar_time.empty()       ? "price during the session (not the close)"
                                                        : light.bar_time + " ET (in session, not the close)";
  std::string close = grouped_price(*light.close, 2);

  std::string position;
  if (colour == "green") {
    std::string line_name = light.line == "main" ? "main line"
                            : light.line == "+1" ? "+1 sigma line"
                            : light.line == "-1" ? "-1 sigma line"
                                                 : "nearest line";
    position = fmt::format("QQQ {} is at its {} ({} sigma from it)", close, line_name, sign2(*light.dist_sigma));
  } else if (colour == "orange") {
    position = z < -1.0 ? fmt::format("QQQ {} is below its -1 sigma line ({} sigma from the main line)", close, sign2(z))
                        : fmt::format("QQQ {} is between its lines ({} sigma from the main line)", close, sign2(z));
  } else {
    double gap = z < 2.0 ? 2.0 - z : z - 2.0;
    position = fmt::format("QQQ {} is stretched: {} sigma above its main line, {:.2f}{} the +2 sigma line", close,
                           sign2(z), gap, z < 2.0 ? " sigma below" : " sigma above");
  }

  std::string detail = fmt::format("As of {} {}.  Lines:  -1 sigma {}   main {}   +1 sigma {}   +2 sigma {}   (anchored {})",
                                   date, bar_word, level_text(lv.minus1), level_text(lv.main), level_text(lv.plus1),
                                   level_text(lv.plus2), light.anchor_date);

  if (!age_sessions || *age_sessions > 0) {
    out.headline = "READING IS OUT OF DATE";
    std::string age = age_sessions ? std::to_string(*age_sessions) : "an unknown number of";
    bool singular = age_sessions && *age_sessions == 1;
    out.sub = fmt::format(
        "The last reading was {} as of {}: {} trading session{} ago. It refreshes when the bot runs its after-close update.",
        ascii_upper(colour), date, age, singular ? "" : "s");
    out.detail = detail;
    return out;
  }

  if (colour == "green") {
    out.headline = deposit ? "GREEN  -  GOOD TIME TO ADD MONEY" : "GREEN  -  QQQ IS NEAR ONE OF ITS VWAP LINES";
  } else if (colour == "orange") {
    out.headline = deposit      ? "ORANGE  -  SO-SO TIME TO ADD MONEY"
                   : z < -1.0 ? "ORANGE  -  QQQ IS BELOW ITS -1 SIGMA LINE"
                              : "ORANGE  -  QQQ IS BETWEEN ITS LINES";
  } else {
    out.headline = deposit     ? "RED  -  HOLD OFF ADDING MONEY"
                   : z >= 2.0 ? "RED  -  QQQ IS STRETCHED ABOVE +2 SIGMA"
                              : "RED  -  QQQ IS STRETCHED NEAR +2 SIGMA";
  }
  out.colour = colour;
  out.sub = position + ".";
  out.detail = detail;
  out.z = z;
  return out;
}

}  // namespace orvik::app::window
