/*
 * Supplies the steps of a trading cycle: checking the send window, holding the broker session,
 * reading the account, building candles and decisions, submitting orders and settling the position
 * book. The account read fills the limits in the config and trims the books before anything is
 * sized on them. Decisions then go through submit_candidates, whose list of sent orders drives
 * reconcile_managed_state_with_ibkr or, without broker positions, unreconciled_book. The remaining
 * functions name the output files of a cycle and write its decision page.
 */
#include "orvik_trader/live/earlier/cycle_steps.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/live/v1_4/cycle/submission.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4_base/broker_candle.h"
#include "orvik_trader/live/v1_4_base/exit_rule.h"
#include "orvik_trader/live/v1_4_base/regime.h"
#include "orvik_trader/live/v1_4_base/trade_signal.h"
#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/materials/week_layout.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/symbols.h"

namespace orvik::live::earlier {

namespace {

// All in seconds. Orders are followed one at a time, so a single transmitted order can take about
// 45 s (20 for the report, 25 for the position) before the next one is sent.
constexpr double REPORT_WAIT_TRANSMIT_S = 20.0;
constexpr double REPORT_WAIT_WHATIF_S = 8.0;
constexpr double POSITION_WAIT_S = 25.0;
constexpr double RECONCILE_PAUSE_S = 5.0;
constexpr double BUY_CANCEL_WAIT_S = 5.0;

// Splits off hours, then minutes, and leaves the seconds: 57305 s gives "15:55:05".
std::string hms(std::chrono::seconds s) {
  const auto h = std::chrono::duration_cast<std::chrono::hours>(s);
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(s - h);
  const auto sec = s - h - m;
  return fmt::format("{:02}:{:02}:{:02}", h.count(), m.count(), sec.count());
}

}  // namespace

// An absent value becomes empty text, unlike in decision_fields, where it becomes null.
std::string decimal_text(const std::optional<Decimal>& value) { return value ? value->to_string() : std::string(); }
std::string py_bool(bool value) { return value ? "True" : "False"; }

void check_transmission_allowed(const V1Config& config, bool use_ibkr, bool transmit, Clock& clock) {
  // A what-if run may happen at any hour and without the broker; both checks below apply only to
  // real transmission.
  if (!transmit) return;
  if (!use_ibkr) throw ValueError("--send requires --use-ibkr so orders can actually be submitted.");
  const auto local = to_eastern(clock.utc_now()).get_local_time();
  // Fractions of a second are dropped and both ends of the window are included, so with an end of
  // 15:59:00 a local time of 15:59:00.7 still passes.
  const auto since_midnight =
      std::chrono::floor<std::chrono::seconds>(local - std::chrono::floor<date::days>(local));
  if (since_midnight < config.order_window_start || since_midnight > config.order_window_end) {
    throw ValueError("Order transmission is blocked outside the 3:55-3:59 PM ET window. Current ET time is " +
                     hms(since_midnight) + ".");
  }
}

// A given factory replaces the real broker entirely. Otherwise the broker receives a pointer to
// the clock, not a copy, so the clock must outlive the session.
BrokerSession::BrokerSession(const Settings& settings, Clock& clock, const BrokerFactory& make_broker, Status say,
                             std::string disconnect_line)
    : say_(std::move(say)), disconnect_line_(std::move(disconnect_line)) {
  if (make_broker) {
    broker_ = make_broker(settings, clock);
  } else {
    broker::IBKRBrokerOptions options;
    options.clock = &clock;
    broker_ = std::make_unique<broker::IBKRBroker>(settings, options);
  }
}

// Ties the disconnect to the scope of the session, so it also happens when a step of the cycle
// throws. The handler is needed because an exception leaving a destructor would end the program.
BrokerSession::~BrokerSession() {
  orvik::say(say_, disconnect_line_);
  try {
    broker_->disconnect();
  } catch (...) {
    // Nothing more can be done about a session that will not close.
  }
}

Settings settings_or_env(const std::optional<Settings>& settings) {
  return settings ? *settings : Settings::from_env(env_file());
}

// Changes its arguments as well as returning a result: it writes the account figures into
// config.limits, removes from `open` what the broker no longer holds and sets `starting` to the
// trimmed book. It has to run before any sizing, and the caller must look at net_liquidation_known
// before allowing entries.
AccountRead read_account_and_positions(broker::IBKRBroker& broker, V1Config& config, PositionBook& open,
                                       PositionBook& starting, const Status& say) {
  AccountRead out;
  const std::vector<AccountValue> summary = broker.account_summary();
  out.snapshot = broker::account_summary_snapshot(summary);
  const std::optional<Decimal> nlv = broker::account_net_liquidation(summary);
  const std::optional<Decimal> cash = broker::account_total_cash_value(summary);
  const std::optional<Decimal> gross = broker::account_gross_position_value(summary);
  // Handed over exactly as read, before the test below, so the broker object also learns when the
  // figure is missing.
  broker.buy_backstop_equity_usd = nlv;
  V1Limits& limits = config.limits;
  // A missing, non-finite, zero or negative figure counts as unreadable; the limits then keep
  // their configured equity, cash and gross values.
  if (nlv && nlv->is_finite() && *nlv > Decimal(0)) {
    out.net_liquidation_known = true;
    limits.account_equity = money(*nlv);
    // A missing cash or gross figure clears the configured one, so a stale number is not mixed
    // with the equity just read.
    limits.total_cash_value = cash ? std::optional<Decimal>(money(*cash)) : std::nullopt;
    limits.gross_position_value = gross ? std::optional<Decimal>(money(*gross)) : std::nullopt;
    orvik::say(say, fmt::format("IBKR NetLiquidation={}. Max gross exposure cap={}; max position cap={}.",
                                limits.account_equity.to_string(), limits.max_gross_exposure().to_string(),
                                limits.max_position_notional_cap().to_string()));
    if (limits.total_cash_value) {
      orvik::say(say, fmt::format("IBKR TotalCashValue={}. Cash reserve target={}.",
                                  limits.total_cash_value->to_string(), limits.cash_reserve_dollars().to_string()));
    }
  } else {
    // Sizing on the configured equity could size far past what the account holds: no
    // entries this cycle; exits still go.
    orvik::say(say, "WARNING: Could not read IBKR NetLiquidation; new entries are blocked this cycle.");
  }

  out.long_positions = broker::ibkr_position_map(broker.positions());
  orvik::say(say, fmt::format("Received {} long IBKR position(s).", out.long_positions.size()));
  // A position closed at the broker since the last cycle must not be managed or counted any more.
  // erase returns the next iterator, which is why only the other branch advances.
  for (auto it = open.begin(); it != open.end();) {
    if (out.long_positions.count(it->first)) {
      ++it;
    } else {
      it = open.erase(it);
    }
  }
  // Copied after the trimming, so both books begin the cycle with the same positions, each of them
  // held at the broker.
  starting = open;

  const Decimal managed = gross_exposure(open);
  Decimal unmanaged(0);
  // Whatever the account holds beyond the managed book is reserved as exposure. A gross value of
  // 50000 with 32000 managed leaves 18000; with 52000 managed the difference is negative and
  // counts as 0. Without a gross value the result stays 0.
  if (limits.gross_position_value) {
    unmanaged = *limits.gross_position_value - managed;
    if (unmanaged < Decimal(0)) unmanaged = Decimal(0);
  }
  limits.starting_managed_gross_exposure = managed;
  limits.unmanaged_gross_exposure = money(unmanaged);
  if (unmanaged > Decimal(0)) {
    orvik::say(say, fmt::format("IBKR GrossPositionValue includes about {} outside managed Sivra state; exposure "
                                "sizing will reserve room for it.",
                                limits.unmanaged_gross_exposure.to_string()));
  }
  return out;
}

DailyCandle broker_decision_candle(broker::IBKRBroker& broker, const std::string& symbol, const V1Config& config,
                                   const std::optional<Date>& session_date, double timeout_seconds, Clock& clock,
                                   const Status& say) {
  orvik::say(say, "Pulling 1-minute regular-hours bars for " + symbol + ".");
  broker::IBKRBroker::HistoricalRequest request;
  request.symbol = symbol;
  request.duration = "2 D";
  request.bar_size = "1 min";
  request.use_regular_trading_hours = true;
  request.timeout_seconds = timeout_seconds;
  const std::vector<HistoricalBar> bars = broker.historical_bars(request);
  DailyCandle candle = make_candle_from_ibkr_bars(symbol, bars, session_date, config.decision_time, 2, clock);
  orvik::say(say, fmt::format("{} decision candle close={} source={}.", symbol, candle.close.to_string(), candle.source));
  // A data warning is only reported; the candle is still returned, so a caller that wants to
  // refuse it has to check data_warning.
  if (!candle.data_warning.empty()) orvik::say(say, "WARNING: " + candle.data_warning);
  return candle;
}

fs::path week_price_file(const fs::path& week_dir, std::string_view symbol) {
  return week_dir / materials::SOURCE_PRICE_DIR / materials::price_file_name(symbol);
}

namespace {

// The week's price file of the symbol, else the data folder's history (which throws when
// there is none).
fs::path price_source(const V1Config& config, const std::string& symbol) {
  const fs::path own = week_price_file(config.paths.week_dir, symbol);
  std::error_code ec;
  // The error_code form does not throw: a week folder that cannot be examined counts as having no
  // file, and the data folder is used.
  if (fs::exists(own, ec)) return own;
  return historical_daily_path(config.paths.data_dir, symbol);
}

}  // namespace

// Picks its file through price_source, as exit_decisions does for the history, so in a run on
// saved data the candle and the history of a symbol come from the same place.
DailyCandle file_decision_candle(const V1Config& config, const std::string& symbol,
                                 const std::optional<Date>& session_date, const Status& say) {
  orvik::say(say, "Loading saved daily candle for " + symbol + ".");
  return make_candle_from_daily_csv(price_source(config, symbol), symbol, session_date);
}

// Puts the decision candle of each index behind its saved daily history, so that the regime is
// judged with the price of the moment included. Both histories come from the data folder, not from
// the week's own price files, and a missing one makes the call throw.
MarketRegimeSnapshot decision_regime(const V1Config& config, const DailyCandle& spy, const DailyCandle& qqq,
                                     const Date& active) {
  const DailyPriceTable spy_history =
      append_synthetic_candle(load_daily_price_csv(historical_daily_path(config.paths.data_dir, "SPY"), "SPY"), spy);
  const DailyPriceTable qqq_history =
      append_synthetic_candle(load_daily_price_csv(historical_daily_path(config.paths.data_dir, "QQQ"), "QQQ"), qqq);
  return build_market_regime(spy_history, qqq_history, active);
}

std::vector<SignalDecision> exit_decisions(const V1Config& config, const PositionBook& open,
                                           const std::map<std::string, DailyCandle>& candles,
                                           const std::map<std::string, std::string>& missing_reasons,
                                           const MarketRegimeSnapshot& regime) {
  std::vector<SignalDecision> out;
  for (const auto& [symbol, position] : open) {
    const auto candle = candles.find(symbol);
    // A held position without a candle still gets a row, an unapproved SKIP with the reason
    // collected for it, so it does not vanish from the decisions.
    if (candle == candles.end()) {
      const auto reason = missing_reasons.find(symbol);
      out.emplace_back(symbol, "SKIP", false,
                       reason != missing_reasons.end() ? reason->second : "missing candle for managed position");
      continue;
    }
    // The candle alone is not enough: a position with a candle but no saved price file makes the
    // whole call throw, not just this row.
    const DailyPriceTable history = load_daily_price_csv(price_source(config, symbol), symbol);
    out.push_back(build_exit_decision(position, candle->second, regime, history, config));
  }
  return out;
}

SignalDecision unmanaged_exit(const std::string& symbol, const PositionSnapshot& row, const DailyCandle& candle,
                              const V1Config& config) {
  // The limit lies below the close so that the sale can still fill when the price slips. A close
  // of 100 and an offset of 0.005 give 99.50.
  const Decimal limit = money(candle.close * (Decimal(1) - config.limits.sell_limit_offset_pct));
  return SignalDecision(symbol, "SELL", true, "3:55 market regime exit for unmanaged watchlist position",
                        row.quantity.to_int64().value_or(0), candle.close, limit);
}

// Decimals are written as text, which keeps their exact digits where a JSON number could be
// rounded; absent values become null.
json decision_fields(const SignalDecision& d) {
  auto opt = [](const std::optional<Decimal>& v) { return v ? json(v->to_string()) : json(nullptr); };
  return json{{"symbol", d.symbol},
              {"action", d.action},
              {"approved", d.approved},
              {"reason", d.reason},
              {"quantity", d.quantity},
              {"reference_price", opt(d.reference_price)},
              {"limit_price", opt(d.limit_price)},
              {"zone_id", d.zone_id ? json(*d.zone_id) : json(nullptr)},
              {"zone_low", opt(d.zone_low)},
              {"zone_high", opt(d.zone_high)},
              {"zone_center", opt(d.zone_center)}};
}

// Sends the candidates strictly in order and follows each one before the next. A refusal by the
// broker ends the loop but is not thrown: it is stored in `refusal` next to the orders already
// sent, and the caller must settle those before raising it. Candidates after the refused one get
// no row.
Submission submit_candidates(broker::IBKRBroker& broker, const std::vector<SignalDecision>& candidates, bool transmit,
                             const broker::AccountSnapshot& snapshot,
                             const std::function<json(const SignalDecision&)>& row_of, SubmissionForm form,
                             const Status& say) {
  Submission out;
  json account = json::object();
  for (const auto& [key, value] : snapshot) account[key] = value;
  for (const SignalDecision& d : candidates) {
    const TradeSignal signal = signal_to_trade_signal(d);
    json row = row_of(d);
    // Set before the attempt, so the row of a refused order has the same fields; the real id
    // replaces it after placement.
    row["order_id"] = "";
    row["transmit"] = transmit;
    if (form.v12) {
      row["ibkr_signal"] = json{{"bot", std::string(to_string(signal.bot))},
                                {"symbol", signal.symbol},
                                {"side", std::string(to_string(signal.side))},
                                {"quantity", signal.quantity},
                                {"order_kind", std::string(to_string(signal.order_kind))},
                                {"limit_price", signal.limit_price ? json(signal.limit_price->to_string()) : json(nullptr)},
                                {"outside_regular_trading_hours", signal.outside_regular_trading_hours},
                                {"time_in_force", std::string(to_string(signal.time_in_force))},
                                {"transmit", transmit},
                                {"what_if", !transmit}};
    }
    long long order_id = 0;
    Decimal starting(0);
    // Covers everything up to the placement. If reading the starting quantity throws, nothing has
    // been sent for this candidate, and it is treated like a refusal.
    try {
      // Must be read before the order goes out: the confirmation below measures the change from
      // this quantity, and a fast fill would already be included in a later reading.
      if (transmit) starting = broker::ibkr_position_quantity(broker, d.symbol);
      orvik::say(say, fmt::format("Submitting {} {} {} {} limit={} reference={}; regular-hours only.",
                                  transmit ? "LIVE/PAPER" : "what-if", d.action, d.quantity, d.symbol,
                                  decimal_text(d.limit_price), decimal_text(d.reference_price)));
      if (form.v12) {
        orvik::say(say, fmt::format("V1.2 IBKR order flags for {}: type={}, tif={}, outsideRth={}, transmit={}, "
                                    "whatIf={}.",
                                    d.symbol, to_string(signal.order_kind), to_string(signal.time_in_force),
                                    py_bool(signal.outside_regular_trading_hours), py_bool(transmit),
                                    py_bool(!transmit)));
      }
      order_id = broker.place_signal_order(signal, transmit);
    } catch (const std::exception& e) {
      // Refused before anything was sent: the orders before it still get their follow-up
      // and their place in the book; the cycle fails with this refusal afterwards.
      row["ibkr_error"] = describe(e);
      orvik::say(say, "ERROR: IBKR refused the " + d.action + " for " + d.symbol + ": " + e.what());
      out.rows.push_back(std::move(row));
      // Keeps the original exception with its type, so the caller can rethrow it unchanged.
      out.refusal = std::current_exception();
      return out;
    }
    row["order_id"] = order_id;
    // The status stays empty until a report arrives. If following the order fails, reconciliation
    // therefore sees no "Filled" and tries to cancel a BUY.
    SubmittedOrder sent{d, order_id, ""};
    try {
      const broker::OrderReport report =
          broker.wait_for_order_report(order_id, transmit ? REPORT_WAIT_TRANSMIT_S : REPORT_WAIT_WHATIF_S);
      sent.last_status = report.status;
      orvik::say(say, fmt::format("IBKR order {} for {}: {}.", order_id, d.symbol, broker::describe_order_report(report)));
      row["ibkr_order_report"] = order_report_json(report);
      // Stays null for a what-if order and for one with reported errors, as no position change is
      // awaited in either case.
      row["ibkr_position_report"] = nullptr;
      if (transmit) {
        if (!report.errors.empty()) {
          orvik::say(say, "Skipping position confirmation for " + d.symbol + " because IBKR reported order errors.");
        } else {
          const broker::PositionTarget target = broker::wait_for_position_target(
              broker, d.symbol, d.action, starting, Decimal(static_cast<long long>(d.quantity)), POSITION_WAIT_S, say);
          row["ibkr_position_report"] = position_report_json(target);
          if (target.position_confirmed) {
            orvik::say(say, fmt::format("IBKR position confirmed for {}: start={}, final={}, filled_delta={}.",
                                        d.symbol, target.starting_quantity, target.final_quantity,
                                        target.filled_delta_by_position));
          } else {
            orvik::say(say, fmt::format("WARNING: IBKR position not confirmed for {} before timeout. start={}, "
                                        "final={}, target={}.",
                                        d.symbol, target.starting_quantity, target.final_quantity,
                                        target.target_quantity));
          }
        }
      }
    } catch (const std::exception& e) {
      // The order was sent: it is logged and followed by the reconciliation like any other.
      row["ibkr_error"] = describe(e);
      orvik::say(say, fmt::format("WARNING: following IBKR order {} for {} failed: {}", order_id, d.symbol, e.what()));
    }
    // Every row carries the same snapshot, passed in by the caller; it does not reflect the orders
    // sent in this loop.
    row["ibkr_account_snapshot"] = account;
    out.rows.push_back(std::move(row));
    // What-if orders are listed here too, and so are orders whose follow-up failed; only a refused
    // one is left out.
    out.submitted.push_back(std::move(sent));
  }
  return out;
}

// Works in three passes: settle the open BUY orders, read the positions and rebuild the book from
// them, then go through the sent orders to add, keep or remove entries. `existing` is the book to
// carry over, and `planned` supplies the details of new entries, which the broker's positions
// alone do not give.
PositionBook reconcile_managed_state_with_ibkr(broker::IBKRBroker& broker, const std::vector<SubmittedOrder>& submitted,
                                               const PositionBook& existing, const PositionBook& planned,
                                               const Status& status, Clock& clock) {
  if (!submitted.empty()) {
    orvik::say(status, "Waiting 5 seconds before checking IBKR positions for submitted-order fills.");
    clock.sleep(Seconds(RECONCILE_PAUSE_S));
  }
  // A BUY still working could fill after this cycle, unseen by the book: cancel what is
  // left of it and read the positions only after the broker has settled it.
  // Symbol -> why its BUY may hold or still buy shares that the positions do not show yet:
  // such an entry stays in the book as planned rather than being dropped.
  std::map<std::string, std::string> unsettled;
  for (const SubmittedOrder& s : submitted) {
    // SELL orders are left working, and an order without an id cannot be cancelled.
    if (s.decision.action != "BUY" || !s.order_id) continue;
    const std::string symbol = normalize_symbol(s.decision.symbol);
    // A filled order has nothing left to cancel, but the position list may lag behind it, so it
    // still counts as unsettled.
    if (s.last_status == "Filled") {
      unsettled[symbol] = fmt::format("order {} reported filled", *s.order_id);
      continue;
    }
    // Starts as unconfirmed, so a cancel that throws falls into the first case below and the entry
    // is kept.
    StopVerdict verdict{"unconfirmed", "unknown"};
    std::optional<Decimal> filled;
    try {
      orvik::say(status, fmt::format("Cancelling what is left of BUY {} for {} so nothing fills after this cycle.",
                                     *s.order_id, symbol));
      const broker::OrderReport report = broker.cancel_order(*s.order_id, BUY_CANCEL_WAIT_S);
      verdict = _classify_stop_report(report);
      filled = broker::decimal_or_none(report.filled);
    } catch (const std::exception& e) {
      verdict.state = std::string("cancel raised ") + e.what();
    }
    // An order that is not finished may still buy, and a finished one may have bought part:
    // cancelled after 30 of 100 shares, it counts as unsettled. Only a finished order without any
    // reported fill is left out, which allows its entry to be dropped if no position shows up.
    if (verdict.verdict != "terminal") {
      unsettled[symbol] = fmt::format("order {} {}", *s.order_id, verdict.state);
    } else if (verdict.state == "filled" || (filled && filled->is_finite() && *filled > Decimal(0))) {
      unsettled[symbol] = fmt::format("order {} {} with shares filled", *s.order_id, verdict.state);
    }
  }

  const broker::PositionMap longs = broker::ibkr_position_map(broker.positions());
  PositionBook result;
  for (const auto& [symbol, position] : existing) {
    // The broker has the last word: an existing entry survives only if a long position is shown,
    // and it is brought in line with that position.
    if (longs.count(symbol) > 0) result[symbol] = sync_managed_position_from_ibkr(position, longs.at(symbol));
  }
  for (const SubmittedOrder& s : submitted) {
    const std::string symbol = normalize_symbol(s.decision.symbol);
    const bool shown = longs.count(symbol) > 0;
    if (s.decision.action == "BUY") {
      const auto plan = planned.find(symbol);
      if (shown && plan != planned.end()) {
        // Replaces an entry carried over for the same symbol by the planned one, again matched to
        // the real position.
        result[symbol] = sync_managed_position_from_ibkr(plan->second, longs.at(symbol));
        orvik::say(status, "IBKR position confirmed for " + symbol + "; managed state will track it.");
      } else if (unsettled.count(symbol) && plan != planned.end()) {
        // A copy of the plan, so the entry holds the planned figures, not the filled ones, until a
        // later cycle can match it to a position. The note records why.
        ManagedPosition kept = plan->second;
        kept.notes += "; BUY not yet confirmed by IBKR (" + unsettled.at(symbol) + ")";
        result[symbol] = kept;
        orvik::say(status, "WARNING: IBKR does not show the BUY for " + symbol + " settled (" + unsettled.at(symbol) +
                               "); keeping it in managed state until a later cycle sees the broker position.");
      } else {
        orvik::say(status, "Submitted BUY for " + symbol +
                               ", but IBKR does not show a filled long position yet. Managed state will not mark it "
                               "open.");
      }
    } else if (s.decision.action == "SELL") {
      // A partly filled SELL ends here: the remaining shares stay managed, as the first pass over
      // the book already matched the entry to them.
      if (shown && result.count(symbol)) {
        orvik::say(status, "Submitted SELL for " + symbol +
                               ", but IBKR still shows a long position; keeping it in managed state.");
      } else if (!shown) {
        // Symbols the broker does not show were not carried over above, so this removes only an
        // entry kept for an unsettled BUY earlier in the list.
        result.erase(symbol);
        orvik::say(status, "IBKR no longer shows " + symbol + " as long; managed state will not track it.");
      }
    }
  }
  return result;
}

// Builds a book without asking the broker, and prefers keeping too much to losing track of shares:
// sent SELL orders are ignored, so their positions stay, and each sent BUY with a plan is added as
// if it had filled.
PositionBook unreconciled_book(const PositionBook& planned, const PositionBook& starting,
                               const std::vector<SubmittedOrder>& submitted) {
  PositionBook out = starting;
  for (const SubmittedOrder& s : submitted) {
    const std::string symbol = normalize_symbol(s.decision.symbol);
    const auto plan = planned.find(symbol);
    // An entry already in the book is not overwritten, so a second BUY for the same symbol does
    // not add the note twice.
    if (s.decision.action != "BUY" || plan == planned.end() || out.count(symbol)) continue;
    ManagedPosition kept = plan->second;
    kept.notes += "; BUY sent, fill not yet confirmed by IBKR";
    out[symbol] = kept;
  }
  return out;
}

// Only builds the paths; nothing is created. The three names share one ending, made of the active
// day and the Eastern date and time to the second, so the files of a cycle can be matched. Two
// cycles with the same prefix and active day within one second would get the same names.
CycleFiles cycle_files(const V1Paths& paths, std::string_view prefix, const Date& active, SysTime now) {
  const auto local = std::chrono::floor<std::chrono::seconds>(to_eastern(now).get_local_time());
  const std::string tail = iso_date(active) + "_" + date::format("%Y%m%d_%H%M%S", local);
  CycleFiles out;
  out.decisions_csv = paths.report_dir / fmt::format("{}decisions_{}.csv", prefix, tail);
  out.report_html = paths.report_dir / fmt::format("{}report_{}.html", prefix, tail);
  out.order_log = paths.log_dir / fmt::format("{}orders_{}.json", prefix, tail);
  return out;
}

}  // namespace orvik::live::earlier

namespace orvik::live::earlier {

void write_decision_page(const fs::path& path, const DecisionPage& page) {
  using alerts_text::html_escape;
  std::string left = "th:first-child, td:first-child, td:last-child";
  // Goes into the style sheet unescaped, so it must be a plain selector list such as
  // "td:nth-child(2)", without a leading comma. Cells not selected stay right-aligned, as suits
  // numbers.
  if (!page.left_aligned_cells.empty()) left += ", " + page.left_aligned_cells;
  std::string h;
  h += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  h += "<title>" + html_escape(page.title) + "</title>\n";
  h += "<style>\n"
       "body { font-family: Segoe UI, Arial, sans-serif; margin: 28px; color: #1f2933; }\n"
       ".note { background: #f4f6f8; border-left: 4px solid #5277a3; padding: 12px 14px; margin: 14px 0; }\n"
       "table { border-collapse: collapse; width: 100%; font-size: 13px; }\n"
       "th, td { border: 1px solid #d8dee6; padding: 7px 8px; text-align: right; }\n" +
       left + " { text-align: left; }\n" +
       "th { background: #eef2f7; }\n"
       "</style>\n</head>\n<body>\n";
  h += "<h1>" + html_escape(page.heading) + "</h1>\n<div class=\"note\">";
  for (std::size_t i = 0; i < page.note_lines.size(); ++i) {
    if (i) h += "<br>";
    h += html_escape(page.note_lines[i]);
  }
  h += "</div>\n<table>\n<thead><tr>";
  for (const std::string& c : page.header) h += "<th>" + html_escape(c) + "</th>";
  h += "</tr></thead>\n<tbody>\n";
  for (const auto& row : page.rows) {
    h += "<tr>";
    // Cells are not matched against the header, so each row has to bring its values in the
    // header's order and number.
    for (const std::string& c : row) h += "<td>" + html_escape(c) + "</td>";
    h += "</tr>\n";
  }
  h += "</tbody>\n</table>\n</body>\n</html>\n";
  // The page is complete in memory before the disk is touched, so a failure while building it
  // leaves an earlier file as it was. The folder has to exist before the write.
  fs::create_directories(path.parent_path());
  write_file_atomic(path, h);
}

}  // namespace orvik::live::earlier
