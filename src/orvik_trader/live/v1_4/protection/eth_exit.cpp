/*
 * Sells a position in small limit orders outside regular hours, and keeps a guard in the saved
 * book that marks such an exit as pending or blocked. The quote helpers judge prices without
 * touching saved state: one gates on liquidity, one builds up a breach over several samples, one
 * gives a quick below-stop answer. The exit saves the pending guard first, works one child order
 * at a time, then books what was sold and settles the guard, which stays pending while a child
 * might still sell. Two clearing passes later release guards left behind, one of them only in
 * regular hours.
 */
#include "orvik_trader/live/v1_4/protection/eth_exit.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/book/fill_followup.h"
#include "orvik_trader/live/v1_4/cycle/cash_flow_pass.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/risk/excess_liquidity.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

// Lower-case order states in which an order can no longer sell. A state not listed here counts as
// possibly still working.
const std::set<std::string> kGoneStates = {"filled", "canceled", "inactive", "cancelled", "apicancelled"};

// The finite test keeps NaN and infinity from counting as a usable price.
bool positive(const Decimal& d) { return d.is_finite() && d > Decimal(0); }

Decimal mid_of(const broker::Quote& q) { return (q.bid + q.ask) / Decimal(2); }

std::string whole_seconds(double s) { return fmt::format("{:.0f}", s); }

std::string cents(const Decimal& d) { return money(d).to_string(); }

// Trims as well as upper-cases, so a symbol or order field written differently still matches.
std::string upper(std::string_view s) { return ascii_upper(trim_view(s)); }

// The average of the recorded child fills in cents, or "?" without fills.
std::string average_text(const std::vector<std::pair<std::int64_t, Decimal>>& fills) {
  // Each price is weighted by its shares: 10 sh at 50.00 and 30 sh at 49.00 give 1970 / 40 =
  // 49.25.
  Decimal shares(0), notional(0);
  for (const auto& [n, price] : fills) {
    shares += Decimal(static_cast<long long>(n));
    notional += Decimal(static_cast<long long>(n)) * price;
  }
  if (!(shares > Decimal(0))) return "?";
  return cents(notional / shares);
}

// Regular hours open within `seconds` from now (and not yet open).
bool open_within(Clock& clock, double seconds) {
  // False once the market is open, so a caller has to test for regular hours separately. Only the
  // moment at the end of the span is looked at: with 60 seconds, 09:29:30 leads to 09:30:30 and
  // gives true, while 09:28:30 leads to 09:29:30 and gives false.
  const auto now = clock.eastern_now();
  if (is_rth_open(now)) return false;
  const auto later = to_eastern(clock.utc_now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                      std::chrono::duration<double>(seconds)));
  return is_rth_open(later);
}

bool rth_now(Clock& clock) { return is_rth_open(clock.eastern_now()); }

}  // namespace

// The first failing test supplies the reason, and both prices are proven positive before the
// spread is divided by their midpoint. `stop_price` takes no part in the decision: how far below
// the stop a sale may go is settled by the collar in execute_eth_controlled_exit.
QuoteGate eth_liquidity_ok(const std::optional<broker::Quote>& quote, const Decimal& stop_price,
                           const V13RiskRules& rules) {
  (void)stop_price;
  if (!quote) return {false, "no quote"};
  if (quote->delayed) return {false, "delayed quote (no live ETH market data) - alert/defer only"};
  const Decimal& bid = quote->bid;
  const Decimal& ask = quote->ask;
  if (!positive(bid) || !positive(ask)) return {false, "missing/zero bid or ask"};
  // Equal prices are refused too, so a spread of zero does not pass as an ideal market.
  if (ask <= bid)
    return {false, fmt::format("crossed/locked market (bid {} >= ask {})", bid.to_string(), ask.to_string())};
  if (quote->age_seconds && *quote->age_seconds > static_cast<double>(rules.eth_max_quote_age_seconds))
    return {false, fmt::format("stale quote ({}s old)", whole_seconds(*quote->age_seconds))};
  const Decimal mid = mid_of(*quote);
  // The spread is a fraction of the midpoint: bid 99.00 and ask 101.00 give 2.00 / 100.00 = 0.02.
  // A spread exactly at the maximum still passes.
  const Decimal spread = mid > Decimal(0) ? (ask - bid) / mid : Decimal(1);
  if (spread > rules.eth_max_spread_pct)
    return {false, fmt::format("spread {} > max {}", percent_text(spread, 2), percent_text(rules.eth_max_spread_pct, 2))};
  return {true, fmt::format("ok (spread {})", percent_text(spread, 2))};
}

// Keeps nothing between calls: the caller must hand back the record from the previous verdict. One
// sample that is not breaching returns an empty record, so the count starts again from zero.
// Confirmation needs both enough samples and enough seconds since the first of them.
BreachVerdict evaluate_eth_stop_trigger(const broker::Quote& quote, const Decimal& stop_price,
                                        const V13RiskRules& rules, const std::optional<BreachRecord>& breach,
                                        double now_monotonic) {
  const Decimal mid = mid_of(quote);
  // The bid must fall through the stop by the buffer, while the midpoint only has to reach the
  // stop. With a stop of 100.00 and a buffer of 0.005 the bid must be 99.50 or lower. A bid of
  // 99.40 against an ask of 101.00 still does not count, because its midpoint is 100.20: a wide
  // spread alone is no breach.
  const Decimal threshold = stop_price * (Decimal(1) - rules.eth_bid_buffer_pct);
  const bool breaching = positive(stop_price) && quote.bid <= threshold && mid <= stop_price;
  if (!breaching) {
    return {false,
            fmt::format("not breaching (bid {}, mid {}, stop {})", quote.bid.to_string(), mid.to_string(),
                        stop_price.to_string()),
            BreachRecord{}};
  }
  BreachRecord next;
  next.count = (breach ? breach->count : 0) + 1;
  // The time of the first breaching sample is carried along. If 3 samples and 30 seconds are
  // required, samples at 0, 10 and 20 seconds reach the count but only 20 seconds, so the one at
  // 30 seconds confirms.
  next.since = breach && breach->since ? *breach->since : now_monotonic;
  const double elapsed = now_monotonic - *next.since;
  if (next.count < rules.eth_confirm_samples || elapsed < static_cast<double>(rules.eth_confirm_seconds)) {
    return {false,
            fmt::format("breach building ({}/{} samples, {}/{}s)", next.count, rules.eth_confirm_samples,
                        whole_seconds(elapsed), rules.eth_confirm_seconds),
            next};
  }
  return {true,
          fmt::format("CONFIRMED ETH breach: bid {} <= {}, mid {} <= stop {} ({} samples / {}s)", quote.bid.to_string(),
                      cents(threshold), mid.to_string(), stop_price.to_string(), next.count, whole_seconds(elapsed)),
          next};
}

// A single-sample test, looser than the trigger above: no buffer, no confirmation, and either the
// bid or the midpoint at the stop is enough. Without an ask the bid stands in for the midpoint.
// Missing data or an error gives false, which therefore means "not shown to be below", not "above
// the stop".
bool _eth_quote_below_stop(const std::optional<broker::Quote>& quote, const Decimal& stop_price) {
  try {
    if (!quote || !positive(stop_price) || !positive(quote->bid)) return false;
    const Decimal mid = positive(quote->ask) ? mid_of(*quote) : quote->bid;
    return quote->bid <= stop_price || mid <= stop_price;
  } catch (...) {
    return false;
  }
}

// Loads the whole book, changes one field and writes it back, so the guard outlives the process. A
// caller must not hold its own copy of the book across this call and save it afterwards, as that
// would undo the change. For a symbol not in the book nothing is written.
void _set_eth_exit_state(const V13Config& config, Clock& clock, std::string_view symbol, std::string_view state) {
  ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  auto it = book.find(upper(symbol));
  if (it == book.end()) return;
  it->second.eth_exit_state = std::string(state);
  save_v13_state(config.paths.state_path, book, clock);
}

// False is a proof, true is the answer in doubt: no broker, an incomplete list or an error all
// give true. A mistaken true only keeps a guard longer, whereas a mistaken false could let a
// second sale start beside a resting child.
bool _eth_child_may_still_rest(broker::IBKRBroker* broker, std::string_view symbol) {
  if (!broker) return true;
  try {
    const broker::OpenOrdersSnapshot snap = broker->open_orders_snapshot(3.0);
    // A partial list can show that an order exists but not that one is absent.
    if (!snap.complete) return true;
    for (const auto& r : snap.rows) {
      if (upper(r.symbol) != upper(symbol)) continue;
      if (upper(r.action) != "SELL") continue;
      // Stop orders are the position's protection, not exit children. The substring match also
      // passes over variants such as "STP LMT".
      if (upper(r.order_type).find("STP") != std::string::npos) continue;
      if (kGoneStates.count(ascii_lower(trim_view(r.status)))) continue;
      return true;
    }
    return false;
  } catch (...) {
    return true;
  }
}

// Treats the two guards differently. A routing block is lifted outright, giving the symbol a new
// try. A pending guard is lifted only if the cancel queue could be read, holds no exit child for
// the symbol, and the broker's complete order list shows no such child resting.
void _clear_eth_routing_blocks(const V13Config& config, Clock& clock, const Status& say, broker::IBKRBroker* broker) {
  ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  bool queue_readable = true;
  std::set<std::string> queued;
  try {
    const V13RiskState rs = load_risk_state(config.paths.risk_state_path, clock, state_alert_for(config, clock));
    const std::string text = trim(rs.pending_stop_cancels);
    if (!text.empty()) {
      const json list = json::parse(text);
      if (!list.is_array()) throw Error("pending_stop_cancels is not a list", "ValueError");
      for (const auto& e : list) {
        if (!e.is_object() || !e.contains("kind") || !e["kind"].is_string()) continue;
        // Queued cancels of another kind do not hold an exit guard, so they are left out of the
        // set.
        if (e["kind"].get<std::string>() != CANCEL_KIND_ETH_CHILD) continue;
        if (e.contains("symbol") && e["symbol"].is_string()) queued.insert(upper(e["symbol"].get<std::string>()));
      }
    }
  } catch (...) {
    // An unreadable queue might name any symbol, so this pass releases no pending guard. An empty
    // queue text is different: it counts as read, with nothing waiting.
    queue_readable = false;
  }
  bool changed = false;
  // The broker is asked last, and only about a pending guard that already passed both queue tests,
  // because each question fetches the order list anew.
  for (auto& [symbol, pos] : book) {
    if (pos.eth_exit_state == ETH_GUARD_ROUTING_BLOCKED) {
      pos.eth_exit_state = "";
      changed = true;
    } else if (pos.eth_exit_state == ETH_GUARD_PENDING && queue_readable && !queued.count(upper(symbol)) &&
               !_eth_child_may_still_rest(broker, symbol)) {
      pos.eth_exit_state = "";
      changed = true;
      emit_event(config, clock, "risk_alert",
                 fmt::format("{}: a STUCK pending_eth_exit guard was cleared at ETH-window start \xe2\x80\x94 no ETH "
                             "child order is queued for confirmation, so nothing was actually pending (most likely a "
                             "restart mid-exit). While it was set the ETH monitor AND the RTH failsafe skipped this "
                             "symbol; verify its protective stop is live and correctly sized.",
                             symbol),
                 json{{"symbol", symbol}});
      orvik::say(say, fmt::format("ETH monitor: released a STUCK pending_eth_exit guard for {} (nothing queued to "
                                  "confirm).",
                                  symbol));
    }
  }
  if (changed) {
    save_v13_state(config.paths.state_path, book, clock);
    orvik::say(say, "ETH monitor: cleared prior ETH-routing-blocked cooldowns \xe2\x80\x94 one fresh retry this window.");
  }
}

// Leaves pending guards alone: a child that still rests could sell in regular hours too, so the
// open proves nothing about it. The book is written only if at least one block was lifted.
void _clear_eth_routing_blocks_at_rth_open(const V13Config& config, Clock& clock, const Status& status) {
  if (!rth_now(clock)) return;
  ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  std::vector<std::string> cleared;
  for (auto& [symbol, pos] : book) {
    if (pos.eth_exit_state != ETH_GUARD_ROUTING_BLOCKED) continue;
    pos.eth_exit_state = "";
    cleared.push_back(symbol);
  }
  if (cleared.empty()) return;
  save_v13_state(config.paths.state_path, book, clock);
  std::sort(cleared.begin(), cleared.end());
  orvik::say(status, fmt::format("Stop check: cleared the extended-hours routing cooldown for {} now that regular "
                                 "hours are open (it only ever described outside-RTH order routing).",
                                 fmt::join(cleared, ", ")));
}

namespace {

// What the sell follow-up left, told to the investor.
std::string remainder_tail(const V13Config& config, Clock& clock, const std::string& symbol,
                           const V13ManagedPosition& rec, std::int64_t n, json& payload) {
  // The order of these cases matters. A record with a stop id is either submitted or unconfirmed;
  // one without an id is told apart first by a filled stop, then by an active no-stop episode, and
  // only then gets the general wording.
  const bool has_id = !trim_view(rec.stop_order_id).empty();
  if (has_id && rec.stop_status == "submitted") return fmt::format("GTC stop resized to the remaining {} sh.", n);
  if (has_id)
    return fmt::format("the GTC stop for the remaining {} sh is NOT confirmed (the old stop's cancel or the resized "
                       "stop did not confirm) -- the stop check repairs it; VERIFY in TWS.",
                       n);
  if (rec.stop_status == "filled")
    return "its GTC stop FILLED as well -- the next stop check reconciles the position from the broker.";
  if (_no_stop_episode_active(symbol, clock)) {
    // The episode has its own e-mail, to which the text points, so the caller's event is marked as
    // detail.
    payload["alert_level"] = "detail";
    return fmt::format("NO stop was placed for the remaining {} sh: another SELL could still sell them (see the 'NO "
                       "STOP' e-mail).",
                       n);
  }
  (void)config;
  return fmt::format("the GTC stop for the remaining {} sh is NOT confirmed -- the stop check repairs it; VERIFY in TWS.",
                     n);
}

}  // namespace

// Each child is placed, waited for, cancelled and counted before the next goes out, so no two
// children are worked on purpose at once. Conditions that end the selling early just leave the
// loop; shares already sold are then booked and the guard settled. An exception from the loop
// reaches the caller only after that work.
std::string execute_eth_controlled_exit(broker::IBKRBroker& broker, const V13Config& config,
                                        const std::string& symbol_in, const V13ManagedPosition& position,
                                        std::int64_t qty, bool emergency, const Settings* settings,
                                        const Status& say, Clock& clock) {
  const std::string symbol = upper(symbol_in);
  const V13RiskRules& rules = config.risk_rules;
  const Decimal stop = decimal_text(position.structural_stop);
  const Decimal slippage = emergency ? rules.eth_emergency_slippage_pct : rules.eth_max_slippage_pct;
  // The collar is the lowest limit a child may carry: a stop of 100.00 with slippage of 0.02 gives
  // 98.00. Without a usable stop it is 0, which switches the collar test off.
  const Decimal collar = positive(stop) ? stop * (Decimal(1) - slippage) : Decimal(0);
  const std::int64_t start = qty;
  std::int64_t remaining = qty;
  // Rounded down, but at least one share: with a fraction of 0.25, 100 sh give children of 25, and
  // 3 sh give 0.75, cut to 0 and raised to 1. The size comes from the starting quantity and stays
  // fixed; only the last child shrinks to what remains.
  const std::int64_t child_size = std::max<std::int64_t>(
      1, (Decimal(static_cast<long long>(start)) * rules.eth_child_fraction).to_integral(Rounding::Down).to_int64().value_or(0));
  std::int64_t attempts = 0;
  bool cancel_unconfirmed = false;
  bool routing_rejected = false;
  std::vector<std::pair<std::int64_t, Decimal>> fills;
  auto line = [&](const std::string& text) { orvik::say(say, text); };

  // Saved before the first child, so a restart in the middle of the exit finds the symbol marked
  // instead of free for another sale.
  _set_eth_exit_state(config, clock, symbol, ETH_GUARD_PENDING);

  // Held back rather than passed on at once, because shares sold before the failure still have to
  // be booked.
  std::exception_ptr failure;
  // A child placed and not yet confirmed gone: a failure then leaves it possibly working.
  std::optional<long long> open_child;
  try {
    // A child that sells nothing but is proven cancelled without an error does not end the loop:
    // the next pass prices a new one from a new quote until the attempts run out.
    while (remaining > 0 && attempts < rules.eth_max_child_attempts) {
      if (rth_now(clock)) {
        line(fmt::format("ETH exit {}: REGULAR hours opened mid-exit; stopping \xe2\x80\x94 {} sh remain (the RTH GTC "
                         "stop is live again and protects).",
                         symbol, remaining));
        break;
      }
      ++attempts;
      std::optional<broker::Quote> quote;
      try {
        quote = broker.get_quote(symbol);
      } catch (const std::exception& e) {
        line(fmt::format("ETH exit {}: quote fetch failed mid-exit ({}); stopping \xe2\x80\x94 {} sh remain (GTC stop "
                         "protects).",
                         symbol, describe(e), remaining));
        break;
      }
      const QuoteGate gate = eth_liquidity_ok(quote, stop, rules);
      if (!gate.usable) {
        line(fmt::format("ETH exit {}: liquidity gate failed mid-exit ({}); stopping \xe2\x80\x94 {} sh remain (GTC "
                         "stop protects).",
                         symbol, gate.reason, remaining));
        break;
      }
      // One cent under the bid lets the sale fill at once against the bid: 98.51 becomes 98.50.
      // With a collar of 98.00, a bid of 98.00 would need a limit of 97.99 and is deferred.
      const Decimal limit = money(quote->bid - decimal_from("0.01"));
      if (positive(collar) && limit < collar) {
        line(fmt::format("ETH exit {}: bid {} below slippage collar {}; deferring \xe2\x80\x94 {} sh remain.", symbol,
                         quote->bid.to_string(), cents(collar), remaining));
        break;
      }
      const std::int64_t n = std::min(child_size, remaining);
      TradeSignal child(BotType::SWING_TRADER, symbol, OrderSide::SELL, n, OrderKind::LIMIT, limit, true,
                        TimeInForce::DAY,
                        std::string("ETH controlled exit (") + (emergency ? "emergency" : "normal") + ")");
      // Asked again because fetching the quote takes time, and the open may have passed since the
      // first test.
      if (rth_now(clock)) {
        line(fmt::format("ETH exit {}: REGULAR hours opened while pricing this child; NOT sending it \xe2\x80\x94 {} "
                         "sh remain (the RTH GTC stop is live again and protects).",
                         symbol, remaining));
        break;
      }
      // The full-size GTC stop goes live at the open: a child still working then could sell
      // the same shares as the stop.
      if (open_within(clock, ETH_CHILD_OPEN_MARGIN_S)) {
        line(fmt::format("ETH exit {}: regular hours open within {}s; NOT sending another child (it could still work "
                         "when the GTC stop goes live) \xe2\x80\x94 {} sh remain (the RTH GTC stop protects).",
                         symbol, whole_seconds(ETH_CHILD_OPEN_MARGIN_S), remaining));
        break;
      }
      long long id = 0;
      try {
        id = broker.place_signal_order(child, true);
      } catch (const std::exception& e) {
        line(fmt::format("ETH exit {}: child order failed to place ({}); {} sh remain (GTC stop protects).", symbol,
                         describe(e), remaining));
        break;
      }
      // From here on an exception must assume that this child still works. The mark is dropped
      // once the child is proven gone or has been queued for a further cancel.
      open_child = id;
      // The cancel follows whatever this first report says, since its answer is what shows that
      // the child can fill no further.
      const broker::OrderReport report = broker.wait_for_order_report(id, ETH_CHILD_REPORT_WAIT_S);
      broker::OrderReport cancel_report;
      try {
        cancel_report = broker.cancel_order(id, ETH_CHILD_CANCEL_WAIT_S);
      } catch (const std::exception& e) {
        // The earlier report takes its place, so the child's last known state is what gets judged
        // below.
        cancel_report = report;
        line(fmt::format("ETH exit {}: child {} cancel raised ({}); remainder unconfirmed.", symbol, id, describe(e)));
      }
      // Both reports count the fills of the same order from its start, so the larger one is taken,
      // not the sum: 10 and then 25 means 25 sold, not 35.
      const std::int64_t filled =
          std::max(_int_or_zero(json(report.filled)), _int_or_zero(json(cancel_report.filled)));
      if (filled > 0) {
        remaining = std::max<std::int64_t>(0, remaining - filled);
        // The cancel's average is tried first because it is the later one. If neither report has a
        // usable average the limit stands in, the lowest price at which this sale could have
        // filled.
        Decimal price = limit;
        for (const std::string* avg : std::initializer_list<const std::string*>{&cancel_report.average_fill_price, &report.average_fill_price}) {
          const Decimal p = decimal_text(*avg);
          if (positive(p)) {
            price = p;
            break;
          }
        }
        fills.emplace_back(filled, price);
        line(fmt::format("ETH exit {}: child filled {} @~{}; {} sh remain.", symbol, filled, cents(price), remaining));
      }
      const StopVerdict v = _classify_stop_report(cancel_report);
      if (v.verdict != "terminal") {
        // Set before the queueing, so the guard stays pending even if writing the queue entry
        // throws.
        cancel_unconfirmed = true;
        _record_pending_cancel(config, clock, symbol, json(id), say, CANCEL_KIND_ETH_CHILD);
        // The queue now holds this id. If it stayed set, an exception from the event below would
        // make the catch block queue it a second time.
        open_child.reset();
        emit_event(config, clock, "risk_alert",
                   fmt::format("{}: ETH child order {} cancel {}/{} \xe2\x80\x94 HALTING exit to avoid overlapping "
                               "sells ({} sh remain). Verify/cancel open orders before any further ETH exit.",
                               symbol, id, v.verdict, v.state, remaining),
                   json{{"symbol", symbol}});
        line(fmt::format("ETH exit {}: child {} cancel NOT confirmed terminal ({}/{}); halting \xe2\x80\x94 {} sh "
                         "remain (GTC stop protects); order queued for re-cancel + verify.",
                         symbol, id, v.verdict, v.state, remaining));
        break;
      }
      open_child.reset();
      // Only a child without any fill can count as refused, since a fill shows that the order was
      // accepted. No fill and no error merely means that nobody took the price.
      if (filled == 0 && (!report.errors.empty() || ascii_lower(trim_view(report.status)) == "inactive")) {
        routing_rejected = true;
        std::string detail = !report.errors.empty()
                                 ? fmt::format("{} {}", report.errors.front().code, report.errors.front().message)
                                 : !trim_view(report.status).empty() ? report.status : "Inactive";
        detail = trim(detail);
        emit_event(config, clock, "risk_alert",
                   fmt::format("{}: ETH child order {} REJECTED/Inactive ({}) \xe2\x80\x94 stopping ETH exit after {} "
                               "attempt(s) + cooling down this session; {} sh remain (GTC stop protects).",
                               symbol, id, detail, attempts, remaining),
                   json{{"symbol", symbol}});
        line(fmt::format("ETH exit {}: child {} rejected/inactive ({}); stopping + ETH-routing cooldown \xe2\x80\x94 "
                         "{} sh remain (GTC stop protects).",
                         symbol, id, detail, remaining));
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
    if (open_child) {
      // Its fate is unknown: it counts as still able to sell until the queue proves it gone.
      cancel_unconfirmed = true;
      _record_pending_cancel(config, clock, symbol, json(*open_child), say, CANCEL_KIND_ETH_CHILD);
    }
  }

  const std::int64_t sold = start - remaining;
  // Reloads the book from disk, so it has to run after the booking below has saved. It writes
  // nothing while a child is in doubt, which leaves the pending guard from the start in place, and
  // nothing when no shares remain to be guarded.
  auto finish_guard = [&] {
    if (remaining > 0 && !cancel_unconfirmed)
      _set_eth_exit_state(config, clock, symbol, routing_rejected ? ETH_GUARD_ROUTING_BLOCKED : "");
  };
  try {
    // Without a sale there is nothing to book, and only the guard changes.
    if (sold > 0) {
      const std::string avg = average_text(fills);
      // The follow-up is given the starting quantity and, as the final position, what is left: 100
      // sh with 40 sold are passed as 100 and 60. Whether it returns a record decides between a
      // closed and a reduced position.
      const SellFollowUp follow =
          _handle_filled_sell_v1_4(broker, symbol, position, Decimal(static_cast<long long>(start)),
                                   PositionReport{{"final_quantity", std::to_string(remaining)}}, config, settings,
                                   say, clock);
      // Loaded after the follow-up, not before, so the save below does not overwrite anything
      // written to the file in the meantime.
      ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
      // Both endings share this trade record and differ only in the reason. It is marked "skip",
      // as each ending also emits a risk_alert of its own.
      json closed{{"symbol", symbol},
                  {"quantity", sold},
                  {"entry_price", position.entry_price},
                  {"stop_price", position.structural_stop},
                  {"close_kind", "bot_exit"},
                  {"close_price", avg == "?" ? "" : avg},
                  {"reason", ""},
                  {"alert_level", "skip"}};
      if (!follow.position) {
        book.erase(symbol);
        emit_event(config, clock, "risk_alert",
                   fmt::format("ETH exit {}: SOLD all {}/{} sh in extended hours \xe2\x80\x94 position CLOSED and the "
                               "GTC stop removed.",
                               symbol, sold, start),
                   json{{"symbol", symbol}});
        closed["reason"] = "ETH stop exit (extended hours)";
        emit_event(config, clock, "position_closed",
                   fmt::format("ETH exit {}: closed {} sh @ {} (extended-hours stop exit)", symbol, sold, avg), closed);
      } else {
        V13ManagedPosition rec = *follow.position;
        // The follow-up's record replaces the saved one, so the guard has to be put on it here or
        // the save would lose it. A child in doubt outranks a refused one, and with neither the
        // guard is empty.
        rec.eth_exit_state =
            cancel_unconfirmed ? std::string(ETH_GUARD_PENDING)
                               : routing_rejected ? std::string(ETH_GUARD_ROUTING_BLOCKED) : std::string();
        book[symbol] = rec;
        json payload{{"symbol", symbol}};
        const std::string tail = remainder_tail(config, clock, symbol, rec, remaining, payload);
        emit_event(config, clock, "risk_alert",
                   fmt::format("ETH exit {}: sold {}/{} sh in extended hours \xe2\x80\x94 {}", symbol, sold, start, tail),
                   payload);
        closed["reason"] = "ETH stop exit (partial, extended hours)";
        emit_event(config, clock, "position_closed",
                   fmt::format("ETH exit {}: sold {} sh @ {} (partial extended-hours stop exit; {} sh remain)", symbol,
                               sold, avg, remaining),
                   closed);
      }
      // Saved before the cash pass, so a failure there cannot lose the new position state.
      save_v13_state(config.paths.state_path, book, clock);
      const auto cash = record_trade_cash_pass(config, gateway_cash_flow_reads(broker), clock, say, "ETH exit " + symbol);
      if (cash) {
        // A negative amount brings its own minus sign, so only zero and gains get a plus.
        const std::string signed_value = (*cash < Decimal(0) ? "" : "+") + cash->to_string();
        line(fmt::format("ETH exit {}: day's net trade cash recorded for the cash-flow identity ({}).", symbol,
                         signed_value));
      }
    }
  } catch (...) {
    // The guard is settled even when the booking fails, or a finished exit would stay marked as
    // pending. If the loop had failed as well, that earlier error is the one passed on.
    finish_guard();
    if (failure) std::rethrow_exception(failure);
    throw;
  }
  finish_guard();
  // A summary text is therefore returned only if neither the loop nor the booking threw.
  if (failure) std::rethrow_exception(failure);

  std::string out = fmt::format("sold {}/{} sh via {} child order(s); {} sh remain", sold, start, attempts, remaining);
  if (cancel_unconfirmed) out += " [HALTED: child cancel unconfirmed \xe2\x80\x94 orphan queued, manual verify]";
  else if (routing_rejected) out += " [BLOCKED: ETH routing rejected \xe2\x80\x94 cooldown until next session]";
  return out;
}

// For display only: it places no order and changes no position record. If net liquidation is
// missing or not above zero, or no excess liquidity can be found, it emits nothing, which also
// keeps the division below from meeting a zero.
void _emit_account_status_display(const V13Config& config, broker::IBKRBroker& broker, const Status& say,
                                  Clock& clock) {
  try {
    const auto summary = broker.account_summary();
    const auto nlv = broker::account_net_liquidation(summary);
    auto el = account_excess_liquidity(summary);
    // The broker's own figure comes first; the derived one is tried only when that is absent and
    // net liquidation is known. The empty Status gives the derivation no place to report to.
    if (!el && nlv) el = derive_excess_liquidity(summary, &broker, nlv, true, Status{}).value;
    if (!nlv || !(*nlv > Decimal(0)) || !el) return;
    // Excess liquidity of 25,000 on net liquidation of 100,000 gives 0.25, and the mode is chosen
    // from that ratio, not from the amounts.
    const Decimal ratio = *el / *nlv;
    const std::string mode = classify_el_mode(ratio, config.risk_rules);
    const auto funds = broker::account_available_funds(summary);
    const auto rate = broker::account_usd_exchange_rate_to_base(summary);
    emit_event(config, clock, "margin_status",
               fmt::format("Out-of-RTH ExcessLiquidity {} of NetLiq \xe2\x80\x94 mode {}.", percent_text(ratio, 1), mode),
               json{{"net_liquidation", cents(*nlv)},
                    {"available_funds", funds ? cents(*funds) : ""},
                    {"excess_liquidity", cents(*el)},
                    {"excess_liquidity_ratio", ratio.to_string()},
                    {"el_mode", mode},
                    {"usd_to_cad", rate ? rate->to_string() : ""},
                    {"alert_level", "skip"}});
  } catch (const std::exception& e) {
    orvik::say(say, fmt::format("ETH monitor: account status read failed ({}); will retry next interval.", describe(e)));
  }
}

}  // namespace orvik::live
