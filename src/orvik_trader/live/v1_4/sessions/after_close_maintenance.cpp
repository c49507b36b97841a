#include "orvik_trader/live/v1_4/sessions/after_close_maintenance.h"

#include <algorithm>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/csv.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/live/v1_4/book/price_history.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/risk/traffic_light.h"
#include "orvik_trader/live/v1_4/sessions/child_lines.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_base/broker_candle.h"
#include "orvik_trader/live/v1_4_base/file_reading.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/regime.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "orvik_trader/materials/week_layout.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

constexpr std::size_t ZONE_LINES_KEPT = 30;
constexpr std::size_t ZONE_LINES_IN_STATUS = 8;
constexpr std::string_view REPORT_PREFIX = "after_close_maintenance_v1_4_";
constexpr std::array<std::string_view, 11> ZONE_CHANGE_COLUMNS = {
    "symbol", "change_type", "zone_id", "previous_as_of", "latest_as_of", "zone_type",
    "status", "role",        "low",     "high",           "details"};

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string rstrip(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' || s[end - 1] == '\n')) --end;
  return std::string(s.substr(0, end));
}

fs::path maintenance_dir_of(const fs::path& week_dir) { return week_dir / v13_state_subdir() / MAINTENANCE_DIR; }

// The last report of the session in the folder by name (the newest stamp).
std::optional<fs::path> last_report_in(const fs::path& dir, const Date& session_date) {
  const std::string prefix = std::string(REPORT_PREFIX) + iso_date(session_date) + "_";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::optional<std::string> last;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > prefix.size() + 5 && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - 5, 5, ".html") == 0 && (!last || name > *last)) {
      last = name;
    }
  }
  if (!last) return std::nullopt;
  return dir / *last;
}

// Every zone-change row with the full column set, in order; absent cells empty.
std::vector<CsvRecord> full_zone_change_rows(const std::vector<CsvRecord>& rows) {
  std::vector<CsvRecord> out;
  out.reserve(rows.size());
  for (const CsvRecord& row : rows) {
    CsvRecord full;
    for (std::string_view column : ZONE_CHANGE_COLUMNS) {
      CsvValue value;
      for (const auto& [key, v] : row) {
        if (key == column) value = v;
      }
      full.emplace_back(std::string(column), value);
    }
    out.push_back(std::move(full));
  }
  return out;
}

std::vector<CsvRecord> position_rows(const std::vector<PositionSnapshot>& positions) {
  std::vector<CsvRecord> out;
  for (const PositionSnapshot& p : positions) {
    out.push_back({{"account", p.account}, {"symbol", p.symbol}, {"quantity", p.quantity},
                   {"average_cost", p.average_cost}});
  }
  return out;
}

struct ZoneRebuild {
  std::string status;
  bool failed = false;
};

ZoneRebuild rebuild_zones(const V13Config& config, const Date& active, const MaintenanceOptions& options,
                          const Status& say, std::vector<std::string>& warnings) {
  const bool available = options.zone_builder_available
                             ? *options.zone_builder_available
                             : options.zone_builder_program.has_value() || _shared_zone_builder_available();
  if (!available) {
    const std::string status = "not run: shared balanced 1D zone engine not found at " + zone_builder_module();
    warnings.push_back(status);
    return {status, true};
  }
  orvik::say(say, "Rebuilding V1.4 balanced 1D zones via the shared balanced 1D zone engine.");
  const std::vector<std::string> args = {"--week-dir", config.paths.week_dir.string(), "--end-date", iso_date(active)};
  std::deque<std::string> kept;
  try {
    std::vector<std::string> argv;
    if (options.zone_builder_program) {
      argv = *options.zone_builder_program;
      argv.insert(argv.end(), args.begin(), args.end());
    } else {
      argv = zone_builder_command(args, true);
    }
    platform::ChildOptions child;
    child.working_dir = options.working_dir ? *options.working_dir : install_root();
    const RelayedChildResult r =
        run_child_relaying_lines(argv, child, options.zone_build_timeout, [&](const std::string& raw) {
          const std::string line = rstrip(raw);
          if (trim_view(line).empty()) return;
          orvik::say(say, "  zones| " + line);
          kept.push_back(line);
          if (kept.size() > ZONE_LINES_KEPT) kept.pop_front();
        });
    if (r.timed_out) {
      const std::string status =
          fmt::format("timed out after {} seconds; the zone builder was stopped",
                      std::chrono::duration_cast<std::chrono::duration<double>>(options.zone_build_timeout).count());
      warnings.push_back(status);
      orvik::say(say, "V1.4 balanced 1D zone rebuild " + status + ".");
      return {status, true};
    }
    if (r.exit_code == 0) {
      orvik::say(say, "V1.4 balanced 1D zone rebuild completed.");
      return {"completed (shared balanced 1D zone engine)", false};
    }
    const std::size_t from = kept.size() > ZONE_LINES_IN_STATUS ? kept.size() - ZONE_LINES_IN_STATUS : 0;
    const std::vector<std::string> last(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end());
    const std::string status = fmt::format("failed with exit code {}: {}", r.exit_code, join(last, " | "));
    warnings.push_back(status);
    orvik::say(say, fmt::format("V1.4 balanced 1D zone rebuild failed with exit code {}.", r.exit_code));
    return {status, true};
  } catch (const std::exception& e) {
    const std::string status = std::string("failed: ") + e.what();
    warnings.push_back(status);
    orvik::say(say, status);
    return {status, true};
  }
}

}  // namespace

fs::path _regime_csv_path(const V13Config& config, const std::string& symbol) {
  try {
    return historical_daily_path(config.paths.data_dir, symbol);
  } catch (const Error&) {
    return config.paths.data_dir / (ascii_lower(symbol) + std::string(materials::REGIME_FILE_SUFFIX));
  }
}

std::set<std::string> _open_held_symbols(const V13Config& config, Clock& clock) noexcept {
  std::set<std::string> out;
  try {
    for (const auto& [symbol, position] : load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock))) {
      if (position.status == "open") out.insert(symbol);
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

void _alert_zone_rebuild_failure(const V13Config& config, Clock& clock, const std::string& status) noexcept {
  try {
    const std::string week = config.paths.week_dir.filename().string();
    json payload = json::object();
    payload["week_dir"] = week;
    payload["zone_rebuild_status"] = status;
    emit_event(config, clock, "risk_alert",
               fmt::format("ZONE REBUILD FAILED for {}: {} — the active week may have missing or stale zones; affected "
                           "symbols will be SILENTLY SKIPPED for entries until this is repaired.",
                           week, status),
               payload);
  } catch (...) {
  }
}

std::string merged_days_note(const std::vector<Date>& days) {
  // A history that was years short would otherwise list every date on one status line (a
  // line of tens of thousands of characters in the investor's Runtime Log).
  if (days.size() > MERGED_DAYS_LISTED) {
    return iso_date(days.front()) + " to " + iso_date(days.back()) + " (" + std::to_string(days.size()) + " days)";
  }
  std::vector<std::string> texts;
  for (const Date& d : days) texts.push_back(iso_date(d));
  return join(texts, ", ");
}

std::vector<Date> _merge_daily_bars_csv(const fs::path& path, const std::vector<HistoricalBar>& bars,
                                        const Date& through, bool overwrite) noexcept {
  try {
    std::error_code ec;
    if (bars.empty() || !fs::exists(path, ec)) return {};
    std::map<date::sys_days, DailyRowValues> incoming;
    for (const HistoricalBar& bar : bars) {
      try {
        const auto local = bar.timestamp.get_local_time();
        const date::sys_days day{std::chrono::floor<date::days>(local).time_since_epoch()};
        if (day > date::sys_days(through)) continue;
        const DailyRowValues values{bar.open.to_double(), bar.high.to_double(), bar.low.to_double(),
                                    bar.close.to_double(),
                                    bar.volume.to_double() * materials::IBKR_US_STOCK_VOLUME_LOT};
        incoming[day] = values;  // a later bar of the same date wins
      } catch (...) {
        // An unreadable bar is left out.
      }
    }
    const CsvTable table = parse_csv(read_file_or_throw(path));
    const auto ts = table.column("timestamp");
    if (!ts) return {};
    std::set<date::sys_days> present;
    for (const auto& stamp : read_timestamp_column(path, table, *ts)) {
      if (stamp) present.insert(std::chrono::floor<date::days>(*stamp));
    }
    std::vector<std::pair<Date, DailyRowValues>> rows;
    std::vector<Date> written;
    for (const auto& [day, values] : incoming) {
      if (!overwrite && present.count(day)) continue;
      rows.emplace_back(Date(day), values);
      written.emplace_back(day);
    }
    if (rows.empty()) return {};
    replace_daily_rows_csv(path, rows);
    return written;
  } catch (...) {
    return {};
  }
}

std::optional<fs::path> v13_maintenance_report_for_date(const V13Config& config, const Date& session_date) {
  const fs::path week = config.paths.week_dir;
  if (auto own = last_report_in(maintenance_dir_of(week), session_date)) return own;
  std::vector<std::string> others;
  std::error_code ec;
  const std::string suffix = " " + std::string(WEEK_FOLDER_SUFFIX);
  for (const auto& entry : fs::directory_iterator(week.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path() == week || !entry.is_directory(ec)) continue;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      others.push_back(name);
    }
  }
  std::sort(others.rbegin(), others.rend());
  for (const std::string& name : others) {
    if (auto found = last_report_in(maintenance_dir_of(week.parent_path() / name), session_date)) return found;
  }
  return std::nullopt;
}

void write_v13_maintenance_html(const fs::path& path, const Date& session_date,
                                const std::optional<MarketRegimeSnapshot>& regime,
                                const std::vector<CsvRecord>& data_rows, const std::vector<CsvRecord>& zone_changes,
                                const std::vector<PositionSnapshot>& positions, const std::string& zone_rebuild_status,
                                const std::vector<std::string>& warnings) {
  using alerts_text::html_escape;
  const std::string title = "Sivra V1.4 After-Close Maintenance";
  const std::string date_text = iso_date(session_date);
  std::string html;
  html += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<title>" + html_escape(title + " " + date_text) + "</title>\n";
  html +=
      "<style>\n"
      "body { font-family: \"Segoe UI\", Arial, sans-serif; margin: 28px; color: #1f2933; }\n"
      ".note { background: #f4f6f8; border-left: 4px solid #5277a3; padding: 12px 14px; margin: 14px 0; }\n"
      ".warn { color: #8a1c1c; }\n"
      "table { border-collapse: collapse; width: 100%; font-size: 12px; margin-bottom: 22px; }\n"
      "th, td { border: 1px solid #d8dee6; padding: 6px 7px; text-align: left; }\n"
      "th { background: #eef2f7; }\n"
      "</style>\n</head>\n<body>\n";
  html += "<h1>" + html_escape(title) + "</h1>\n";
  const std::string label = regime ? regime->composite_regime_label : "not built";
  const std::string allowed = regime ? (regime->allowed_for_entries ? "yes" : "no") : "n/a";
  html += "<div class=\"note\">Session: " + html_escape(date_text) + ". Official regime snapshot: " +
          html_escape(label) + ". Entries allowed: " + allowed + ".<br>Zone rebuild status: " +
          html_escape(zone_rebuild_status) + ".<br>IBKR positions snapshot: " + std::to_string(positions.size()) +
          " row(s).</div>\n";
  html += "<h2>Daily Data Updates</h2>\n" + html_table(data_rows);
  html += "<h2>Zone Snapshot Changes</h2>\n" + html_table(zone_changes);
  html += "<h2>IBKR Positions</h2>\n" + html_table(position_rows(positions));
  html += "<h2>Warnings &amp; Errors</h2>\n";
  if (warnings.empty()) {
    html += "<p>None.</p>\n";
  } else {
    html += "<ul>\n";
    for (const std::string& w : warnings) html += "<li class=\"warn\">" + html_escape(w) + "</li>\n";
    html += "</ul>\n";
  }
  html += "</body>\n</html>\n";
  write_file_atomic(path, html);
}

fs::path run_after_close_maintenance_v1_4(const V13Config& config, const MaintenanceOptions& options) {
  Clock& clock = options.clock ? *options.clock : real_clock();
  const Status say = [&options](std::string_view line) { orvik::say(options.status, line); };
  orvik::say(say, "Starting V1.4 after-close maintenance.");
  std::vector<std::string> watchlist;
  try {
    watchlist = load_watchlist(config.paths.watchlist_path);
  } catch (const Error& e) {
    if (e.kind() != "FileNotFoundError") throw;
  }
  const std::set<std::string> held = _open_held_symbols(config, clock);
  std::set<std::string> symbols(watchlist.begin(), watchlist.end());
  symbols.insert({"SPY", "QQQ"});
  symbols.insert(held.begin(), held.end());
  const std::set<std::string> on_watchlist(watchlist.begin(), watchlist.end());

  std::unique_ptr<broker::IBKRBroker> broker;
  bool connected = false;
  auto close_broker = [&] {
    if (!broker) return;
    if (connected) orvik::say(say, "Disconnecting from IBKR after V1.4 maintenance.");
    try {
      broker->disconnect();
    } catch (...) {
    }
    broker.reset();
  };
  try {
    std::vector<PositionSnapshot> positions;
    if (options.use_ibkr) {
      const Settings settings = options.settings ? *options.settings : Settings::from_env(env_file());
      orvik::say(say, fmt::format("Connecting to IBKR for V1.4 official daily bars at {}:{}.", settings.host,
                                  settings.port));
      broker::IBKRBrokerOptions broker_options;
      broker_options.clock = &clock;
      broker = std::make_unique<broker::IBKRBroker>(settings, broker_options);
      broker::connect_ibkr_or_raise(*broker, settings, say, "V1.4 after-close maintenance");
      connected = true;
      positions = broker->positions();
      orvik::say(say, fmt::format("Received {} IBKR position row(s).", positions.size()));
    }

    std::vector<std::string> warnings;
    std::map<std::string, DailyCandle> candles;
    std::map<std::string, std::vector<HistoricalBar>> bars_by_symbol;
    for (const std::string& symbol : symbols) {
      try {
        if (broker) {
          orvik::say(say, "Pulling official daily bar for " + symbol + ".");
          broker::IBKRBroker::HistoricalRequest request;
          request.symbol = symbol;
          request.duration = "5 D";
          request.bar_size = "1 day";
          request.use_regular_trading_hours = true;
          request.timeout_seconds = 60.0;
          std::vector<HistoricalBar> bars = broker->historical_bars(request);
          candles[symbol] =
              make_candle_from_ibkr_bars(symbol, bars, options.session_date, std::nullopt, std::nullopt, clock);
          bars_by_symbol[symbol] = std::move(bars);
        } else {
          orvik::say(say, "Loading saved official daily bar for " + symbol + ".");
          candles[symbol] = make_candle_from_daily_csv(_daily_source_path(config, symbol), symbol, options.session_date);
        }
      } catch (const std::exception& e) {
        const std::string line = "Daily bar update skipped for " + symbol + ": " + e.what();
        orvik::say(say, line);
        warnings.push_back(line);
        candles.erase(symbol);
        bars_by_symbol.erase(symbol);
      }
    }

    Date active{};
    if (options.session_date) {
      active = *options.session_date;
    } else if (auto spy = candles.find("SPY"); spy != candles.end()) {
      active = spy->second.session_date;
    } else {
      throw Error(
          "V1.4 after-close maintenance: no SPY daily candle and no explicit session_date; cannot determine the "
          "active trading session.",
          "RuntimeError");
    }
    if (!options.force) {
      if (auto existing = v13_maintenance_report_for_date(config, active)) {
        orvik::say(say, "V1.4 after-close maintenance already exists for latest trading session " + iso_date(active) + ".");
        close_broker();
        return *existing;
      }
    }

    std::vector<CsvRecord> data_rows;
    std::set<std::string> held_off_watchlist, refreshed;
    for (const std::string& symbol : held) {
      if (!on_watchlist.count(symbol) && symbol != "SPY" && symbol != "QQQ") held_off_watchlist.insert(symbol);
    }
    std::vector<std::string> merged_notes;
    static const std::vector<HistoricalBar> NO_BARS;
    for (const auto& [symbol, candle] : candles) {
      const bool market = symbol == "SPY" || symbol == "QQQ";
      const bool held_off = held_off_watchlist.count(symbol) > 0;
      const auto bars_it = bars_by_symbol.find(symbol);
      const std::vector<HistoricalBar>& bars = bars_it == bars_by_symbol.end() ? NO_BARS : bars_it->second;
      const fs::path price_file = _source_price_csv_path(config, symbol);
      std::error_code ec;
      if (held_off && !fs::exists(price_file, ec)) {
        if (!broker || !_ibkr_backfill_daily_history(*broker, price_file, symbol, say, active)) {
          warnings.push_back(symbol +
                             ": held off-watchlist history missing and not backfilled here; the next 15:55 prefetch "
                             "retries.");
          continue;
        }
      }
      const std::vector<Date> written = _merge_daily_bars_csv(price_file, bars, active, held_off);
      if (!written.empty()) merged_notes.push_back(symbol + ": " + merged_days_note(written));
      upsert_daily_candle_csv(price_file, candle);
      if (held_off) refreshed.insert(symbol);
      if (market) {
        const fs::path regime_file = _regime_csv_path(config, symbol);
        _merge_daily_bars_csv(regime_file, bars, active, false);
        upsert_daily_candle_csv(regime_file, candle);
      }
      data_rows.push_back({{"symbol", symbol},
                           {"session_date", candle.session_date},
                           {"open", candle.open},
                           {"high", candle.high},
                           {"low", candle.low},
                           {"close", candle.close},
                           {"volume", candle.volume},
                           {"source", candle.source}});
    }
    std::vector<std::string> not_refreshed;
    for (const std::string& s : held_off_watchlist) {
      if (!refreshed.count(s)) not_refreshed.push_back(s);
    }
    if (!not_refreshed.empty()) {
      warnings.push_back("Held off-watchlist history NOT refreshed this run: " + join(not_refreshed, ", ") + ".");
    }
    if (!merged_notes.empty()) {
      orvik::say(say, "V1.4 maintenance: daily history completed from the 5-day IBKR pull -- " + join(merged_notes, "; "));
    }

    orvik::say(say, "Building V1.4 official after-close broad-market regime snapshot.");
    std::optional<MarketRegimeSnapshot> regime;
    try {
      regime = build_market_regime(load_daily_price_csv(_regime_csv_path(config, "SPY"), "SPY"),
                                   load_daily_price_csv(_regime_csv_path(config, "QQQ"), "QQQ"), active);
    } catch (const std::exception& e) {
      const std::string line = std::string("Official regime snapshot not built: ") + e.what();
      orvik::say(say, line);
      warnings.push_back(line);
    }

    const ZoneRebuild zones = rebuild_zones(config, active, options, say, warnings);
    if (zones.failed) _alert_zone_rebuild_failure(config, clock, zones.status);

    orvik::say(say, "Detecting V1.4 zone snapshot changes.");
    std::vector<CsvRecord> zone_changes;
    for (const std::string& symbol : watchlist) {
      for (CsvRecord& row : detect_zone_changes(config.paths.zones_dir, symbol)) zone_changes.push_back(std::move(row));
    }

    const fs::path dir = maintenance_dir_of(config.paths.week_dir);
    fs::create_directories(dir);
    const std::string stamp = date::format("%Y%m%d_%H%M%S", std::chrono::floor<std::chrono::seconds>(
                                                                  to_eastern(clock.utc_now()).get_local_time()));
    const std::string tail = iso_date(active) + "_" + stamp;
    write_csv(dir / ("daily_data_updates_v1_4_" + tail + ".csv"), data_rows);
    write_csv(dir / ("zone_changes_v1_4_" + tail + ".csv"), full_zone_change_rows(zone_changes));
    if (regime) {
      write_file_atomic(dir / ("official_market_regime_v1_4_" + tail + ".json"),
                        dump_json(regime_json(*regime), JsonStyle{.indent = 2, .ensure_ascii = false}));
    }
    const fs::path report = dir / (std::string(REPORT_PREFIX) + tail + ".html");
    write_v13_maintenance_html(report, active, regime, data_rows, zone_changes, positions, zones.status, warnings);
    orvik::say(say, "V1.4 after-close maintenance report written to " + report.string() + ".");

    publish_qqq_traffic_light(config, resolve_qqq_traffic_light(config), clock, say);

    std::string message = fmt::format(
        "After-close maintenance: daily bars + regime snapshot ({}) rebuilt; zones refreshed for {} watchlist "
        "name(s); {} zone change(s) detected.",
        regime ? regime->composite_regime_label : "n/a", watchlist.size(), zone_changes.size());
    if (!refreshed.empty()) {
      message += " Held off-watchlist history refreshed: " +
                 join(std::vector<std::string>(refreshed.begin(), refreshed.end()), ", ") + ".";
    }
    if (!not_refreshed.empty()) message += " NOT refreshed: " + join(not_refreshed, ", ") + ".";
    emit_event(config, clock, "maintenance", message);
    close_broker();
    return report;
  } catch (...) {
    close_broker();
    throw;
  }
}

}  // namespace orvik::live
