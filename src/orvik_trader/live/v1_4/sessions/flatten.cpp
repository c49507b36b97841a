/*
 * Turns one close-everything request into market sells, one symbol after another, and gathers what
 * is left. A run passes the calendar gate, then the what-if branch, and only then borrows or opens
 * a broker session; resting buys are cancelled and the book reconciled before the first sell. The
 * book on disk is the shared state, so it is loaded afresh at each step instead of being carried
 * along in memory. The deferred and failed lists alone decide whether the request counts as
 * executed.
 */
#include "orvik_trader/live/v1_4/sessions/flatten.h"

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/protection/broker_session.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/stop_repair.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

// Spent on top of the first report wait, and only when an error came back with no fill and no
// terminal state.
constexpr double FLATTEN_REFUSAL_STATE_WAIT_S = 5.0;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "none" : out;
}

// Why a market sell that filled nothing ended at the broker: its state and last error.
std::string rejection_text(const broker::OrderReport& report, const StopVerdict& verdict) {
  std::string out = "market sell " + (verdict.state.empty() ? std::string("unknown") : verdict.state);
  if (!report.errors.empty()) {
    // Only the latest error is quoted; the empty check above makes back() valid.
    const broker::ErrorRow& e = report.errors.back();
    out += fmt::format(": IBKR {}: {}", e.code, e.message);
  }
  return out;
}

// Puts the protective stop back on a position whose FLATTEN sell filled nothing (its stop
// was cancelled with confirmation before the sell went out).
std::string restore_stop(broker::IBKRBroker& broker, const V13Config& config, const std::string& symbol,
                         std::int64_t live, const Settings& settings, const Status& say, Clock& clock) {
  // Works from the record now on disk, not from the copy the caller took before the sell.
  ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  const auto it = book.find(symbol);
  if (it == book.end()) return "stop NOT re-placed (not in the book)";
  const Decimal stop = decimal_text(it->second.structural_stop);
  // A zero or negative level cannot protect anything, so no order is tried and the caller's text
  // says so.
  if (!(stop > Decimal(0))) return "stop NOT re-placed (no stop level)";
  const RepairResult r =
      _repair_protective_stop(broker, config, symbol, it->second, live, stop, "terminal", &settings, say, clock);
  if (r.position) {
    // Loaded a second time so that saving does not put back the copy read before the repair call;
    // only this symbol's record is replaced.
    book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
    book[symbol] = *r.position;
    save_v13_state(config.paths.state_path, book, clock);
  }
  return r.outcome == "repaired" ? "stop re-placed" : "stop NOT re-placed (" + r.outcome + ")";
}

}  // namespace

// The day is checked before the hours, so a Saturday at 11:00 is refused as a non-trading day and
// not for its time. The date comes from Eastern local time: at 21:00 ET it is still the same day
// although UTC has moved on.
FlattenExecutable flatten_is_executable_now(const EasternTime& now) {
  const auto local = now.get_local_time();
  const Date day{date::floor<date::days>(local)};
  if (!is_trading_day(day)) return {false, weekday_abbrev(day) + " " + iso_date(day) + " is not a trading day"};
  if (!is_rth_open(now)) return {false, "outside regular trading hours (09:30 to the close, ET)"};
  return {true, ""};
}

FlattenExecutable flatten_is_executable_now(Clock& clock) { return flatten_is_executable_now(clock.eastern_now()); }

json FlattenResult::to_json() const {
  return json{{"executed", executed},     {"sold", sold},         {"closed_already", closed_already},
              {"deferred", deferred},     {"failed", failed},     {"unmanaged", unmanaged},
              {"buys_cancelled", buys_cancelled}, {"note", note}};
}

// A partly filled symbol appears twice: 60 of 100 shares gives "sold: AAA 60/100" and also an
// entry for the other 40 under deferred. Empty lists print as "none".
std::string flatten_outcome_text(const FlattenResult& r) {
  return fmt::format("sold: {}; already flat: {}; deferred: {}; failed: {}", joined(r.sold), joined(r.closed_already),
                     joined(r.deferred), joined(r.failed));
}

FlattenResult flatten_all_positions_v1_4(const V13Config& config, const FlattenOptions& options) {
  Clock& clock = options.clock ? *options.clock : real_clock();
  const Status& say = options.say;
  const std::string& ctx = options.context;
  FlattenResult result;

  // The gate comes before settings, connection and orders, so a refused run has no broker effect;
  // `executed` keeps its default false.
  const FlattenExecutable gate = flatten_is_executable_now(clock);
  if (!gate.may_run) {
    result.note = "not executed: " + gate.reason;
    orvik::say(say, fmt::format("{}: NOT executed \xe2\x80\x94 {}. The request stays armed for the next regular session.",
                                ctx, gate.reason));
    return result;
  }

  if (!options.transmit) {
    // The what-if list is the book as stored, with no reconcile against the broker, so it shows
    // what the bot has on record.
    const ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
    std::vector<std::string> symbols;
    for (const auto& [symbol, p] : book) symbols.push_back(symbol);
    std::sort(symbols.begin(), symbols.end());
    std::string list;
    for (const auto& s : symbols) list += (list.empty() ? "" : ", ") + s;
    result.note = fmt::format("what-if mode: would market-sell {} managed position(s) ({}); nothing sent",
                              symbols.size(), list);
    orvik::say(say, ctx + ": " + result.note + ".");
    return result;
  }

  const Settings settings = options.settings ? *options.settings : Settings::from_env(env_file());
  // Declared at function scope so that the raw pointer taken from it stays valid until the return.
  // With a caller's gateway it stays empty and ownership remains with the caller.
  BrokerSession own;
  broker::IBKRBroker* broker = options.broker;
  if (!broker) {
    broker::IBKRBrokerOptions broker_options;
    broker_options.clock = &clock;
    own = BrokerSession(std::make_unique<broker::IBKRBroker>(settings, broker_options));
    broker = own.get();
    // Stands outside the try blocks on purpose: a failed connection leaves the function before
    // anything was cancelled or sold.
    broker::connect_ibkr_or_raise(*broker, settings, say, "V1.4 " + ctx);
  }

  try {
    // Buys go first, because one that filled during the sells would add shares to a position just
    // closed. A failure here is reported but does not hold back the sells.
    const auto rows = broker->cancel_open_buy_orders(order_ref_prefix(&settings), 3.0);
    result.buys_cancelled = static_cast<std::int64_t>(rows.size());
    if (result.buys_cancelled > 0)
      orvik::say(say, fmt::format("{}: cancelled {} resting BUY order(s).", ctx, result.buys_cancelled));
  } catch (const std::exception& e) {
    orvik::say(say, fmt::format("{}: could not cancel resting BUY orders ({}); continuing with the sells.", ctx,
                                describe(e)));
  }

  try {
    const auto local = clock.eastern_now().get_local_time();
    // Must run before the symbol list is built, so that the list reflects what the reconcile wrote
    // to the book.
    reconcile_positions(config, *broker, true, say, Date{date::floor<date::days>(local)}, clock);
  } catch (const std::exception& e) {
    orvik::say(say, fmt::format("{}: reconcile before flatten failed ({}); flattening the managed log as it stands.",
                                ctx, describe(e)));
  }

  std::vector<std::string> symbols;
  for (const auto& [symbol, p] : load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock)))
    symbols.push_back(symbol);
  // Sorting fixes the order of the sells and of the result entries.
  std::sort(symbols.begin(), symbols.end());

  for (const std::string& symbol : symbols) {
    // Each symbol has its own try, so one that throws is listed as failed and the rest still get
    // their sell.
    try {
      const ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
      const auto it = book.find(symbol);
      // The name list was taken before the loop; a symbol that has left the book since is skipped
      // without an entry.
      if (it == book.end()) continue;
      // Kept as the state before the sell: its stop order id is compared later with the one on
      // record.
      const V13ManagedPosition position = it->second;

      SafeSellOptions prep_options;
      prep_options.context = ctx;
      prep_options.cancel_confirm_retries = 2;
      prep_options.cancel_retry_pause = 3.0;
      const SafeSell prep = _prepare_safe_sell(*broker, config, symbol, position, say, prep_options, clock);
      // Zero shares means already flat only when no reason was given. With a reason the answer is
      // open, and the symbol goes to deferred below.
      if (prep.shares <= 0 && !prep.defer_reason) {
        _reconcile_failsafe_state(config, *broker, symbol, position, position.quantity, 0, &settings, say, clock);
        result.closed_already.push_back(symbol);
        continue;
      }
      if (prep.defer_reason) {
        result.deferred.push_back(symbol + " (" + *prep.defer_reason + ")");
        continue;
      }

      // The order is sized by what the preparation found sellable, not by the book: with 100 on
      // record and 80 returned, 80 are sold.
      const std::int64_t live = prep.shares;
      const TradeSignal sell(BotType::SWING_TRADER, symbol, OrderSide::SELL, live, OrderKind::MARKET, std::nullopt,
                             false, TimeInForce::DAY, ctx);
      const long long id = broker->place_signal_order(sell, true);
      broker::OrderReport report = broker->wait_for_order_report(id, FLATTEN_SELL_REPORT_WAIT_S);
      // A refusal's error ends the wait before the order's final state arrives: wait for it.
      if (_int_or_zero(json(report.filled)) == 0 && !report.errors.empty() &&
          _classify_stop_report(report).verdict != "terminal")
        report = broker->wait_for_order_report(id, FLATTEN_REFUSAL_STATE_WAIT_S);
      const std::int64_t filled = std::max<std::int64_t>(0, _int_or_zero(json(report.filled)));
      // Clamped so that a fill above the order size cannot give a negative rest. With live 100,
      // filled 60 and hand_kept 20, remaining is 40 and the follow-up below is told 120 before and
      // 60 after.
      const std::int64_t remaining = std::max<std::int64_t>(0, live - filled);
      // The stops were cancelled for the sell: whatever is left gets its stop back.
      // What a stop typed in TWS keeps is still the bot's record after the sale.
      _reconcile_failsafe_state(config, *broker, symbol, position, live + prep.hand_kept, remaining + prep.hand_kept,
                                &settings, say, clock);

      if (filled == 0) {
        // Nothing sold: the follow-up leaves the book as it was, but the stop is gone.
        const std::string stop_text = restore_stop(*broker, config, symbol, live, settings, say, clock);
        // Terminal means this order can no longer fill, so the symbol failed. Any other verdict
        // leaves it deferred, since the order may still be working.
        const StopVerdict verdict = _classify_stop_report(report);
        if (verdict.verdict == "terminal") {
          const std::string why =
              rejection_text(report, verdict) + fmt::format("; {} sh still held, {}", live, stop_text);
          orvik::say(say, fmt::format("{} {}: FAILED ({}); continuing with the other positions.", ctx, symbol, why));
          result.failed.push_back(symbol + " (" + why + ")");
        } else {
          result.deferred.push_back(fmt::format("{} (market sell of {} sh not filled after {:.0f}s, still working at "
                                                "the broker; {})",
                                                symbol, live, FLATTEN_SELL_REPORT_WAIT_S, stop_text));
        }
        continue;
      }
      // Emitted for a partial fill too; `quantity` holds the shares filled, not the shares
      // ordered.
      emit_event(config, clock, "position_closed",
                 fmt::format("{}: FLATTEN \xe2\x80\x94 market-sold {}/{} sh ({} remain).", symbol, filled, live,
                             remaining),
                 json{{"symbol", symbol}, {"quantity", filled}, {"reason", "user_flatten"}, {"alert_level", "important"}});
      result.sold.push_back(fmt::format("{} {}/{}", symbol, filled, live));
      if (prep.hand_kept > 0)
        result.deferred.push_back(fmt::format("{} ({} sh under a stop typed in TWS, which the bot cannot cancel: "
                                              "cancel it in TWS, then FLATTEN sells them)",
                                              symbol, prep.hand_kept));
      if (remaining > 0) {
        // The follow-up places no stop while the rest of the sell still works: say which it was.
        const ManagedBook after = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
        const auto rec = after.find(symbol);
        // A new stop shows as an id that is present and differs from the one held before the sell;
        // an unchanged id still names the earlier order.
        const bool restopped = rec != after.end() && !rec->second.stop_order_id.empty() &&
                               rec->second.stop_order_id != position.stop_order_id;
        result.deferred.push_back(
            fmt::format("{} ({} sh unfilled after {:.0f}s; {})", symbol, remaining, FLATTEN_SELL_REPORT_WAIT_S,
                        restopped ? "stop re-placed for the remainder"
                                  : "NO stop placed for the remainder yet, the stop check repairs it"));
      }
    } catch (const std::exception& e) {
      orvik::say(say, fmt::format("{} {}: FAILED ({}); continuing with the other positions.", ctx, symbol,
                                  describe(e)));
      // An entry here keeps `executed` false, even if the throw came after the order was placed.
      result.failed.push_back(symbol + " (" + describe(e) + ")");
    }
  }

  // For information only: neither the unmanaged list nor a failure to build it affects `executed`.
  try {
    std::set<std::string> managed;
    for (const auto& [symbol, p] : load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock)))
      managed.insert(ascii_upper(symbol));
    for (const PositionSnapshot& p : broker::stock_positions(broker->positions())) {
      // Fractions are dropped, so a holding of 0.4 shares counts as 0 and is not listed. The test
      // is against zero, not above it, so a negative quantity is listed as well.
      const std::int64_t qty = p.quantity.to_integral(Rounding::Down).to_int64().value_or(0);
      if (qty != 0 && !managed.count(ascii_upper(p.symbol)))
        result.unmanaged.push_back(fmt::format("{} {} sh", ascii_upper(p.symbol), qty));
    }
  } catch (const std::exception& e) {
    orvik::say(say, fmt::format("{}: could not list remaining broker positions ({}).", ctx, describe(e)));
  }

  // The runner disarms the request on `executed`: only when nothing it asked to sell is left.
  result.executed = result.deferred.empty() && result.failed.empty();
  const std::string outcome = flatten_outcome_text(result);
  if (!result.executed)
    result.note = "not complete \xe2\x80\x94 still held: " + joined([&] {
                    // At least one of the two lists has an entry in this branch, so the joined
                    // text cannot read "none".
                    std::vector<std::string> left = result.deferred;
                    left.insert(left.end(), result.failed.begin(), result.failed.end());
                    return left;
                  }()) + ". The request stays armed for the next regular session.";
  orvik::say(say, fmt::format("{}: done \xe2\x80\x94 sold {}, already flat {}, deferred {}, failed {}, unmanaged {}, "
                              "buys cancelled {}.",
                              ctx, result.sold.size(), result.closed_already.size(), result.deferred.size(),
                              result.failed.size(), result.unmanaged.size(), result.buys_cancelled));
  orvik::say(say, ctx + ": " + outcome + ".");
  if (!result.executed) orvik::say(say, ctx + ": " + result.note);
  return result;
}

}  // namespace orvik::live
