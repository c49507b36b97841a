/*
 * Runs the after-close maintenance of V1 and V1.2 through one shared routine, with a small form
 * record supplying their differences. The routine loads a daily candle per symbol from the gateway
 * or from saved price files, writes the candles into the price files, and builds the market regime
 * from the SPY and QQQ histories. It then rebuilds the zones, collects the zone changes and writes
 * the results as CSV, JSON and an HTML report. The order matters, since the later steps read what
 * the earlier ones wrote. The HTML report comes last and marks the session as done: a later run
 * that finds it returns its path unless forced.
 */
#include "orvik_trader/live/earlier/maintenance.h"

#include <set>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4_base/broker_candle.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/regime.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"

namespace orvik::live::earlier {

namespace {

// What tells the two versions' maintenance apart.
struct Form {
  bool v12 = false;
  std::string_view subdir;
  std::string_view file_suffix;  // "" or "v1_2_" after each file prefix
  std::string_view label;        // "" or "V1.2 " in the status lines
  // Applies only when the caller leaves options.use_ibkr unset; an explicit true or false wins.
  bool default_use_ibkr = false;
};

// The values follow the field order of Form, so a new field in the middle would shift them. Left
// to their defaults, V1 reads saved price files and V1.2 connects to the gateway.
constexpr Form V1_FORM{false, V1_SUBDIR, "", "", false};
constexpr Form V12_FORM{true, V1_2_SUBDIR, "v1_2_", "V1.2 ", true};

fs::path maintenance_dir(const V1Config& config, const Form& form) {
  return config.paths.week_dir / form.subdir / "maintenance";
}

// Finds the report with the greatest name for the day. Within one prefix the names differ only in
// their fixed-width time stamp, so text order is stamp order: "..._20240503_171000.html" beats
// "..._20240503_162000.html". The prefix must stay in step with the file names built in
// run_maintenance, or finished sessions are no longer recognised.
std::optional<fs::path> newest_report(const fs::path& dir, const Form& form, const Date& day) {
  const std::string prefix = fmt::format("after_close_maintenance_{}{}_", form.file_suffix, iso_date(day));
  std::error_code ec;
  // A folder that does not exist yet means no report, not an error.
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::optional<std::string> last;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The length test comes first because name.size() - 5 would wrap around for a shorter name and
    // compare would throw.
    if (name.size() >= prefix.size() + 5 && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - 5, 5, ".html") == 0 && (!last || name > *last)) {
      last = name;
    }
  }
  if (!last) return std::nullopt;
  return dir / *last;
}

// Both versions show the same four fields; V1.2 puts the account first, V1 puts it last.
std::vector<CsvRecord> position_rows(const std::vector<PositionSnapshot>& positions, bool v12) {
  std::vector<CsvRecord> out;
  for (const PositionSnapshot& p : positions) {
    if (v12) {
      out.push_back({{"account", p.account}, {"symbol", p.symbol}, {"quantity", p.quantity},
                     {"average_cost", p.average_cost}});
    } else {
      out.push_back({{"symbol", p.symbol}, {"quantity", p.quantity}, {"average_cost", p.average_cost},
                     {"account", p.account}});
    }
  }
  return out;
}

// Builds the whole page in memory and writes it in one call at the end, so an exception while the
// tables are built leaves no report that newest_report could take for a finished session.
void write_report(const fs::path& path, const Form& form, const Date& day, const MarketRegimeSnapshot& regime,
                  const std::vector<CsvRecord>& data_rows, const std::vector<CsvRecord>& zone_changes,
                  const std::vector<PositionSnapshot>& positions, const std::string& zone_rebuild_status) {
  using alerts_text::html_escape;
  const std::string heading = form.v12 ? "Sivra V1.2 After-Close Maintenance" : "Sivra V1 After-Close Maintenance";
  const std::string date_text = iso_date(day);
  // V1 aligns cells to the right except in the first column; V1.2 aligns all of them to the left.
  const std::string table_style =
      form.v12 ? "table { border-collapse: collapse; width: 100%; font-size: 12px; margin-bottom: 22px; }\n"
                 "th, td { border: 1px solid #d8dee6; padding: 6px 7px; text-align: left; }\n"
               : "table { border-collapse: collapse; width: 100%; margin: 12px 0 24px; font-size: 13px; }\n"
                 "th, td { border: 1px solid #d8dee6; padding: 7px 8px; text-align: right; }\n"
                 "th:first-child, td:first-child { text-align: left; }\n";
  std::string html;
  html += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<title>" + html_escape(heading + " " + date_text) + "</title>\n";
  html += "<style>\n"
          "body { font-family: \"Segoe UI\", Arial, sans-serif; margin: 28px; color: #1f2933; }\n"
          ".note { background: #f4f6f8; border-left: 4px solid #5277a3; padding: 12px 14px; margin: 14px 0; }\n" +
          table_style + "th { background: #eef2f7; }\n</style>\n</head>\n<body>\n";
  html += "<h1>" + html_escape(heading) + "</h1>\n";
  // The rebuild status can contain raw error output of the builder, so it has to be escaped like
  // the other texts.
  html += "<div class=\"note\">Session: " + html_escape(date_text) + ". Official regime snapshot: " +
          html_escape(regime.composite_regime_label) + ".<br>Zone rebuild status: " + html_escape(zone_rebuild_status) +
          ".</div>\n";
  html += "<h2>Daily Data Updates</h2>\n" + html_table(data_rows);
  html += "<h2>Zone Snapshot Changes</h2>\n" + html_table(zone_changes);
  html += "<h2>IBKR Positions</h2>\n" + html_table(position_rows(positions, form.v12));
  html += "</body>\n</html>\n";
  fs::create_directories(path.parent_path());
  write_file_atomic(path, html);
}

// Prefers the symbol's file in the week folder and falls back to its long history in the data
// folder. If the existence check itself fails, the fallback is used as well.
fs::path source_file(const V1Config& config, const std::string& symbol) {
  const fs::path own = week_price_file(config.paths.week_dir, symbol);
  std::error_code ec;
  if (fs::exists(own, ec)) return own;
  return historical_daily_path(config.paths.data_dir, symbol);
}

// Runs a rebuild to its end; a run past the bound is stopped and fails the maintenance.
platform::ChildResult run_rebuild(const std::vector<std::string>& argv, const fs::path& root,
                                  std::chrono::milliseconds bound) {
  platform::ChildOptions child;
  child.working_dir = root;
  child.timeout = bound;
  platform::ChildResult r = platform::run_child(argv, child);
  if (r.timed_out) {
    // The bound is converted to seconds as a double so that fractions survive: 1500 ms reads as
    // 1.5 seconds.
    throw Error(fmt::format("zone rebuild {} timed out after {} seconds and was stopped", argv.front(),
                            std::chrono::duration_cast<std::chrono::duration<double>>(bound).count()),
                "TimeoutExpired");
  }
  return r;
}

// Returns the status text for the report. A rebuild that is switched off, has no builder or exits
// with an error is described in that text and the maintenance goes on; a timeout instead throws
// from run_rebuild, so no report is written and the next run starts over.
std::string rebuild_zones(const V1Config& config, const Form& form, const EarlierMaintenanceOptions& options,
                          const Status& say) {
  if (!config.zone_rebuild_enabled) return "not requested";
  const fs::path root = options.install_root ? *options.install_root : install_root();
  std::vector<std::string> argv;
  if (!form.v12) {
    const fs::path script = root / "server" / V1_ZONE_REBUILD_SCRIPT;
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) return "not run: builder not found at " + script.string();
    argv = {script.string()};
  } else {
    // An explicit flag decides first, even over a given program; next, a given program counts as
    // available; only then is the installed builder looked up.
    const bool available = options.zone_builder_available
                               ? *options.zone_builder_available
                               : options.zone_builder_program.has_value() || _zone_builder_available();
    if (!available) return "not run: V1.2 builder not found at " + zone_builder_module();
    const std::vector<std::string> args = {"--week-dir", config.paths.week_dir.string()};
    if (options.zone_builder_program) {
      argv = *options.zone_builder_program;
      // The arguments are added to a copy, so the caller's options stay unchanged.
      argv.insert(argv.end(), args.begin(), args.end());
    } else {
      argv = zone_builder_command(args);
    }
  }
  orvik::say(say, fmt::format("Rebuilding {}balanced 1D zones and Pine scripts from updated daily data.", form.label));
  const auto bound = options.rebuild_timeout
                         ? *options.rebuild_timeout
                         : std::chrono::milliseconds(form.v12 ? V12_ZONE_REBUILD_TIMEOUT : V1_ZONE_REBUILD_TIMEOUT);
  const platform::ChildResult r = run_rebuild(argv, root, bound);
  if (r.exit_code == 0) {
    // The placeholder supplies the first letter too, giving "Balanced ..." for V1 and "V1.2
    // balanced ..." for V1.2.
    orvik::say(say, fmt::format("{}alanced 1D zone rebuild completed.", form.v12 ? "V1.2 b" : "B"));
    return "completed";
  }
  orvik::say(say, fmt::format("{}alanced 1D zone rebuild failed with exit code {}.", form.v12 ? "V1.2 b" : "B",
                              r.exit_code));
  // Only the end of the error output is kept, with a limit of 500, because a failing program
  // usually names its error last.
  return fmt::format("failed with exit code {}: {}", r.exit_code, alerts_text::utf8_suffix(r.stderr_text, 500));
}

// Returns the path of the new report, or of the existing one when the session is already done and
// options.force is not set.
fs::path run_maintenance(const V1Config& config, const Form& form, const EarlierMaintenanceOptions& options) {
  Clock& clock = options.clock ? *options.clock : real_clock();
  const Status& say = options.status;
  const std::string_view label = form.label;
  orvik::say(say, fmt::format("Starting {}after-close maintenance.", label));
  const std::vector<std::string> watchlist = load_watchlist(config.paths.watchlist_path);
  std::vector<std::string> symbols;
  // Both versions need SPY and QQQ for the regime. With a watchlist of TSLA and SPY, the V1.2 set
  // gives QQQ, SPY, TSLA, sorted and without repeats; V1 keeps the list order and gets TSLA, SPY,
  // SPY, QQQ, whose repeat is skipped while loading.
  if (form.v12) {
    std::set<std::string> s(watchlist.begin(), watchlist.end());
    s.insert({"SPY", "QQQ"});
    symbols.assign(s.begin(), s.end());
  } else {
    symbols = watchlist;
    symbols.push_back("SPY");
    symbols.push_back("QQQ");
  }

  // Stays empty when saved files are used, and the loading loop below picks its source by that. It
  // is declared at function level so that the gateway stays connected for the bar requests and is
  // disconnected on every return or exception.
  std::optional<BrokerSession> session;
  std::vector<PositionSnapshot> positions;
  if (options.use_ibkr.value_or(form.default_use_ibkr)) {
    const Settings settings = settings_or_env(options.settings);
    orvik::say(say, fmt::format("Connecting to IBKR for {}official daily bars at {}:{}.", label, settings.host,
                                settings.port));
    // The session exists before the connection attempt, so a failed connect also passes through
    // its disconnect.
    session.emplace(settings, clock, options.make_broker, say,
                    fmt::format("Disconnecting from IBKR after {}maintenance.", label));
    broker::connect_ibkr_or_raise(**session, settings, say, fmt::format("{}after-close maintenance", label));
    // The positions are only listed in the report; without a gateway the list stays empty.
    positions = (*session)->positions();
    orvik::say(say, fmt::format("Received {} IBKR position row(s).", positions.size()));
  }

  std::vector<std::string> order;  // symbols in list order, each once
  std::map<std::string, DailyCandle> candles;
  for (const std::string& symbol : symbols) {
    // A repeated symbol would cost a second bar request and a second row in the report.
    if (candles.count(symbol)) continue;
    if (session) {
      orvik::say(say, "Pulling official daily bar for " + symbol + ".");
      broker::IBKRBroker::HistoricalRequest request;
      request.symbol = symbol;
      request.duration = "5 D";
      request.bar_size = "1 day";
      request.use_regular_trading_hours = true;
      request.timeout_seconds = 60.0;
      candles[symbol] = make_candle_from_ibkr_bars(symbol, (*session)->historical_bars(request), options.session_date,
                                                   std::nullopt, std::nullopt, clock);
    } else {
      orvik::say(say, "Loading saved official daily bar for " + symbol + ".");
      candles[symbol] = make_candle_from_daily_csv(source_file(config, symbol), symbol, options.session_date);
    }
    // The map sorts by symbol, so the loading order is kept separately for the files and the
    // report table.
    order.push_back(symbol);
  }

  // With no date given, the date of the SPY candle names the session. The lookup cannot miss, as
  // SPY is added to both symbol lists.
  const Date active = options.session_date ? *options.session_date : candles.at("SPY").session_date;
  // This check has to wait for the candles, since the session date may come from them, but it
  // precedes the first write, so a finished session leaves the price files untouched. A forced run
  // writes a further report with its own time stamp.
  if (!options.force) {
    if (auto existing = newest_report(maintenance_dir(config, form), form, active)) {
      orvik::say(say, fmt::format("{}fter-close maintenance already exists for latest trading session {}.",
                                  form.v12 ? "V1.2 a" : "A", iso_date(active)));
      return *existing;
    }
  }

  const fs::path spy_history = config.paths.data_dir / "spy_5y_1d_regular_hours.csv";
  const fs::path qqq_history = config.paths.data_dir / "qqq_5y_1d_regular_hours.csv";
  std::vector<CsvRecord> data_rows;
  for (const std::string& symbol : order) {
    const DailyCandle& candle = candles.at(symbol);
    upsert_daily_candle_csv(week_price_file(config.paths.week_dir, symbol), candle);
    // The regime below is built from these two histories and not from the week files, so they must
    // receive the new candles first.
    if (symbol == "SPY") upsert_daily_candle_csv(spy_history, candle);
    if (symbol == "QQQ") upsert_daily_candle_csv(qqq_history, candle);
    data_rows.push_back({{"symbol", candle.symbol},
                         {"session_date", candle.session_date},
                         {"open", candle.open},
                         {"high", candle.high},
                         {"low", candle.low},
                         {"close", candle.close},
                         {"volume", candle.volume},
                         {"source", candle.source}});
  }

  orvik::say(say, fmt::format("Building {}official after-close broad-market regime snapshot.", label));
  const MarketRegimeSnapshot regime =
      build_market_regime(load_daily_price_csv(spy_history, "SPY"), load_daily_price_csv(qqq_history, "QQQ"), active);

  // Runs after the price files are updated, which the rebuild works from, and before the change
  // detection, which should see its result.
  const std::string zone_status = rebuild_zones(config, form, options, say);

  orvik::say(say, fmt::format("Detecting {}zone snapshot changes.", label));
  std::vector<CsvRecord> zone_changes;
  // Goes through the watchlist and not the extended symbol list, so SPY and QQQ are checked only
  // when they are listed there.
  for (const std::string& symbol : watchlist) {
    for (CsvRecord& row : detect_zone_changes(config.paths.zones_dir, symbol)) zone_changes.push_back(std::move(row));
  }

  const fs::path dir = maintenance_dir(config, form);
  fs::create_directories(dir);
  // Cut to whole seconds because %S would otherwise print fractions into the file name. For V1.2 a
  // tail reads "v1_2_2024-05-03_20240503_162000": the session date, then the Eastern time of
  // writing. The shared tail ties the four files of a run together.
  const auto local = std::chrono::floor<std::chrono::seconds>(to_eastern(clock.utc_now()).get_local_time());
  const std::string tail =
      std::string(form.file_suffix) + iso_date(active) + "_" + date::format("%Y%m%d_%H%M%S", local);
  write_csv(dir / ("daily_data_updates_" + tail + ".csv"), data_rows);
  write_csv(dir / ("zone_changes_" + tail + ".csv"), zone_changes);
  write_file_atomic(dir / ("official_market_regime_" + tail + ".json"),
                    dump_json(regime_json(regime), JsonStyle{2, true, false}));
  // Written after the CSV and JSON files, so a failure in one of those leaves no report and the
  // session is not taken as done.
  const fs::path report = dir / ("after_close_maintenance_" + tail + ".html");
  write_report(report, form, active, regime, data_rows, zone_changes, positions, zone_status);
  orvik::say(say, fmt::format("{}fter-close maintenance report written to {}.", form.v12 ? "V1.2 a" : "A",
                              report.string()));
  return report;
}

}  // namespace

bool _zone_builder_available() { return _shared_zone_builder_available(); }

fs::path run_after_close_maintenance(const V1Config& config, const EarlierMaintenanceOptions& options) {
  return run_maintenance(config, V1_FORM, options);
}

fs::path run_after_close_maintenance_v1_2(const V1Config& config, const EarlierMaintenanceOptions& options) {
  return run_maintenance(config, V12_FORM, options);
}

// Only looks into the V1 folder; none means that no report for that date was found there.
std::optional<fs::path> maintenance_report_for_date(const V1Config& config, const Date& session_date) {
  return newest_report(maintenance_dir(config, V1_FORM), V1_FORM, session_date);
}

std::optional<fs::path> v12_maintenance_report_for_date(const V1Config& config, const Date& session_date) {
  return newest_report(maintenance_dir(config, V12_FORM), V12_FORM, session_date);
}

// Writes the page alone, in the V1 layout, from data the caller already has; nothing is loaded,
// rebuilt or checked for an earlier report.
void write_maintenance_html(const fs::path& path, const Date& session_date, const MarketRegimeSnapshot& regime,
                            const std::vector<CsvRecord>& data_rows, const std::vector<CsvRecord>& zone_changes,
                            const std::vector<PositionSnapshot>& positions, const std::string& zone_rebuild_status) {
  write_report(path, V1_FORM, session_date, regime, data_rows, zone_changes, positions, zone_rebuild_status);
}

void write_v12_maintenance_html(const fs::path& path, const Date& session_date, const MarketRegimeSnapshot& regime,
                                const std::vector<CsvRecord>& data_rows, const std::vector<CsvRecord>& zone_changes,
                                const std::vector<PositionSnapshot>& positions,
                                const std::string& zone_rebuild_status) {
  write_report(path, V12_FORM, session_date, regime, data_rows, zone_changes, positions, zone_rebuild_status);
}

}  // namespace orvik::live::earlier
