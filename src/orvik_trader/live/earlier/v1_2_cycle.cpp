/*
 * Runs one V1.2 decision pass and holds the paths, earnings lookups and report rows that the pass
 * needs. run_decision_cycle_v1_2 loads the watchlist and position book, refreshes earnings,
 * optionally reads the broker account, then collects candles and derives the market regime from
 * SPY and QQQ. Exit decisions are made before entry decisions, and approved ones go to the broker
 * or, without a session, straight into the order log. Reports are written next, and the position
 * book is saved last, after reconciliation. The position book and the earnings calendar are the
 * state that these steps share.
 */
#include "orvik_trader/live/earlier/v1_2_cycle.h"

#include <set>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/cycle/decision_files.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "orvik_trader/live/v1_4_v2/active_week.h"
#include "orvik_trader/live/v1_4_v2/eastern_clock.h"
#include "orvik_trader/materials/week_layout.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/symbols.h"

namespace orvik::live::earlier {

namespace {

// The symbol is normalized before the lookup, so the calendar's keys have to be in normalized
// form. The pointer aims into the calendar passed in and must not be kept after that calendar is
// reassigned or destroyed.
const EarningsRecord* record_of(const EarningsCalendar& records, std::string_view symbol) {
  const auto it = records.find(normalize_symbol(symbol));
  return it == records.end() ? nullptr : &it->second;
}

// Error kinds are matched by their exact text. Those listed here cost one symbol its candle; an
// error of another kind is rethrown by the cycle and ends the run.
bool is_candle_failure(const Error& e) {
  return e.kind() == "IBKRConnectionError" || e.kind() == "MarketDataUnavailable" || e.kind() == "ValueError";
}

}  // namespace

// Every override stands alone: replacing the state path, for example, leaves reports and logs at
// their defaults. The watchlist, zones and regime data default to locations in the week folder,
// while state, reports and logs default to V1.2's own subfolder, so what this version writes stays
// apart from the shared inputs.
V1Paths make_v12_paths(const fs::path& week_dir, const V12PathOverrides& o) {
  const fs::path own = week_dir / V1_2_SUBDIR;
  V1Paths p;
  p.week_dir = week_dir;
  p.watchlist_path = o.watchlist ? *o.watchlist : latest_watchlist_path(week_dir);
  p.zones_dir = o.zones_dir ? *o.zones_dir : week_dir / materials::ZONES_DIR;
  p.data_dir = o.data_dir ? *o.data_dir : week_dir / materials::REGIME_DATA_DIR;
  p.state_path = o.state ? *o.state : own / "state" / "managed_positions.json";
  p.report_dir = o.reports ? *o.reports : own / "reports";
  p.log_dir = o.logs ? *o.logs : own / "logs";
  return p;
}

V1Config make_v12_config(const fs::path& week_dir, const V1Limits& limits, const V12PathOverrides& overrides,
                         bool close_unmanaged_on_market_exit) {
  V1Config c;
  c.paths = make_v12_paths(week_dir, overrides);
  c.limits = limits;
  c.close_unmanaged_on_market_exit = close_unmanaged_on_market_exit;
  return c;
}

// The struct leaves its two paths empty, so a plainly constructed V12AutomationSettings has no
// settings file or pointer; this function fills both in.
V12AutomationSettings default_v12_automation_settings() {
  V12AutomationSettings s;
  s.env_file = env_file();
  s.active_week_state = v12_pointer_path();
  return s;
}

// When the sleep time has already passed it returns at once, without entering the wait or
// reporting a status.
void heartbeat_until_close(Clock& clock, std::string_view sleep_time, double heartbeat_seconds, const Status& status) {
  if (is_at_or_after(clock, sleep_time)) return;
  wait_until_time(clock, sleep_time, heartbeat_seconds, status, "V1.2 sleep/close");
}

// A null record is unknown. A record with the no-earnings status is known even without a date,
// whereas status "ok" counts only when a next earnings date is present.
bool earnings_record_is_known(const EarningsRecord* record) {
  if (!record) return false;
  if (record->status == NO_EARNINGS_STATUS) return true;
  return record->status == "ok" && !record->next_earnings_date.empty();
}

// The window runs from the last trading day through the Sunday of the earnings week. With a last
// trade date of Friday 2024-05-10 and a Monday of 2024-05-13, the text is given from 10 May
// through 19 May and stops on 20 May, which is Monday plus 7 days. A missing record, a status
// other than "ok" or an unreadable date gives none.
std::optional<std::string> forced_earnings_exit_reason(std::string_view symbol, const EarningsCalendar& records,
                                                       const Date& session_date) {
  const EarningsRecord* r = record_of(records, symbol);
  if (!r || r->status != "ok") return std::nullopt;
  const auto last_trade = parse_date_text(r->last_trade_date);
  const auto monday = parse_date_text(r->earnings_week_monday);
  if (!last_trade || !monday) return std::nullopt;
  const date::sys_days day{session_date};
  if (day >= date::sys_days{*last_trade} && day < date::sys_days{*monday} + date::days{7}) {
    return "earnings-week avoidance exit: last trading day before earnings week is " + r->last_trade_date +
           "; next earnings " + r->next_earnings_date;
  }
  return std::nullopt;
}

// The three earnings keys are set even when the symbol has no record: the dates become empty text
// and the status "missing", so a reader of the log can rely on the keys being there.
json decision_asdict(const SignalDecision& decision, const EarningsCalendar& records) {
  json row = decision_fields(decision);
  const EarningsRecord* r = record_of(records, decision.symbol);
  row["next_earnings_date"] = r ? r->next_earnings_date : "";
  row["earnings_last_trade_date"] = r ? r->last_trade_date : "";
  row["earnings_status"] = r ? r->status : "missing";
  return row;
}

// Builds the base columns by passing a one-element list to the shared row builder, then appends
// the earnings columns at the end. The append order is the column order, and symbols without a
// record get the same columns with empty dates and "missing".
CsvRecord decision_csv_row(const SignalDecision& decision, const EarningsCalendar& records) {
  CsvRecord row = decision_csv_rows({decision}).front();
  const EarningsRecord* r = record_of(records, decision.symbol);
  row.emplace_back("next_earnings_date", r ? r->next_earnings_date : "");
  row.emplace_back("earnings_last_trade_date", r ? r->last_trade_date : "");
  row.emplace_back("earnings_status", r ? r->status : "missing");
  return row;
}

void write_v12_html_report(const fs::path& path, const Date& session_date, const MarketRegimeSnapshot& market_regime,
                           const std::vector<SignalDecision>& decisions, bool transmit,
                           const EarningsCalendar& records) {
  const std::string day = iso_date(session_date);
  DecisionPage page;
  page.title = "Sivra V1.2 Live Paper Report " + day;
  page.heading = "Sivra V1.2 Live Paper Report";
  page.note_lines = {"Session: " + day + ". Transmit mode: " + (transmit ? "SEND ORDERS" : "WHAT-IF / DRY RUN") + ".",
                     "3:55 regime: " + market_regime.composite_regime_label + ".",
                     std::string("Entries allowed: ") + (market_regime.allowed_for_entries ? "yes" : "no") + ".",
                     "Earnings-week avoidance is active."};
  page.header = {"Symbol", "Action", "Approved", "Qty", "Reference", "Limit", "Zone", "Next Earnings", "Reason"};
  page.left_aligned_cells = "td:nth-child(8)";
  // Cells are pushed in the order of page.header above; a column added to one must be added to the
  // other at the same position.
  for (const SignalDecision& d : decisions) {
    const EarningsRecord* r = record_of(records, d.symbol);
    page.rows.push_back({d.symbol, d.action, d.approved ? "yes" : "no", std::to_string(d.quantity),
                         decimal_text(d.reference_price), decimal_text(d.limit_price), d.zone_id.value_or(""),
                         r ? r->next_earnings_date : "", d.reason});
  }
  write_decision_page(path, page);
}

CycleResult run_decision_cycle_v1_2(const V1Config& config_in, const V12CycleOptions& options) {
  Clock& clock = options.clock ? *options.clock : real_clock();
  const Status& say = options.status;
  // Runs before a file is read or a broker session exists, so a refusal here leaves no trace of a
  // half-done cycle.
  check_transmission_allowed(config_in, options.use_ibkr, options.transmit, clock);
  V1Config config = config_in;

  orvik::say(say, "V1.2 loading active watchlist and managed-position state.");
  const std::vector<std::string> watchlist = load_watchlist(config.paths.watchlist_path);
  PositionBook open = load_state(config.paths.state_path);
  // A second copy of the book from before the cycle's decisions. Reconciliation, and the fallback
  // save when it fails, compare the planned book with this one, so the entry scan must not change
  // it.
  PositionBook starting = open;
  // Captures open by reference, so a later call sees the book as it is then. That is why the set
  // is built again after the account read. SPY and QQQ are added because the regime needs their
  // candles even when neither is on the watchlist.
  auto symbol_set = [&] {
    std::set<std::string> s(watchlist.begin(), watchlist.end());
    for (const auto& [symbol, p] : open) s.insert(symbol);
    s.insert(MARKET_REGIME_SYMBOLS.begin(), MARKET_REGIME_SYMBOLS.end());
    return s;
  };
  std::set<std::string> symbols = symbol_set();

  // The stored calendar is loaded first so that a run with the refresh turned off still has
  // records to check entries against. The refresh covers the watchlist plus the managed symbols,
  // and a set removes symbols found in both.
  EarningsCalendar records = load_earnings_calendar(config.paths.week_dir);
  if (options.refresh_earnings) {
    std::set<std::string> targets(watchlist.begin(), watchlist.end());
    for (const auto& [symbol, p] : open) targets.insert(symbol);
    records = refresh_earnings_calendar(clock, config.paths.week_dir,
                                        std::vector<std::string>(targets.begin(), targets.end()),
                                        options.earnings_stale_days, say);
  }

  std::optional<BrokerSession> session;
  AccountRead account;
  if (options.use_ibkr) {
    const Settings settings = settings_or_env(options.settings);
    orvik::say(say, fmt::format("Connecting to IBKR at {}:{}.", settings.host, settings.port));
    session.emplace(settings, clock, options.make_broker, say);
    broker::connect_ibkr_or_raise(**session, settings, say, "V1.2 3:55 decision cycle");
    orvik::say(say, "Connected to IBKR. Requesting account summary and open positions.");
    account = read_account_and_positions(**session, config, open, starting, say);
    symbols = symbol_set();
  }

  std::map<std::string, DailyCandle> candles;
  std::map<std::string, std::string> missing;  // symbol -> why it has no candle
  for (const std::string& symbol : symbols) {
    // Without a session, candles come from the price files, and a failure there is not caught: one
    // symbol without a usable file ends the run. The skip handling below applies to broker
    // candles.
    if (!session) {
      candles[symbol] = file_decision_candle(config, symbol, options.session_date, say);
      continue;
    }
    try {
      // The right side of the assignment is evaluated first, so a fetch that throws adds no empty
      // candle to the map. Later steps depend on this, because they treat a symbol absent from
      // candles as having no data.
      candles[symbol] = broker_decision_candle(**session, symbol, config, options.session_date,
                                               INTRADAY_BAR_TIMEOUT_SECONDS, clock, say);
    } catch (const Error& e) {
      if (!is_candle_failure(e)) throw;
      // The regime is computed from these two candles, and candles.at below would throw without
      // them, so their failure ends the run instead of becoming a skip.
      if (symbol == "SPY" || symbol == "QQQ") {
        orvik::say(say, fmt::format("ERROR: Required market-regime data for {} is unavailable: {}", symbol, e.what()));
        throw;
      }
      missing[symbol] = std::string("IBKR intraday decision candle unavailable: ") + e.what();
      orvik::say(say, fmt::format("WARNING: {} IBKR intraday decision candle unavailable: {}. Skipping live decisions "
                                  "for this symbol so the rest of the portfolio run can continue.",
                                  symbol, e.what()));
    }
  }

  // A session date given by the caller wins; otherwise the day of SPY's candle dates the regime,
  // the blackout check and the output files.
  const Date active = options.session_date ? *options.session_date : candles.at("SPY").session_date;
  orvik::say(say, "Building V1.2 3:55 broad-market regime for " + iso_date(active) + ".");
  const MarketRegimeSnapshot regime = decision_regime(config, candles.at("SPY"), candles.at("QQQ"), active);
  orvik::say(say, fmt::format("Market regime is {}. Entries allowed: {}.", regime.composite_regime_label,
                              py_bool(regime.allowed_for_entries)));

  orvik::say(say, fmt::format("Evaluating exits for {} managed position(s). Earnings no longer force exits in V1.2.",
                              open.size()));
  std::vector<SignalDecision> decisions = exit_decisions(config, open, candles, missing, regime);

  const std::set<std::string> on_watchlist(watchlist.begin(), watchlist.end());
  // Covers long positions in the account that the book does not manage. They are closed only if
  // the option is on and the symbol is on this week's watchlist, so other holdings in the account
  // are left alone. Copying them into a map makes the order of the decisions follow the symbol.
  if (regime.requires_exit() && config.close_unmanaged_on_market_exit) {
    std::map<std::string, PositionSnapshot> by_symbol(account.long_positions.begin(), account.long_positions.end());
    for (const auto& [symbol, row] : by_symbol) {
      if (open.count(symbol) || !on_watchlist.count(symbol)) continue;
      if (!candles.count(symbol)) {
        const auto why = missing.find(symbol);
        orvik::say(say, fmt::format("WARNING: Market-regime exit cannot close unmanaged {} because no live decision "
                                    "candle is available: {}.",
                                    symbol, why != missing.end() ? why->second : "missing candle"));
        continue;
      }
      decisions.push_back(unmanaged_exit(symbol, row, candles.at(symbol), config));
    }
  }

  // Starts as the open book and gains an entry for each approved BUY, so a ticker later in the
  // watchlist is judged against the entries approved before it. Symbols with an approved exit are
  // not removed here.
  PositionBook planned = open;
  std::int64_t approved = 0;
  auto missing_reason = [&](const std::string& symbol, std::string_view fallback) {
    const auto why = missing.find(symbol);
    return why != missing.end() ? why->second : std::string(fallback);
  };
  if (!regime.requires_exit()) {
    orvik::say(say, fmt::format("Scanning {} watchlist ticker(s) for V1.2 Sivra entries.", watchlist.size()));
    for (const std::string& symbol : watchlist) {
      const auto c = candles.find(symbol);
      if (c == candles.end()) {
        decisions.emplace_back(symbol, "SKIP", false, missing_reason(symbol, "missing live decision candle"));
        continue;
      }
      const DailyCandle& candle = c->second;
      // Checked before the zone file is opened, so a blacked-out symbol gets the earnings reason
      // even if its zone file is absent.
      if (auto blackout = entry_blackout_reason(symbol, records, active, options.block_unknown_earnings)) {
        decisions.emplace_back(symbol, "SKIP", false, *blackout, 0, candle.close);
        continue;
      }
      ZoneTable snapshot;
      try {
        // Zones are loaded for the candle's own day, which need not be the active day. Only a file
        // that is not found becomes a skip; another error, such as one from reading the file, ends
        // the run.
        snapshot = load_zone_snapshot(config.paths.zones_dir, symbol, candle.session_date);
      } catch (const Error& e) {
        if (e.kind() != "FileNotFoundError") throw;
        decisions.emplace_back(symbol, "SKIP", false, std::string("missing V1.2 zone file: ") + e.what(), 0,
                               candle.close);
        continue;
      }
      SignalDecision d = build_entry_decision(symbol, candle, snapshot, regime, planned, approved, config);
      // Replaces an approved BUY when the broker did not supply the account's net liquidation
      // value. It has to come before the counting below, so that the rejected entry neither raises
      // approved nor enters planned. Runs without a session are exempt.
      if (d.approved && d.action == "BUY" && session && !account.net_liquidation_known) {
        d = SignalDecision(symbol, "SKIP", false, std::string(NO_NET_LIQUIDATION_REASON), 0, candle.close);
      }
      if (d.approved && d.action == "BUY") {
        // The count and the planned book feed the next call of build_entry_decision. After the
        // first approved BUY, for instance, the next ticker is evaluated with approved equal to 1
        // and with that first symbol already planned.
        ++approved;
        planned[normalize_symbol(symbol)] = planned_position(d, candle, "created by Sivra V1.2 decision cycle");
      }
      decisions.push_back(std::move(d));
    }
  } else {
    orvik::say(say, "Market regime requires exit, so all new entries are blocked.");
    for (const std::string& symbol : watchlist) {
      // Managed symbols were already handed to exit_decisions, so they get no entry row. An
      // unmanaged holding closed above can still get this SKIP row as well as its exit decision.
      // Without a candle the reference price is left unset rather than zero.
      if (open.count(symbol)) continue;
      const auto c = candles.find(symbol);
      decisions.emplace_back(symbol, "SKIP", false, "market regime blocks entries", 0,
                             c == candles.end() ? std::nullopt : std::optional<Decimal>(c->second.close));
    }
  }

  // Keeps the order of decisions, so exits and closes of unmanaged holdings are submitted ahead of
  // new entries.
  std::vector<SignalDecision> candidates;
  for (const SignalDecision& d : decisions) {
    if (d.approved && (d.action == "BUY" || d.action == "SELL")) candidates.push_back(d);
  }
  orvik::say(say, fmt::format("Prepared {} approved V1.2 order candidate(s).", candidates.size()));

  const auto row_of = [&records](const SignalDecision& d) { return decision_asdict(d, records); };
  Submission submission;
  if (session) {
    submission = submit_candidates(**session, candidates, options.transmit, account.snapshot, row_of,
                                   SubmissionForm{true}, say);
  } else {
    // Without a broker the log still lists what would have been sent, with the same earnings
    // fields and an empty order id.
    for (const SignalDecision& d : candidates) {
      json row = row_of(d);
      row["order_id"] = "";
      row["transmit"] = options.transmit;
      submission.rows.push_back(std::move(row));
    }
  }

  fs::create_directories(config.paths.report_dir);
  fs::create_directories(config.paths.log_dir);
  // The files are written before reconciliation and before a stored refusal is rethrown, so the
  // decisions and order rows are on disk even if one of those ends the cycle with an error.
  const CycleFiles files = cycle_files(config.paths, "sivra_v1_2_", active, clock.utc_now());
  std::vector<CsvRecord> csv_rows;
  for (const SignalDecision& d : decisions) csv_rows.push_back(decision_csv_row(d, records));
  write_csv(files.decisions_csv, csv_rows);
  write_v12_html_report(files.report_html, active, regime, decisions, options.transmit, records);
  write_json_log(files.order_log, submission.rows);
  orvik::say(say, "Wrote V1.2 decision CSV, order log, and HTML report to " + config.paths.report_dir.string() + ".");

  // The position book is saved only for a transmitting broker run; a what-if or file-based run
  // leaves the state file as it was.
  if (options.transmit && session) {
    PositionBook kept;
    try {
      kept = reconcile_managed_state_with_ibkr(**session, submission.submitted, starting, planned, say, clock);
    } catch (...) {
      // Orders may already be at the broker when reconciliation fails, so a fallback book built
      // from the plan, the starting book and the submitted orders is saved before the error goes
      // on. Without it the next run would load a book that knows nothing of those orders.
      save_state(config.paths.state_path, unreconciled_book(planned, starting, submission.submitted));
      throw;
    }
    save_state(config.paths.state_path, kept);
    orvik::say(say, "Saved V1.2 managed-position state after IBKR position reconciliation.");
  }
  // Held back until now so that orders accepted before the refusal are logged and reconciled into
  // the saved book first.
  if (submission.refusal) std::rethrow_exception(submission.refusal);
  return {regime, std::move(decisions), files.report_html};
}

}  // namespace orvik::live::earlier
