#include "orvik_trader/live/v1_4/risk/traffic_light.h"

#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/state_files.h"

namespace orvik::live {

namespace {

bool is_number(std::optional<double> v) { return v && std::isfinite(*v); }

json number_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

std::optional<double> number_of(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::vector<materials::PriceBar> rows_of_chart(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  try {
    return load_qqq_avwap_rows(path);
  } catch (...) {
    return {};  // a file that cannot be read counts as no rows
  }
}

double candle_volume(const DailyCandle& candle) {
  const double v = candle.volume.is_finite() ? candle.volume.to_double() : 0.0;
  return std::isfinite(v) && v >= 0.0 ? v : 0.0;
}

std::optional<QqqTrafficLight> _stored_qqq_traffic_light(const V13Config& config) noexcept {
  try {
    const fs::path path = traffic_light_state_path(config);
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json j = parse_json(text);
    if (!j.is_object()) return std::nullopt;
    QqqTrafficLight s;
    auto text_of = [&](const char* key, std::string& out) {
      if (j.contains(key) && j[key].is_string()) out = j[key].get<std::string>();
    };
    auto num_of = [&](const char* key, std::optional<double>& out) {
      if (j.contains(key)) out = number_of(j[key]);
    };
    text_of("colour", s.colour);
    text_of("as_of", s.as_of);
    num_of("close", s.close);
    num_of("z", s.z);
    text_of("line", s.line);
    num_of("dist_sigma", s.dist_sigma);
    num_of("main", s.main);
    num_of("sigma", s.sigma);
    num_of("plus1", s.plus1);
    num_of("minus1", s.minus1);
    num_of("plus2", s.plus2);
    text_of("anchor_date", s.anchor_date);
    if (j.contains("bar_final") && j["bar_final"].is_boolean()) s.bar_final = j["bar_final"].get<bool>();
    text_of("bar_time", s.bar_time);
    text_of("source", s.source);
    text_of("note", s.note);
    if (s.colour == "unknown" || s.as_of.empty()) return std::nullopt;
    return s;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string qqq_traffic_light_colour(std::optional<double> z, double green_band, double red_z) {
  if (!z || std::isnan(*z)) return "unknown";
  if (*z >= red_z - TRAFFIC_EPS) return "red";
  for (double k : {0.0, 1.0, -1.0})
    if (std::fabs(*z - k) <= green_band + TRAFFIC_EPS) return "green";
  return "orange";
}

QqqTrafficLight qqq_traffic_light(const std::vector<materials::PriceBar>& rows, const std::optional<std::string>& as_of,
                                  double green_band, double red_z, double drawdown_pct, long seasoning) {
  QqqTrafficLight out;
  if (rows.empty()) {
    out.note = "no QQQ price history";
    return out;
  }
  const std::string day = as_of ? as_of->substr(0, 10) : materials::date_text(rows.back().date);
  std::vector<materials::PriceBar> kept;
  for (const auto& r : rows)
    if (materials::date_text(r.date) <= day) kept.push_back(r);
  out.as_of = day;
  if (kept.empty() || materials::date_text(kept.back().date) != day) {
    out.note = "no QQQ bar for " + day;
    return out;
  }
  AvwapOptions options;
  options.drawdown_pct = drawdown_pct;
  options.seasoning = seasoning;
  const AvwapLineSeries lines = avwap_daily_lines(kept, options);
  const AvwapTouch touch = avwap_close_touch(lines, day, green_band, avwap_parse_lines(TRAFFIC_LINES));
  if (!is_number(touch.z)) {
    out.note = "no confirmed anchored-VWAP anchor yet";
    return out;
  }
  out.colour = qqq_traffic_light_colour(touch.z, green_band, red_z);
  out.close = lines.at(day).close;
  out.z = touch.z;
  out.line = touch.line;
  out.dist_sigma = touch.dist_sigma;
  out.anchor_date = touch.anchor_date;
  out.main = touch.avwap_used;
  out.sigma = touch.sigma_used;
  if (out.main && out.sigma) {
    out.plus1 = *out.main + *out.sigma;
    out.minus1 = *out.main - *out.sigma;
    out.plus2 = *out.main + 2.0 * *out.sigma;
  }
  return out;
}

QqqTrafficLight resolve_qqq_traffic_light(const V13Config& config, const std::optional<DailyCandle>& qqq_candle) noexcept {
  try {
    std::string source;
    std::vector<materials::PriceBar> rows = rows_of_chart(config.paths.data_dir / AVWAP_HISTORY_FILENAME);
    if (!rows.empty()) {
      source = "cache";
    } else {
      rows = rows_of_chart(config.paths.week_dir / AVWAP_HISTORY_FILENAME);
      if (!rows.empty()) source = "bundle";
    }
    bool last_from_cache = source == "cache";
    const std::vector<materials::PriceBar> regime = _qqq_rows_from_regime_csv(config);
    if (!rows.empty() && !regime.empty()) {
      const materials::DateTime last = rows.back().date;
      for (const auto& r : regime) {
        if (r.date == last) {
          rows.back() = r;
          last_from_cache = false;
        } else if (r.date > last) {
          rows.push_back(r);
          last_from_cache = false;
        }
      }
      source += "+regime_csv";
    } else if (!regime.empty()) {
      rows = regime;
      source = "regime_csv";
    }
    bool bar_final = !last_from_cache;
    if (qqq_candle) {
      const std::string day = iso_date(qqq_candle->session_date);
      std::erase_if(rows, [&](const materials::PriceBar& r) { return materials::date_text(r.date) >= day; });
      rows.push_back({materials::DateTime{date::sys_days{qqq_candle->session_date}}, 0.0, qqq_candle->high.to_double(),
                      qqq_candle->low.to_double(), qqq_candle->close.to_double(), candle_volume(*qqq_candle)});
      source += source.empty() ? "cycle_candle" : "+cycle_candle";
      bar_final = false;
    }
    QqqTrafficLight light = qqq_traffic_light(rows, std::nullopt, TRAFFIC_GREEN_BAND, TRAFFIC_RED_Z,
                                              config.risk_rules.avwap_drawdown_pct.to_double(),
                                              static_cast<long>(config.risk_rules.avwap_seasoning));
    light.source = source;
    light.bar_final = bar_final;
    // The cycle's candle runs to the decision time of its session.
    if (qqq_candle) {
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(config.decision_time).count();
      light.bar_time = fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
    }
    return light;
  } catch (const std::exception& e) {
    QqqTrafficLight light;
    light.note = "resolution failed (" + error_kind(e) + ": " + e.what() + ")";
    return light;
  } catch (...) {
    QqqTrafficLight light;
    light.note = "resolution failed (unknown)";
    return light;
  }
}

std::string describe_qqq_traffic_light(const QqqTrafficLight& light) {
  if (light.colour == "unknown" || !is_number(light.z))
    return "QQQ traffic light: no reading (" + (light.note.empty() ? std::string("no data") : light.note) + ").";
  auto num = [](const std::optional<double>& v) { return v ? fmt::format("{:.2f}", *v) : std::string("None"); };
  auto sig = [](const std::optional<double>& v) { return v ? fmt::format("{:+.2f}", *v) : std::string("None"); };
  std::string colour = light.colour;
  for (char& c : colour) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return fmt::format(
      "QQQ traffic light {}: QQQ {} is {} sigma from its anchored-VWAP main line {} (lines: -1 sigma {}, +1 sigma {}, "
      "+2 sigma {}; nearest {} at {} sigma), as of {} ({}); anchor {}.",
      colour, num(light.close), sig(light.z), num(light.main), num(light.minus1), num(light.plus1), num(light.plus2),
      light.line, sig(light.dist_sigma), light.as_of, light.bar_final ? "final close" : "in-session bar, not the close",
      light.anchor_date);
}

json traffic_light_json(const QqqTrafficLight& light) {
  return json{{"colour", light.colour},
              {"as_of", light.as_of},
              {"close", number_or_null(light.close)},
              {"z", number_or_null(light.z)},
              {"line", light.line},
              {"dist_sigma", number_or_null(light.dist_sigma)},
              {"main", number_or_null(light.main)},
              {"sigma", number_or_null(light.sigma)},
              {"plus1", number_or_null(light.plus1)},
              {"minus1", number_or_null(light.minus1)},
              {"plus2", number_or_null(light.plus2)},
              {"anchor_date", light.anchor_date},
              {"bar_final", light.bar_final},
              {"bar_time", light.bar_time},
              {"source", light.source},
              {"note", light.note}};
}

fs::path traffic_light_state_path(const V13Config& config) {
  return config.paths.risk_state_path.parent_path() / TRAFFIC_STATE_FILENAME;
}

void publish_qqq_traffic_light(const V13Config& config, const QqqTrafficLight& light, Clock& clock,
                               const Status& say) noexcept {
  try {
    const std::string line = describe_qqq_traffic_light(light);
    orvik::say(say, line);
    if (light.colour != "unknown") {
      try {
        const auto stored = _stored_qqq_traffic_light(config);
        const bool from_candle = light.source.find("cycle_candle") != std::string::npos;
        const bool keep = stored && (stored->as_of > light.as_of ||
                                     (stored->as_of == light.as_of && !light.bar_final && !from_candle));
        if (!keep) {
          const fs::path path = traffic_light_state_path(config);
          fs::create_directories(path.parent_path());
          _atomic_write_text(path, dump_json(traffic_light_json(light), JsonStyle{-1, true, false}), clock);
        }
      } catch (...) {
        // The gauge never stops the engine; the event below still goes out.
      }
    }
    emit_event(config, clock, "traffic_light", line,
               json{{"alert_level", "skip"},
                    {"colour", light.colour},
                    {"as_of", light.as_of},
                    {"qqq_z", number_or_null(light.z)},
                    {"qqq_close", number_or_null(light.close)},
                    {"bar_final", light.bar_final}});
  } catch (...) {
  }
}

namespace {

std::optional<fs::file_time_type> written_at(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

QqqTrafficLight current_qqq_traffic_light(const V13Config& config) noexcept {
  const QqqTrafficLight computed = resolve_qqq_traffic_light(config);
  const auto stored = _stored_qqq_traffic_light(config);
  if (!stored) return computed;
  if (computed.colour == "unknown" || stored->as_of > computed.as_of) return *stored;
  if (stored->as_of == computed.as_of && (stored->bar_final || !computed.bar_final)) return *stored;
  if (stored->as_of == computed.as_of) {
    // The runner's in-session reading of this session against a close of it read here: the
    // close is the newer reading only when its history was written after the reading was.
    try {
      const auto reading = written_at(traffic_light_state_path(config));
      std::optional<fs::file_time_type> history;
      for (const fs::path& p : {config.paths.data_dir / AVWAP_HISTORY_FILENAME,
                                config.paths.week_dir / AVWAP_HISTORY_FILENAME,
                                historical_daily_path(config.paths.data_dir, "QQQ")})
        if (const auto t = written_at(p); t && (!history || *t > *history)) history = t;
      if (reading && (!history || *history <= *reading)) return *stored;
    } catch (...) {
      return *stored;
    }
  }
  return computed;
}

std::optional<int> qqq_traffic_light_age_sessions(const std::string& as_of, SysTime now) noexcept {
  try {
    const auto reading = parse_iso_date(std::string_view(as_of).substr(0, 10));
    if (!reading) return std::nullopt;
    const EasternTime et = to_eastern(now);
    const auto local = et.get_local_time();
    const Date today{date::floor<date::days>(local)};
    const auto time_of_day = std::chrono::duration_cast<TimeOfDay>(local - date::floor<date::days>(local));
    const auto close = market_close_time(today);
    Date expected = close && time_of_day >= *close ? today : previous_trading_day(today);
    int sessions = 0;
    while (date::sys_days{expected} > date::sys_days{*reading} && sessions < 400) {
      ++sessions;
      expected = previous_trading_day(expected);
    }
    return sessions;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orvik::live
