// The decision cycle's last stage. Every step catches its own failure and lets the next one
// run: the later steps, above all the transmitting repair pass, are what re-protects a
// position an earlier failure left without a stop. Their order is fixed: the book is saved
// before any stop pass reads it, the files are written after the what-if stop check so the
// report carries its rows, the ratchet runs on the saved book, and the repair pass is the
// last broker action before the day's fills are recorded and the broker is let go.
#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/summary.h"
#include "orvik_trader/live/v1_4/book/fill_followup.h"
#include "orvik_trader/live/v1_4/cycle/close_out.h"
#include "orvik_trader/live/v1_4/cycle/cash_flow_pass.h"
#include "orvik_trader/live/v1_4/cycle/decision_files.h"
#include "orvik_trader/live/v1_4/cycle/decision_plan.h"
#include "orvik_trader/live/v1_4/cycle/submission.h"
#include "orvik_trader/live/v1_4/protection/ratchet.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"
#include "orvik_trader/symbols.h"

namespace orvik::live {

namespace {

// Raises an important risk alert and swallows whatever emit_event throws. It is called from inside
// catch handlers, where a second exception would leave the step and keep the later ones from
// running.
void important(const V13Config& config, Clock& clock, const std::string& text) noexcept {
  try {
    emit_event(config, clock, "risk_alert", text, json{{"alert_level", "important"}});
  } catch (...) {
  }
}

// Whole shares from a decimal quantity: 10.7 becomes 10. A value that is not finite, or that
// to_int64 cannot deliver, becomes 0, which the book code treats as nothing held.
std::int64_t whole(const Decimal& d) {
  if (!d.is_finite()) return 0;
  return d.to_integral(Rounding::Down).to_int64().value_or(0);
}

std::string text_or_blank(const std::optional<Decimal>& v) { return v ? v->to_string() : std::string(); }

const V13ManagedPosition* find_record(const ManagedBook& book, const std::string& symbol) {
  auto it = book.find(symbol);
  if (it == book.end()) return nullptr;
  return &it->second;
}

// Steps 45 and 46: the order rows.
std::vector<json> submit_orders(DecisionInputs& in, DecisionPlan& plan, Clock& clock) {
  broker::IBKRBroker* b = in.broker.get();
  // Builds the row for an order that has no broker answer. Its blank order_id makes sent_row
  // refuse it, so the summary does not count it as sent.
  const auto simple_row = [&](const SignalDecision& d) {
    json row = decision_fields(d);
    row["order_id"] = "";
    row["transmit"] = in.transmit;
    return row;
  };
  std::vector<json> rows;
  if (!b) {
    for (const SignalDecision& d : plan.orders) rows.push_back(simple_row(d));
    return rows;
  }
  try {
    return _submit_and_monitor_orders_v1_4(*b, plan.orders, in.transmit, in.open_positions, plan.planned_positions,
                                           in.config, in.settings ? &*in.settings : nullptr, in.account_snapshot,
                                           in.say, clock);
  } catch (const std::exception& e) {
    const std::string form = describe(e);
    rows.clear();
    // The call threw instead of returning its rows, so one row per planned order is rebuilt here
    // with the failure text, and the file writer still receives the full list of orders.
    for (const SignalDecision& d : plan.orders) {
      json row = simple_row(d);
      row["submit_error"] = "submit/monitor aborted: " + form;
      rows.push_back(std::move(row));
    }
    important(in.config, clock,
              "The 15:55 order submit/monitor pass ABORTED (" + form +
                  "). Any position whose protective stop was already cancelled may be UNPROTECTED \xe2\x80\x94 the "
                  "state reconcile and the pre-disconnect repair pass still run and should replace a missing stop. "
                  "VERIFY.");
    orvik::say(in.say, "V1.4 order submit/monitor aborted (" + form + "); continuing to the state save + stop repair.");
    return rows;
  }
}

}  // namespace

// An entry is kept with the broker's quantity, whatever the follow-up saw: a BUY that filled
// after its follow-up ended (or whose pass broke off) still reaches the book, and a record
// whose stop was not confirmed for every held share is flagged, so the repair pass that
// reads this book resizes or places the stop for all of them.
ManagedBook _book_after_submission(const ManagedBook& starting_open_positions, const ManagedBook& planned_positions,
                                   const ManagedBook& entry_records, const std::vector<SignalDecision>& orders,
                                   const broker::PositionMap& held,
                                   const std::map<std::string, std::int64_t>& held_outside_book) {
  // Starts from the book as it stood before the orders, not from the planned one, so a planned
  // entry or full exit takes effect only where the broker's holdings bear it out. Symbols without
  // an order keep their starting record.
  ManagedBook book = starting_open_positions;
  for (const SignalDecision& d : orders) {
    const std::string symbol = normalize_symbol(d.symbol);
    const auto h = held.find(symbol);
    std::int64_t qty = h == held.end() ? 0 : whole(h->second.quantity);
    const V13ManagedPosition* planned = find_record(planned_positions, symbol);
    if (d.action == "BUY") {
      // Shares held outside the book must not be adopted by a new entry. With 150 at the broker
      // and 100 of them outside, the book gets 50; with 100 and 100 the result is 0 and no record
      // is added.
      if (!starting_open_positions.count(symbol)) {
        if (const auto outside = held_outside_book.find(do_not_manage_form(symbol)); outside != held_outside_book.end())
          qty -= outside->second;
      }
      if (qty <= 0) continue;
      V13ManagedPosition rec;
      if (planned) {
        rec = *planned;
      } else if (const V13ManagedPosition* entry = find_record(entry_records, symbol)) {
        // The follow-up gave this entry up as unfilled: no stop of its own was placed.
        rec = *entry;
        rec.stop_order_id = "";
        rec.stop_status = "failed";
      } else {
        // Neither the plan nor the saved entry records know this symbol, so there is no record to
        // copy entry and stop details from.
        continue;
      }
      // For example, a record of 60 shares while the broker shows 100 becomes 100 with status
      // "failed". A record with the right quantity but a blank stop id is flagged too; one that
      // passes both tests keeps the status it came with.
      if (rec.quantity != qty || trim(rec.stop_order_id).empty()) {
        // Its stop (if any) covers the shares the follow-up saw, not the broker's. The stop id
        // stays so the repair resizes that stop instead of placing a second one beside it.
        rec.quantity = qty;
        rec.stop_status = "failed";
      }
      book[symbol] = rec;
    } else if (d.action == "SELL") {
      // No shares left means the exit is complete and the record goes. With shares remaining, the
      // planned record replaces the old one if the plan has one; otherwise the starting record
      // stays, so the remainder is still managed.
      if (qty <= 0)
        book.erase(symbol);
      else if (planned)
        book[symbol] = *planned;
    }
  }
  return book;
}

// Decides from a row's ibkr_position_report whether the order filled. A missing report, or one
// that is not an object, counts as unfilled. The JSON values are first turned into the text form
// that _actual_filled_quantity is given.
bool _order_row_filled(const json& row) {
  const auto it = row.find("ibkr_position_report");
  if (it == row.end() || !it->is_object()) return false;
  PositionReport report;
  for (const auto& [key, value] : it->items()) {
    // Booleans become "True" or "False" because the test below compares text. Numbers keep their
    // JSON spelling, so 25 becomes "25"; nulls, arrays and objects are left out.
    if (value.is_string())
      report[key] = value.get<std::string>();
    else if (value.is_boolean())
      report[key] = value.get<bool>() ? "True" : "False";
    else if (value.is_number())
      report[key] = value.dump();
  }
  if (report["position_confirmed"] == "True") return true;
  return _actual_filled_quantity(report) > 0;
}

namespace {

// A row counts as sent when it has a non-blank order_id, no submit_error text and a transmit value
// that is literally true. Id 41 with a blank error and transmit true passes; the same row with
// transmit false is a preview.
bool sent_row(const json& row) {
  const auto id = row.find("order_id");
  if (id == row.end() || id->is_null() || (id->is_string() && id->get<std::string>().empty())) return false;
  const auto err = row.find("submit_error");
  if (err != row.end() && !err->is_null() && !(err->is_string() && err->get<std::string>().empty())) return false;
  const auto tx = row.find("transmit");
  return tx != row.end() && tx->is_boolean() && tx->get<bool>();
}

// Takes an id stored as text or as an integer. Null and other types give a blank, which the caller
// below uses to leave the stop order out of the line.
std::string order_id_text(const json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return std::to_string(id.get<long long>());
  return "";
}

// The orders the broker took, as the investor can find them in TWS.
std::vector<std::string> sent_orders_named(const std::vector<json>& order_rows) {
  std::vector<std::string> out;
  for (const json& row : order_rows) {
    if (!sent_row(row)) continue;
    const auto qty = row.find("quantity");
    // sent_row has already established that order_id is present, which the lookup on a const row
    // relies on. A quantity that is missing or not an integer prints as 0. A finished line reads
    // like "ABC BUY 10 (order 41, stop order 42)".
    std::string text = fmt::format("{} {} {} (order {}", row.value("symbol", ""), row.value("action", ""),
                                   qty != row.end() && qty->is_number_integer() ? qty->get<long long>() : 0,
                                   order_id_text(row["order_id"]));
    if (const auto stop = row.find("stop_order_id"); stop != row.end()) {
      const std::string id = order_id_text(*stop);
      if (!id.empty()) text += ", stop order " + id;
    }
    out.push_back(text + ")");
  }
  return out;
}

// Step 47. The orders sent that no saved book records: empty unless the save and its
// fallback both failed.
std::vector<std::string> save_book(DecisionInputs& in, DecisionPlan& plan, const ManagedBook& entry_records,
                                   const std::vector<json>& order_rows, Clock& clock) {
  const auto& path = in.config.paths.state_path;
  // Separates a failed write from a failure after it. It is set as soon as save_v13_state returns,
  // so an exception from the message that follows does not lead to the reconciled book being
  // overwritten with the planned one.
  bool saved = false;
  try {
    ManagedBook book;
    if (broker::IBKRBroker* b = in.broker.get()) {
      const broker::PositionMap held = broker::ibkr_position_map(b->positions());
      book = _book_after_submission(in.starting_open_positions, plan.planned_positions, entry_records, plan.orders,
                                    held, in.held_outside_book);
    } else {
      book = plan.planned_positions;
    }
    save_v13_state(path, book, clock);
    saved = true;
    orvik::say(in.say, "Saved V1.4 managed-position state after IBKR reconciliation.");
  } catch (const std::exception& e) {
    const std::string failure = e.what();
    std::string fallback;
    std::vector<std::string> unrecorded;
    if (saved) {
      fallback = "no fallback save attempted (the reconciled state was already written)";
    } else {
      try {
        // The planned positions are written as they stand, without the broker's quantities,
        // because reading or merging those may be what failed. If this write throws too, the sent
        // orders are named so the caller can report them.
        save_v13_state(path, plan.planned_positions, clock);
        fallback = "fell back to saving the planned positions";
      } catch (const std::exception& again) {
        fallback = std::string("and the fallback state save ALSO failed (") + again.what() + ")";
        unrecorded = sent_orders_named(order_rows);
      }
    }
    important(in.config, clock,
              "The 15:55 post-submit position reconcile/state save FAILED (" + failure + "); " + fallback +
                  ". The cycle CONTINUES: profit protection and the pre-disconnect stop repair pass still run and "
                  "should re-protect anything left naked. VERIFY.");
    orvik::say(in.say, "V1.4 post-submit reconcile/state save failed (" + failure + "); " + fallback +
                           "; continuing to the stop repair pass.");
    return unrecorded;
  }
  return {};
}

// Step 50.
void protect_profits(DecisionInputs& in, broker::IBKRBroker* b, Clock& clock) {
  // This test has to come before the ratchet call, which is handed config.limits.account_equity
  // whether or not NetLiquidation was read.
  if (!in.net_liq_known) {
    important(in.config, clock,
              "V1.4 profit protection SKIPPED this cycle: NetLiquidation is unreadable, so the ratchet's drawdown gate "
              "would run against the configured PLACEHOLDER equity and could move real GTC stops on a number that is "
              "not the account value. Every position keeps the stop it already has; the ratchet resumes as soon as "
              "NetLiquidation reads.");
    orvik::say(in.say,
               "V1.4 profit protection SKIPPED (NetLiquidation unreadable \xe2\x80\x94 stops left exactly where they "
               "are).");
    return;
  }
  try {
    const auto actions = apply_conditional_profit_protection_v1_4(
        in.config, b, in.market_regime, in.prior_equity_marks, in.config.limits.account_equity, in.transmit, in.say,
        in.settings ? &*in.settings : nullptr, &in.candles, clock);
    if (!actions.empty())
      orvik::say(in.say, fmt::format("V1.4 profit protection: ratcheted {} stop(s) this cycle.", actions.size()));
  } catch (const std::exception& e) {
    const std::string failure = e.what();
    important(in.config, clock,
              "V1.4 profit protection FAILED mid-ratchet (" + failure +
                  "). A stop it was moving up may have been cancelled without its replacement confirmed \xe2\x80\x94 "
                  "the pre-disconnect stop repair pass runs next and re-places anything left unprotected. VERIFY in "
                  "TWS.");
    orvik::say(in.say, "V1.4 profit protection failed (" + failure +
                           "); continuing to the pre-disconnect stop repair pass, which re-protects anything left "
                           "naked.");
  }
}

// Step 53.
void emit_summary(const DecisionInputs& in, const DecisionPlan& plan, const std::vector<json>& order_rows,
                  Clock& clock) noexcept {
  // The function is noexcept, so a malformed row or a failed event costs the summary alone; the
  // fill record and the broker close that follow still happen.
  try {
    std::int64_t approved_buys = 0, approved_sells = 0;
    for (const SignalDecision& d : plan.decisions) {
      if (!d.approved) continue;
      if (d.action == "BUY") ++approved_buys;
      if (d.action == "SELL") ++approved_sells;
    }
    std::int64_t bought = approved_buys, sold = approved_sells;
    std::string suffix;
    if (in.transmit && in.broker) {
      std::int64_t sent = 0, unfilled = 0;
      bought = sold = 0;
      for (const json& row : order_rows) {
        if (!sent_row(row)) continue;
        ++sent;
        const std::string action = row.value("action", "");
        if (action == "BUY") {
          if (_order_row_filled(row))
            ++bought;
          else
            ++unfilled;
        } else if (action == "SELL") {
          ++sold;
        }
      }
      // With 3 approved buys, 2 of them sent and 1 of those filled, the text reports 1 bought, 1
      // approved order not sent and 1 buy sent but not filled.
      const std::int64_t not_sent = approved_buys + approved_sells - sent;
      if (not_sent > 0) suffix += fmt::format(" ({} approved order(s) not sent \xe2\x80\x94 see the log)", not_sent);
      if (unfilled > 0) suffix += fmt::format(" ({} buy order(s) sent but not filled)", unfilled);
    } else {
      // A what-if or offline cycle trades nothing: its approved orders are previews.
      bought = sold = 0;
      if (approved_buys + approved_sells > 0)
        suffix = fmt::format(" ({}: {} buy(s) and {} sell(s) previewed, nothing sent)", in.broker ? "what-if" : "offline",
                             approved_buys, approved_sells);
    }
    const std::string& regime = in.market_regime.composite_regime_label;
    const std::string entries = in.load_day_state.load_day             ? "AVWAP load day"
                                : in.market_regime.allowed_for_entries ? "allowed"
                                                                       : "blocked";
    const auto held = static_cast<std::int64_t>(in.open_positions.size());
    const std::string text = fmt::format("Decision cycle: {} bought, {} sold, {} held{}; regime {}; entries {}.",
                                         bought, sold, held, suffix, regime, entries);
    // Amounts go out as decimal text, not as JSON numbers. One that was not read becomes a blank
    // string, so its key is present either way.
    json payload{{"regime", regime},
                 {"available_funds", text_or_blank(in.available_funds)},
                 {"buying_power", text_or_blank(in.buying_power)},
                 {"net_liquidation", text_or_blank(in.net_liquidation)},
                 {"excess_liquidity", text_or_blank(in.cycle_excess_liquidity)},
                 {"el_mode", in.cycle_el_mode},
                 {"usd_to_cad", text_or_blank(in.usd_to_cad)},
                 {"open_positions", held}};
    if (in.active_date.ok()) payload["session_date"] = iso_date(in.active_date);
    emit_event(in.config, clock, "account_status", text, payload);
  } catch (...) {
  }
}

// Step 54.
void record_day_fills(const DecisionInputs& in, broker::IBKRBroker& b, Clock& clock) noexcept {
  try {
    json execs = json::array();
    for (const auto& row : b.executions()) execs.push_back(execution_row_json(row));
    // The date handed over is the current one in Eastern time, taken from the clock at this
    // moment, not in.active_date.
    const int added = record_fills(execs, iso_date(eastern_date(clock.utc_now())));
    if (added > 0) orvik::say(in.say, fmt::format("Trade ledger: recorded {} fill(s) at cycle end.", added));
  } catch (...) {
  }
}

}  // namespace

// Carries the plan through to the broker, the saved book, the files and the summary. The order
// rows from the submit step feed the book save, the decision files and the summary alike, and the
// stop check's rows reach the files through in.stop_checks. Without a broker, the stop passes, the
// ratchet and the fill record are skipped. The book save and the repair pass also need a
// transmitting cycle, so a what-if run still checks stops and writes its files but leaves the
// saved book alone.
DecisionCycleResult close_out_decision_cycle(DecisionInputs& inputs, DecisionPlan& plan, Clock& clock) {
  DecisionInputs& in = inputs;
  const V13Config& config = in.config;
  const Settings* settings = in.settings ? &*in.settings : nullptr;
  broker::IBKRBroker* b = in.broker.get();

  // The plan's own records of the day's entries, before the follow-up drops the unfilled.
  ManagedBook entry_records;
  // Records are copied by value because plan.planned_positions is handed to the submit pass next.
  // BUY orders are enough, since _book_after_submission consults these copies for BUYs alone.
  for (const SignalDecision& d : plan.orders) {
    if (d.action != "BUY") continue;
    const std::string symbol = normalize_symbol(d.symbol);
    if (const V13ManagedPosition* rec = find_record(plan.planned_positions, symbol)) entry_records[symbol] = *rec;
  }

  const std::vector<json> order_rows = submit_orders(in, plan, clock);

  std::vector<std::string> unrecorded;
  // A what-if cycle must not store previewed trades as held positions, so the save is tied to
  // transmit.
  if (in.transmit) unrecorded = save_book(in, plan, entry_records, order_rows, clock);

  // Emptied first so the report cannot show rows of an earlier check when there is no broker or
  // the check below throws.
  in.stop_checks.clear();
  if (b) {
    try {
      StopCheckOptions check;
      check.session_date = in.session_date;
      in.stop_checks = run_stop_safety_check_v1_4(config, true, false, settings, in.say, {}, b, clock, check);
    } catch (const std::exception& e) {
      in.stop_checks.clear();
      const std::string failure = e.what();
      important(config, clock,
                "The 15:55 post-order stop check FAILED (" + failure +
                    "); this cycle's report has no stop-check section. The cycle CONTINUES: profit protection and the "
                    "pre-disconnect stop repair pass (the transmitting one, which re-places a missing stop) still "
                    "run. VERIFY in TWS.");
      orvik::say(in.say, "V1.4 post-order stop check failed (" + failure + "); continuing to the stop repair pass.");
    }
  }

  // One timestamp serves both the path calculation and the write. Two clock readings could differ,
  // and the report path returned at the end might then not match the file written.
  const SysTime written_at = clock.utc_now();
  const DecisionFilePaths files = decision_file_paths(config.paths, in.active_date, written_at);
  try {
    write_decision_files_v1_4(config.paths, in.active_date, in.market_regime, in.risk_assessment, plan.decisions,
                              order_rows, in.stop_checks, in.transmit, written_at);
  } catch (const std::exception& e) {
    const std::string failure = e.what();
    important(config, clock,
              "The 15:55 decision report/log write FAILED (" + failure +
                  "). No trading action was affected and the pre-disconnect stop repair pass still runs; this cycle's "
                  "report may be missing or partial.");
    orvik::say(in.say, "V1.4 decision report/log write failed (" + failure +
                           "); the cycle continues to profit protection and the pre-disconnect stop repair pass.");
  }

  if (b) protect_profits(in, b, clock);

  // Unlike the check before the files, this pass may place orders, so it needs a transmitting
  // cycle as well as a broker. A failure is reported through say and the function goes on to the
  // summary and the broker close.
  if (b && in.transmit) {
    try {
      StopCheckOptions repair;
      repair.repair_only = true;
      repair.session_date = in.session_date;
      run_stop_safety_check_v1_4(config, true, true, settings, in.say, {}, b, clock, repair);
    } catch (const std::exception& e) {
      orvik::say(in.say, std::string("V1.4 pre-disconnect stop resolve failed (") + e.what() +
                             "); the post-cycle stop check will retry.");
    }
  }

  record_transmitted_decision_cycle(in.active_date, in.transmit);
  emit_summary(in, plan, order_rows, clock);
  if (b) record_day_fills(in, *b, clock);

  // The report path is the calculated one, also when the write above failed. The result is put
  // together before the broker is closed, and b, which was taken from in.broker, is not used after
  // that point.
  DecisionCycleResult result{in.market_regime, in.risk_assessment, plan.decisions, files.report_html,
                             std::move(unrecorded)};
  in.broker.close();
  return result;
}

}  // namespace orvik::live
