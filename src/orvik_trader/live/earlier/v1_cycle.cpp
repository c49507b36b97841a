/*
 * Runs one V1 decision pass from the weekly watchlist and the saved position book to orders,
 * reports and an updated book. Candles come from the broker when a session is open and from price
 * files otherwise, and the SPY and QQQ candles decide the regime, which either opens the entry
 * scan or blocks it. Approved decisions are submitted or merely logged, then the files are
 * written, and the book is saved after reconciliation. A symbol whose candle or zones cannot be
 * loaded ends the run, and this happens before an order is submitted.
 */
#include "orvik_trader/live/earlier/v1_cycle.h"

#include <optional>
#include <set>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/live/v1_4/cycle/decision_files.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/report_csv.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "orvik_trader/symbols.h"

namespace orvik::live::earlier {

namespace {

constexpr double V1_BAR_TIMEOUT_S = 60.0;

// The cell order has to match page.header in write_html_report. A decision without a zone shows an
// empty cell.
std::vector<std::string> decision_cells(const SignalDecision& d) {
  return {d.symbol,
          d.action,
          d.approved ? "yes" : "no",
          std::to_string(d.quantity),
          decimal_text(d.reference_price),
          decimal_text(d.limit_price),
          d.zone_id.value_or(""),
          d.reason};
}

}  // namespace

void write_html_report(const fs::path& path, const Date& session_date, const MarketRegimeSnapshot& market_regime,
                       const std::vector<SignalDecision>& decisions, bool transmit) {
  const std::string day = iso_date(session_date);
  DecisionPage page;
  page.title = "Sivra V1 Live Paper Report " + day;
  page.heading = "Sivra V1 Live Paper Report";
  page.note_lines = {"Session: " + day + ". Transmit mode: " + (transmit ? "SEND ORDERS" : "WHAT-IF / DRY RUN") + ".",
                     "3:55 regime: " + market_regime.composite_regime_label + ".",
                     std::string("Entries allowed: ") + (market_regime.allowed_for_entries ? "yes" : "no") + "."};
  page.header = {"Symbol", "Action", "Approved", "Qty", "Reference", "Limit", "Zone", "Reason"};
  for (const SignalDecision& d : decisions) page.rows.push_back(decision_cells(d));
  write_decision_page(path, page);
}

CycleResult run_decision_cycle(const V1Config& config_in, const CycleOptions& options) {
  Clock& clock = options.clock ? *options.clock : real_clock();
  const Status& say = options.status;
  check_transmission_allowed(config_in, options.use_ibkr, options.transmit, clock);
  V1Config config = config_in;

  orvik::say(say, "Loading weekly watchlist and managed-position state.");
  const std::vector<std::string> watchlist = load_watchlist(config.paths.watchlist_path);
  // The watchlist may already contain SPY or QQQ; the candle loop skips a symbol it has loaded, so
  // appending them here causes no second request.
  std::vector<std::string> symbols = watchlist;
  symbols.push_back("SPY");
  symbols.push_back("QQQ");
  PositionBook open = load_state(config.paths.state_path);
  // Kept apart from open so that reconciliation can tell what the book held before this cycle's
  // entries were planned.
  PositionBook starting = open;

  std::optional<BrokerSession> session;
  AccountRead account;
  if (options.use_ibkr) {
    const Settings settings = settings_or_env(options.settings);
    orvik::say(say, fmt::format("Connecting to IBKR at {}:{}.", settings.host, settings.port));
    session.emplace(settings, clock, options.make_broker, say);
    broker::connect_ibkr_or_raise(**session, settings, say, "3:55 decision cycle");
    orvik::say(say, "Connected to IBKR. Requesting open positions.");
    account = read_account_and_positions(**session, config, open, starting, say);
  }

  std::map<std::string, DailyCandle> candles;
  for (const std::string& symbol : symbols) {
    if (candles.count(symbol)) continue;
    // A failure for one symbol is not caught, so past this loop every watchlist symbol has a
    // candle and the candles.at calls on them cannot fail.
    candles[symbol] = session ? broker_decision_candle(**session, symbol, config, options.session_date,
                                                       V1_BAR_TIMEOUT_S, clock, say)
                              : file_decision_candle(config, symbol, options.session_date, say);
  }

  const Date active = options.session_date ? *options.session_date : candles.at("SPY").session_date;
  orvik::say(say, "Building 3:55 broad-market regime for " + iso_date(active) + ".");
  const MarketRegimeSnapshot regime = decision_regime(config, candles.at("SPY"), candles.at("QQQ"), active);
  orvik::say(say, fmt::format("Market regime is {}. Entries allowed: {}.", regime.composite_regime_label,
                              py_bool(regime.allowed_for_entries)));

  orvik::say(say, fmt::format("Evaluating exits for {} managed position(s).", open.size()));
  // The empty map is the list of symbols with a known reason for having no candle; V1 collects
  // none.
  std::vector<SignalDecision> decisions = exit_decisions(config, open, candles, {}, regime);

  const std::set<std::string> on_watchlist(watchlist.begin(), watchlist.end());
  if (regime.requires_exit() && config.close_unmanaged_on_market_exit) {
    std::map<std::string, PositionSnapshot> by_symbol(account.long_positions.begin(), account.long_positions.end());
    for (const auto& [symbol, row] : by_symbol) {
      // Passes over managed symbols, which exit_decisions has handled, and holdings outside the
      // watchlist, which this strategy leaves alone. The account's positions are read only with a
      // session.
      if (open.count(symbol) || !on_watchlist.count(symbol) || !candles.count(symbol)) continue;
      decisions.push_back(unmanaged_exit(symbol, row, candles.at(symbol), config));
    }
  }

  // Grows with each approved BUY while open stays unchanged, so entries later in the watchlist are
  // limited by the earlier ones. Watchlist order therefore decides which tickers get the available
  // room.
  PositionBook planned = open;
  std::int64_t approved = 0;
  if (!regime.requires_exit()) {
    orvik::say(say, fmt::format("Scanning {} watchlist ticker(s) for Sivra entries.", watchlist.size()));
    for (const std::string& symbol : watchlist) {
      const DailyCandle& candle = candles.at(symbol);
      const ZoneTable snapshot = load_zone_snapshot(config.paths.zones_dir, symbol, candle.session_date);
      SignalDecision d = build_entry_decision(symbol, candle, snapshot, regime, planned, approved, config);
      // Must come before the count: a BUY turned into a SKIP for want of a net liquidation value
      // then uses up no room for the tickers after it.
      if (d.approved && d.action == "BUY" && session && !account.net_liquidation_known) {
        d = SignalDecision(symbol, "SKIP", false, std::string(NO_NET_LIQUIDATION_REASON), 0, candle.close);
      }
      if (d.approved && d.action == "BUY") {
        ++approved;
        planned[normalize_symbol(symbol)] = planned_position(d, candle, "created by Sivra V1 decision cycle");
      }
      decisions.push_back(std::move(d));
    }
  } else {
    orvik::say(say, "Market regime requires exit, so all new entries are blocked.");
    for (const std::string& symbol : watchlist) {
      // Managed symbols are covered by the exit decisions above, so a blocked-entry row is written
      // only for the others.
      if (open.count(symbol)) continue;
      decisions.emplace_back(symbol, "SKIP", false, "market regime blocks entries", 0, candles.at(symbol).close);
    }
  }

  std::vector<SignalDecision> candidates;
  // Exits were added to decisions first and this loop keeps the order, so they reach the broker
  // ahead of the entries.
  for (const SignalDecision& d : decisions) {
    if (d.approved && (d.action == "BUY" || d.action == "SELL")) candidates.push_back(d);
  }
  orvik::say(say, fmt::format("Prepared {} approved order candidate(s).", candidates.size()));

  Submission submission;
  if (session) {
    submission = submit_candidates(**session, candidates, options.transmit, account.snapshot, decision_fields,
                                   SubmissionForm{}, say);
  } else {
    // With no session the rows carry an empty order id, so the order log still shows what would
    // have been sent.
    for (const SignalDecision& d : candidates) {
      json row = decision_fields(d);
      row["order_id"] = "";
      row["transmit"] = options.transmit;
      submission.rows.push_back(std::move(row));
    }
  }

  fs::create_directories(config.paths.report_dir);
  fs::create_directories(config.paths.log_dir);
  // Written before reconciliation, which can throw, so that a record of the decisions and
  // submitted orders exists in either case.
  const CycleFiles files = cycle_files(config.paths, "sivra_v1_", active, clock.utc_now());
  write_csv(files.decisions_csv, decision_csv_rows(decisions));
  write_html_report(files.report_html, active, regime, decisions, options.transmit);
  write_json_log(files.order_log, submission.rows);
  orvik::say(say, "Wrote decision CSV, order log, and HTML report to " + config.paths.report_dir.string() + ".");

  // What-if runs and runs from price files stop short of this, so their planned entries never
  // reach the saved book.
  if (options.transmit && session) {
    PositionBook kept;
    try {
      kept = reconcile_managed_state_with_ibkr(**session, submission.submitted, starting, planned, say, clock);
    } catch (...) {
      // Submitted orders may be live even though the broker's positions could not be confirmed.
      // Saving this fallback book before rethrowing keeps them known to the next run.
      save_state(config.paths.state_path, unreconciled_book(planned, starting, submission.submitted));
      throw;
    }
    save_state(config.paths.state_path, kept);
    orvik::say(say, "Saved managed-position state after IBKR position reconciliation.");
  }
  // A refusal during submission is raised last, once the files and the book reflect the orders
  // that did go through; the caller then gets the error and no result.
  if (submission.refusal) std::rethrow_exception(submission.refusal);
  return {regime, std::move(decisions), files.report_html};
}

}  // namespace orvik::live::earlier
