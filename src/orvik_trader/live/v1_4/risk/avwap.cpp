/*
 * Computes volume-weighted average price lines anchored at confirmed drawdown lows, and turns the
 * close's distance from them into an open-risk cap and a load-day state. Anchors are found first,
 * then running sums from the active anchor give a z per day, which the cap, the touch test and the
 * day state all read. Rows come from a chart-form JSON file or a daily CSV, and the refresh code
 * rewrites such a JSON file. Rows must be in ascending date order, because anchors, replay and the
 * previous day depend on position. No state is kept in memory between calls.
 */
#include "orvik_trader/live/v1_4/risk/avwap.h"

#include <algorithm>
#include <cmath>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/materials/series.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

using materials::DateTime;
using materials::PriceBar;
using materials::date_text;

// The day of the low and the later day on which it became known. Keeping both stops a line from
// appearing before its anchor could have been recognised.
struct Anchor {
  DateTime date;
  DateTime confirmed;
};

// Tracks the highest close and, once a close is at least drawdown_pct below it, the lowest such
// close. A candidate is confirmed when `seasoning` rows pass without an equal or lower close. With
// 0.2 and 3, a peak of 100 followed by 79, 78, 81, 82, 83 anchors at 78 and confirms at 83.
std::vector<Anchor> find_anchors(const std::vector<PriceBar>& rows, double drawdown_pct, long seasoning) {
  std::vector<Anchor> anchors;
  if (rows.empty()) return anchors;
  double peak = rows.front().close;
  std::optional<std::size_t> candidate;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double close = rows[i].close;
    if (close > peak) peak = close;
    // An equal close also moves the candidate forward, so seasoning counts from the latest of
    // equal lows.
    if (close <= peak * (1.0 - drawdown_pct) && (!candidate || close <= rows[*candidate].close)) candidate = i;
    if (candidate && static_cast<long>(i - *candidate) == seasoning) {
      anchors.push_back({rows[*candidate].date, rows[i].date});
      candidate.reset();
      // The peak restarts at the confirming close, so the next anchor needs a fresh drawdown from
      // here and not from the old high.
      peak = close;
    }
  }
  return anchors;
}

// Floor, not truncation, keeps stamps before 1970 on their own day: -1 second belongs to 31
// December 1969.
DateTime utc_day_of(long long seconds) {
  return std::chrono::floor<std::chrono::days>(DateTime{std::chrono::seconds{seconds}});
}

// Gives back the stamp that utc_day_of maps to the same day, so dates survive a write and a read.
// Text that does not begin with an ISO date throws.
long long utc_midnight_of(const std::string& date_text) {
  auto d = parse_iso_date(date_text.substr(0, 10));
  if (!d) throw ValueError("bad row date '" + date_text + "'");
  return std::chrono::duration_cast<std::chrono::seconds>(date::sys_days{*d}.time_since_epoch()).count();
}

struct ChartArrays {
  json timestamps, open, high, low, close, volume;
};

// Missing keys and wrong shapes inside the document become a ValueError naming the path; read and
// parse failures pass through unchanged.
ChartArrays chart_arrays(const fs::path& path) {
  json doc = parse_json(read_file_or_throw(path));
  ChartArrays a;
  try {
    const json& result = doc.at("chart").at("result").at(0);
    const json& quote = result.at("indicators").at("quote").at(0);
    a.timestamps = result.at("timestamp");
    a.high = quote.at("high");
    a.low = quote.at("low");
    a.close = quote.at("close");
    // A missing volume column becomes an empty list, which brings zipped_length to 0, so neither
    // loader returns rows.
    a.volume = quote.contains("volume") ? quote["volume"] : json::array();
    a.open = quote.contains("open") ? quote["open"] : json::array();
  } catch (const json::exception& e) {
    throw ValueError("QQQ history " + path.string() + " is not in the chart form (" + e.what() + ")");
  }
  // The open column is left out of this check because number_at reads anything that is not a list
  // as having no value.
  for (const json* arr : {&a.timestamps, &a.high, &a.low, &a.close, &a.volume})
    if (!arr->is_array()) throw ValueError("QQQ history " + path.string() + " holds a column that is not a list");
  return a;
}

// A null or an index past the end is a gap the callers can skip; a value of another type throws
// and rejects the whole file.
std::optional<double> number_at(const json& arr, std::size_t i) {
  if (!arr.is_array() || i >= arr.size() || arr[i].is_null()) return std::nullopt;
  if (!arr[i].is_number()) throw ValueError("QQQ history holds a value that is not a number");
  return arr[i].get<double>();
}

// The day of a row's time stamp (whole seconds since 1970, UTC); a stamp that is no number
// or lies far beyond any trading day (too large for the count of seconds) is a malformed file.
DateTime day_of_stamp(const json& stamp) {
  if (!stamp.is_number()) throw ValueError("QQQ history holds a timestamp that is not a number");
  if (!(std::fabs(stamp.get<double>()) < 1e12))
    throw ValueError("QQQ history holds a timestamp out of range: " + stamp.dump());
  return utc_day_of(stamp.get<long long>());
}

// The shortest column sets the row count, so columns of unequal length are never read past their
// end. Open does not count, since it is optional.
std::size_t zipped_length(const ChartArrays& a) {
  return std::min({a.timestamps.size(), a.high.size(), a.low.size(), a.close.size(), a.volume.size()});
}

// Both edges count as inside, and a NaN z is outside every band.
bool within_band(double z, double line, double band) { return std::fabs(z - line) <= band; }

}  // namespace

// Rows before the first confirmation have no entry, and neither have rows whose summed volume is
// not above 0. Two bars of equal volume with typical prices 10 and 12 give vwap 11, variance 122 -
// 121 = 1 and sigma 1, so a close of 12 has z = 1.
AvwapLineSeries avwap_daily_lines(const std::vector<PriceBar>& rows, const AvwapOptions& options) {
  std::vector<Anchor> anchors = find_anchors(rows, options.drawdown_pct, options.seasoning);
  // The cutoff tests the day of the low, not the confirmation day, so an anchor dated by the
  // cutoff may still take effect later.
  if (options.cutoff)
    std::erase_if(anchors, [&](const Anchor& a) { return date_text(a.date) > *options.cutoff; });
  AvwapLineSeries out;
  std::size_t next = 0;
  std::optional<DateTime> active;
  double sv = 0.0, stpv = 0.0, stp2v = 0.0;
  auto add = [&](const PriceBar& r) {
    const double tp = (r.high + r.low + r.close) / 3.0;
    sv += r.volume;
    stpv += tp * r.volume;
    stp2v += tp * tp * r.volume;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // When several anchors are confirmed by the same row, the last one wins, since each pass
    // resets the sums.
    while (next < anchors.size() && anchors[next].confirmed <= rows[i].date) {
      active = anchors[next].date;
      sv = stpv = stp2v = 0.0;
      std::size_t start = 0;
      while (start < i && rows[start].date != *active) ++start;
      // Replays the bars from the low up to the row before this one; the current row is added
      // once, after the loop. Starting this replay at 0 or running it through i would count volume
      // wrongly.
      for (std::size_t k = start; k < i; ++k) add(rows[k]);
      ++next;
    }
    if (!active) continue;
    add(rows[i]);
    if (!(sv > 0.0)) continue;
    const double vwap = stpv / sv;
    // Rounding can push the difference to zero or slightly below; the floor keeps the square root
    // defined and the division by sigma finite.
    const double variance = std::max(stp2v / sv - vwap * vwap, 1e-9);
    const double sigma = std::sqrt(variance);
    out[date_text(rows[i].date)] =
        AvwapLine{vwap, sigma, (rows[i].close - vwap) / sigma, date_text(*active), rows[i].close};
  }
  return out;
}

std::map<std::string, double> avwap_daily_z(const std::vector<PriceBar>& rows, const AvwapOptions& options) {
  std::map<std::string, double> out;
  for (const auto& [date, line] : avwap_daily_lines(rows, options)) out[date] = line.z;
  return out;
}

// The tail test comes before the lines, so a z of 2.1 gets the tail cap even if a line at 2 lies
// within the band. A missing or NaN z, or one near no line, leaves the base cap.
Decimal avwap_open_risk_cap(std::optional<double> z, const Decimal& base_cap, const Decimal& line_cap,
                            const Decimal& tail_cap, const Decimal& band_width, const std::vector<double>& lines) {
  if (!z || std::isnan(*z)) return base_cap;
  if (*z > 2.0) return tail_cap;
  const double band = band_width.to_double();
  for (double line : lines)
    if (within_band(*z, line, band)) return line_cap;
  return base_cap;
}

// Every failure ends in the base cap with no z, so a bad history file cannot stop the caller. A
// disabled gate or a base that is not above 0 returns before any file is read.
EffectiveCap avwap_effective_open_risk_cap(const V13Config& config, const std::string& as_of_text, const Status& say) {
  const V13RiskRules& rules = config.risk_rules;
  const Decimal base = rules.open_risk_cap_pct;
  if (!rules.avwap_gate_enabled || !(base > Decimal(0))) return {base, std::nullopt};
  try {
    const std::string as_of = as_of_text.substr(0, 10);
    const fs::path cache = config.paths.data_dir / AVWAP_HISTORY_FILENAME;
    std::vector<PriceBar> rows;
    std::error_code ec;
    if (fs::exists(cache, ec)) rows = load_qqq_avwap_rows(cache);
    // The CSV is used only when the cache is absent or yields no rows. A cache that fails to parse
    // throws and goes straight to the base cap.
    if (rows.empty()) rows = _qqq_rows_from_regime_csv(config);
    // Later rows are dropped so that the answer for a past day uses only what was known then.
    // Comparing text works because ISO dates sort in date order.
    std::erase_if(rows, [&](const PriceBar& r) { return date_text(r.date) > as_of; });
    if (rows.empty()) {
      // The qualified name is needed because the parameter `say` hides the function.
      orvik::say(say, "AVWAP gate: no usable QQQ history; using the base open-risk cap this cycle.");
      return {base, std::nullopt};
    }
    AvwapOptions options;
    options.drawdown_pct = rules.avwap_drawdown_pct.to_double();
    options.seasoning = rules.avwap_seasoning;
    const auto zs = avwap_daily_z(rows, options);
    std::optional<double> z;
    // Only a row dated exactly as_of counts. On a day without one, z stays empty and the base cap
    // applies.
    if (auto it = zs.find(as_of); it != zs.end()) z = it->second;
    // Line and tail caps are relative to a base of 0.04, so they shrink or grow with the
    // configured base: a base of 0.02 halves both.
    const Decimal scale = base / decimal_from("0.04");
    const Decimal cap = avwap_open_risk_cap(z, base, rules.avwap_line_cap * scale, rules.avwap_tail_cap * scale,
                                            rules.avwap_band_width);
    return {cap, z};
  } catch (const std::exception& e) {
    orvik::say(say, "AVWAP gate: cap resolution failed (" + error_kind(e) + ": " + e.what() +
                        "); using the base cap.");
    return {base, std::nullopt};
  }
}

// For the line calculation: rows with a gap or zero volume are dropped, and open is set to 0
// because the sums never use it.
std::vector<PriceBar> load_qqq_avwap_rows(const fs::path& path) {
  const ChartArrays a = chart_arrays(path);
  std::vector<PriceBar> rows;
  const std::size_t n = zipped_length(a);
  for (std::size_t i = 0; i < n; ++i) {
    auto h = number_at(a.high, i), l = number_at(a.low, i), c = number_at(a.close, i), v = number_at(a.volume, i);
    if (!h || !l || !c || !v || *v == 0.0) continue;
    rows.push_back({day_of_stamp(a.timestamps[i]), 0.0, *h, *l, *c, *v});
  }
  return rows;
}

// For rebuilding the file: unlike load_qqq_avwap_rows it keeps rows without volume, as 0, and
// fills a missing open with the close, so a rewrite does not lose those days.
std::vector<PriceBar> _avwap_rows_from_chart_json(const fs::path& path) {
  const ChartArrays a = chart_arrays(path);
  std::vector<PriceBar> rows;
  const std::size_t n = zipped_length(a);
  for (std::size_t i = 0; i < n; ++i) {
    auto h = number_at(a.high, i), l = number_at(a.low, i), c = number_at(a.close, i);
    if (!h || !l || !c) continue;
    auto o = number_at(a.open, i);
    rows.push_back({day_of_stamp(a.timestamps[i]), o ? *o : *c, *h, *l, *c,
                    number_at(a.volume, i).value_or(0.0)});
  }
  return rows;
}

json _avwap_chart_json(const std::vector<PriceBar>& rows) {
  json ts = json::array(), open = json::array(), high = json::array(), low = json::array(), close = json::array(),
       volume = json::array();
  for (const auto& r : rows) {
    ts.push_back(utc_midnight_of(date_text(r.date)));
    open.push_back(r.open);
    high.push_back(r.high);
    low.push_back(r.low);
    close.push_back(r.close);
    volume.push_back(std::isnan(r.volume) ? 0.0 : r.volume);
  }
  json quote = {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}};
  json result = {{"timestamp", ts}, {"indicators", {{"quote", json::array({quote})}}}};
  return json{{"chart", {{"result", json::array({result})}}}};
}

void _write_avwap_json(const fs::path& destination, const std::vector<PriceBar>& rows) {
  write_file_atomic(destination, dump_json(_avwap_chart_json(rows), JsonStyle{-1, false, false}));
}

// Without an API key the answer is empty. The context is a copy, so filling in its clock does not
// alter the caller's.
std::vector<PriceBar> fetch_qqq_full_history_rows_fmp(Clock& clock, materials::PriceHistoryContext context) {
  if (context.clock == nullptr) context.clock = &clock;
  if (!materials::fmp_api_key(context)) return {};
  const auto today = date::sys_days{eastern_date(clock.utc_now())};
  std::vector<PriceBar> bars =
      materials::fetch_fmp_daily_frame("QQQ", materials::make_date(1999, 3, 10), materials::make_date(2010, 12, 31),
                                       context);
  const auto recent = materials::fetch_fmp_daily_frame("QQQ", materials::make_date(2011, 1, 1),
                                                        materials::DateTime{today}, context);
  bars.insert(bars.end(), recent.begin(), recent.end());
  std::stable_sort(bars.begin(), bars.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
  std::vector<PriceBar> rows;
  for (const auto& b : bars) {
    PriceBar row{std::chrono::floor<std::chrono::days>(b.date), b.open, b.high, b.low, b.close,
                 std::isnan(b.volume) ? 0.0 : b.volume};
    // Bars are cut to whole days first, so two bars of one day meet here and the later in sorted
    // order replaces the earlier.
    if (!rows.empty() && rows.back().date == row.date) rows.back() = row;
    else rows.push_back(row);
  }
  return rows;
}

// Any failure gives an empty list, which the cap code reports as no usable history.
std::vector<PriceBar> _qqq_rows_from_regime_csv(const V13Config& config) {
  try {
    const fs::path csv = historical_daily_path(config.paths.data_dir, "QQQ");
    const DailyPriceTable table = load_daily_price_csv(csv, "QQQ");
    std::vector<PriceBar> rows;
    for (const auto& r : table.rows) {
      if (std::isnan(r.volume) || !(r.volume > 0.0)) continue;
      rows.push_back({r.date, 0.0, r.high, r.low, r.close, r.volume});
    }
    return rows;
  } catch (...) {
    return {};
  }
}

// The result tells whether a file is at the destination, not whether it was renewed. A fetched
// history is preferred; otherwise the bundled file, or else the current one, is extended with
// newer CSV rows.
bool refresh_qqq_avwap_history(const fs::path& destination, Clock& clock, const AvwapRefreshSources& sources) {
  auto exists = [&] {
    std::error_code ec;
    return fs::exists(destination, ec);
  };
  try {
    if (exists()) {
      const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(destination));
      // One write per Eastern calendar day is enough; a file already written today is kept without
      // asking any source.
      if (eastern_date(std::chrono::time_point_cast<SysTime::duration>(written)) == eastern_date(clock.utc_now()))
        return true;
    }
    std::vector<PriceBar> rows;
    bool from_fmp = false;
    if (sources.fetch_full_history) {
      try {
        rows = sources.fetch_full_history();
      } catch (...) {
        rows.clear();
      }
    }
    from_fmp = !rows.empty();
    if (!from_fmp) {
      std::error_code ec;
      std::optional<fs::path> base;
      if (sources.bundled && fs::exists(*sources.bundled, ec)) base = *sources.bundled;
      else if (exists()) base = destination;
      if (base) {
        try {
          rows = _avwap_rows_from_chart_json(*base);
        } catch (...) {
          rows.clear();
        }
      }
      if (sources.regime_csv && fs::exists(*sources.regime_csv, ec)) {
        DailyPriceTable table = load_daily_price_csv(*sources.regime_csv, "QQQ");
        std::stable_sort(table.rows.begin(), table.rows.end(),
                         [](const auto& a, const auto& b) { return a.date < b.date; });
        const std::optional<DateTime> last = rows.empty() ? std::nullopt : std::optional(rows.back().date);
        for (const auto& r : table.rows) {
          // Only CSV days after the last base row are appended, so overlapping days are not
          // doubled. With an empty base, the whole CSV is taken.
          if (last && !(r.date > *last)) continue;
          rows.push_back({r.date, r.open, r.high, r.low, r.close, std::isnan(r.volume) ? 0.0 : r.volume});
        }
      }
    }
    if (rows.empty()) return exists();
    // A short fetched history is refused in favour of whatever file exists, without trying the
    // bundled file or the CSV.
    if (from_fmp && rows.size() < 2000) return exists();
    if (exists()) {
      std::size_t held = 0;
      try {
        held = load_qqq_avwap_rows(destination).size();
      } catch (...) {
        // A destination that cannot be read counts as holding nothing, so the new rows may replace
        // it.
        held = 0;
      }
      // Guards a longer history against a shorter one, with five rows of slack: against 6000 held
      // rows, 5995 new ones are written and 5994 are not.
      if (held > 0 && rows.size() + 5 < held) return true;
    }
    _write_avwap_json(destination, rows);
    return true;
  } catch (...) {
    return exists();
  }
}

// Empty pieces are skipped and tokens with the same name give one entry, in order of first
// appearance. An unknown token, or text without tokens, throws.
std::vector<std::pair<std::string, double>> avwap_parse_lines(std::string_view text) {
  std::vector<std::pair<std::string, double>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string piece = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    const AvwapLineToken* found = nullptr;
    for (const auto& t : AVWAP_LINE_TOKENS)
      if (t.token == piece) found = &t;
    if (!found) throw ValueError("unknown line token '" + piece + "' (allowed: main/0, +1/1, -1)");
    const std::string name(found->name);
    if (std::none_of(out.begin(), out.end(), [&](const auto& p) { return p.first == name; }))
      out.emplace_back(name, found->offset);
  }
  if (out.empty()) throw ValueError("no line tokens");
  return out;
}

// Measures against the nearest line only. On a tie the line listed first wins: z 0.5 between lines
// at 0 and 1 takes whichever comes earlier. A date without a line returns untouched and without z.
AvwapTouch avwap_close_touch(const AvwapLineSeries& series, const std::string& date, double band,
                             const std::vector<std::pair<std::string, double>>& line_set) {
  AvwapTouch t;
  t.date = date;
  auto it = series.find(date);
  if (it == series.end()) return t;
  const AvwapLine& v = it->second;
  t.z = v.z;
  t.avwap_used = v.vwap;
  t.sigma_used = v.sigma;
  t.anchor_date = v.anchor_date;
  const std::pair<std::string, double>* nearest = nullptr;
  for (const auto& line : line_set)
    if (!nearest || std::fabs(v.z - line.second) < std::fabs(v.z - nearest->second)) nearest = &line;
  if (!nearest) return t;
  t.line = nearest->first;
  t.dist_sigma = v.z - nearest->second;
  t.touched = within_band(v.z, nearest->second, band);
  return t;
}

// Cuts the rows at the session, builds one series and tests both the session and the last earlier
// row day. Sums only run forward, so the earlier day's line is unaffected by the session's bar.
// Bad line text throws before any work.
AvwapLoadState avwap_load_day_state(const std::vector<PriceBar>& rows, const std::string& session_date,
                                    const LoadDayOptions& options) {
  const auto line_set = avwap_parse_lines(options.lines);
  std::vector<PriceBar> kept;
  for (const auto& r : rows)
    if (date_text(r.date) <= session_date) kept.push_back(r);
  AvwapOptions avwap;
  avwap.drawdown_pct = options.drawdown_pct;
  avwap.seasoning = options.seasoning;
  const AvwapLineSeries series = avwap_daily_lines(kept, avwap);
  const AvwapTouch today = avwap_close_touch(series, session_date, options.band, line_set);
  std::string prev_date;
  for (const auto& r : kept) {
    std::string day = date_text(r.date);
    if (day < session_date) prev_date = std::move(day);
  }
  const bool prev_touched =
      !prev_date.empty() && avwap_close_touch(series, prev_date, options.band, line_set).touched;
  // The previous touch may have been on another line: touching one yesterday and a different one
  // today is not a first touch. A previous day without a line counts as untouched.
  const bool first_touch = today.touched && !prev_touched;

  AvwapLoadState s;
  s.enabled = true;
  // With first_touch_only, the second of two touching days in a row is not a load day; without it,
  // both are.
  s.load_day = today.touched && (first_touch || !options.first_touch_only);
  s.touched = today.touched;
  s.first_touch = first_touch;
  s.prev_touched = prev_touched;
  s.line = today.line;
  s.z = today.z;
  s.dist_sigma = today.dist_sigma;
  s.anchor_date = today.anchor_date;
  s.prev_date = prev_date;
  s.band = options.band;
  s.lines = options.lines;
  s.note = today.z ? "" : "no confirmed AVWAP anchor yet for this date";
  return s;
}

}  // namespace orvik::live
