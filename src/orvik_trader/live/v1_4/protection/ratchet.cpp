/*
 * Raises the stops of open positions when the profit rule proposes a higher level, and keeps the
 * managed book in step with what the broker then holds. Market-wide inputs (regime, drawdown
 * trigger, trail length) are worked out once; each position then passes from stored record to
 * price rows, proposal, price checks and stop replacement. The outcome of that replacement decides
 * what is written to the book, alerted and queued. Without transmit the flow ends at the proposal,
 * touching neither broker nor book. The returned list holds the what-if proposals, or the raises
 * that went through.
 */
#include "orvik_trader/live/v1_4/protection/ratchet.h"

#include <cmath>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/book/price_history.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/price_checks.h"
#include "orvik_trader/live/v1_4/protection/stop_repair.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/risk/stops.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

constexpr std::string_view EM_DASH = "\xe2\x80\x94";

// Gives no value for text that is not a number, or is NaN or infinite, so the caller skips the
// position instead of calculating with it.
std::optional<Decimal> exact(const std::string& text) {
  const auto d = Decimal::parse(trim_view(text));
  if (!d || !d->is_finite()) return std::nullopt;
  return d;
}

// Starts empty and stays so when the adaptive rule is off or the SPY load fails; if QQQ alone
// fails, the SPY table remains filled. The resolver must therefore cope with empty tables.
struct IndexHistories {
  DailyPriceTable spy;
  DailyPriceTable qqq;
};

// A load failure passes through to the caller, which reports it. Without a candle for the symbol
// the file's rows are returned as they are.
DailyPriceTable index_history(const V13Config& config, const std::string& symbol,
                              const std::map<std::string, DailyCandle>* candles) {
  DailyPriceTable history = load_daily_price_csv(historical_daily_path(config.paths.data_dir, symbol), symbol);
  if (candles) {
    const auto it = candles->find(symbol);
    if (it != candles->end()) history = append_synthetic_candle(history, it->second);
  }
  return history;
}

// The rows before today and one row for today made of the candle, so the trailing low sees
// today's low without a stale row of today's date from the file.
DailyPriceTable with_today(const DailyPriceTable& history, const Date& today, const DailyCandle& candle) {
  DailyPriceTable out;
  out.symbol = history.symbol;
  out.whole_numbers = history.whole_numbers;
  // Midnight of today, in the same form as the row dates. The strict comparison below drops a row
  // stamped today or later: on the 10th, the row of the 9th stays and a row of the 10th gives way
  // to the candle.
  const materials::DateTime start{std::chrono::duration_cast<std::chrono::seconds>(
      date::sys_days{today}.time_since_epoch())};
  for (const auto& r : history.rows)
    if (r.date < start) out.rows.push_back(r);
  materials::PriceBar bar;
  bar.date = start;
  // Table rows hold doubles, so the candle loses its exact decimals here. The caller keeps the
  // exact close separately for the profit rule.
  bar.open = candle.open.to_double();
  bar.high = candle.high.to_double();
  bar.low = candle.low.to_double();
  bar.close = candle.close.to_double();
  bar.volume = candle.volume.to_double();
  out.rows.push_back(bar);
  return out;
}

// Counts calendar days, not sessions: Friday to Monday is 3. An entry date that cannot be read
// counts as 0 days held.
std::int64_t days_held(const std::string& entry_date, const Date& today) {
  const auto entered = parse_iso_date(trim_view(entry_date));
  if (!entered) return 0;
  return (date::sys_days{today} - date::sys_days{*entered}).count();
}

// Returns a changed copy and leaves the stop level alone. An empty stop_id records that the
// position has no stop order of record, while its level stays known.
V13ManagedPosition stamped(const V13ManagedPosition& p, const std::string& stop_id, const std::string& status,
                           Clock& clock) {
  V13ManagedPosition out = p;
  out.stop_order_id = stop_id;
  out.stop_status = status;
  out.last_stop_check_at = iso_eastern(clock.utc_now());
  return out;
}

// Moves the recorded level together with the order id. If a position has a blank initial stop and
// its stop goes from 95 to 100, 95 is stored as the initial stop; a later raise to 104 leaves that
// 95 in place.
V13ManagedPosition raised_record(const V13ManagedPosition& p, const std::string& new_stop,
                                 const std::string& current_stop, const std::string& new_id,
                                 const std::string& status, Clock& clock) {
  V13ManagedPosition out = stamped(p, new_id, status, clock);
  out.structural_stop = new_stop;
  // The R-multiple keeps measuring against the stop the position was opened with.
  if (trim(out.initial_stop).empty()) out.initial_stop = current_stop;
  return out;
}

}  // namespace

// Failures in loading or saving the book are not caught here and end the run. Positions handled
// before such a failure have already been saved one by one.
std::vector<ProfitProtectAction> apply_conditional_profit_protection_v1_4(
    const V13Config& config, broker::IBKRBroker* broker, const MarketRegimeSnapshot& regime,
    const std::vector<Decimal>& recent_equity, const Decimal& current_equity, bool transmit, const Status& say,
    const Settings* settings, const std::map<std::string, DailyCandle>* candles, Clock& clock) {
  std::vector<ProfitProtectAction> actions;
  const V13RiskRules& rules = config.risk_rules;
  if (!rules.conditional_profit_protection_enabled) return actions;
  // Checked after the enabled switch, so a disabled rule returns quietly even without a broker,
  // and every later use of the broker pointer under transmit is covered.
  if (transmit && broker == nullptr) throw Error("ValueError", "profit protection cannot transmit without a broker");
  ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  if (book.empty()) return actions;

  const Date today = eastern_date(clock.utc_now());
  // Both labels must match; risk_on without an uptrend does not count as strong.
  const bool strong = regime.risk_label == "risk_on" && regime.market_trend_label == "uptrend";

  IndexHistories indexes;
  if (rules.adaptive_cpp_dd_enabled) {
    // Missing index data does not stop the run: the error is reported and the settings are
    // resolved from whatever was loaded.
    try {
      indexes.spy = index_history(config, "SPY", candles);
      indexes.qqq = index_history(config, "QQQ", candles);
    } catch (const std::exception& e) {
      orvik::say(say, fmt::format("V1.4 profit protection: adaptive CPP could not load SPY/QQQ ({}); using the "
                                  "not-calm gate.",
                                  describe(e)));
    }
  }
  // Called even when the adaptive rule is off, because its trigger feeds the drawdown test and its
  // trail length feeds the trailing low of every position.
  const AdaptiveCpp adaptive = resolve_adaptive_cpp(indexes.spy, indexes.qqq, today, rules);
  if (rules.adaptive_cpp_dd_enabled)
    orvik::say(say, fmt::format("V1.4 profit protection: market={} -> cpp_dd_trigger={}, trail={}d.",
                                adaptive.market_state, adaptive.drawdown_trigger.to_string(), adaptive.trail_days));

  // The drawdown test takes marks that may be missing; here each one is present, so the copy only
  // changes the type.
  std::vector<std::optional<Decimal>> marks(recent_equity.begin(), recent_equity.end());
  const bool drawdown = equity_drawdown_active_20d(marks, current_equity, adaptive.drawdown_trigger);

  if (transmit) {
    // Asked for once before the loop, on a best-effort basis: a failed request does not hold back
    // the raises.
    try {
      broker->request_open_orders();
    } catch (...) {
    }
  }
  const std::string order_ref = stop_order_ref(settings, PROFIT_PROTECT_REF_SUFFIX);

  std::vector<std::string> symbols;
  for (const auto& entry : book) symbols.push_back(entry.first);
  for (const std::string& symbol : symbols) {
    // A copy, not a reference: the book entry is overwritten after a replacement, while the
    // messages and alerts that follow still use the old record.
    const V13ManagedPosition pos = book.at(symbol);
    if (pos.status != "open" || trim(pos.structural_stop).empty()) continue;
    const auto entry = exact(pos.entry_price);
    const auto current = exact(pos.structural_stop);
    // A blank initial stop falls back to the current one. One that is filled in but unreadable
    // does not, and the position is skipped below.
    const auto initial = trim(pos.initial_stop).empty() ? current : exact(pos.initial_stop);
    if (!entry || !current || !initial) continue;

    DailyPriceTable history;
    // On a live run a failure here leaves the function, whereas the what-if run below passes over
    // the symbol and goes on.
    if (transmit) {
      history = load_history_for_symbol(config, symbol, clock, true);
    } else {
      try {
        history = load_history_for_symbol(config, symbol, clock, false);
      } catch (...) {
        continue;
      }
    }
    if (history.empty()) continue;

    const DailyCandle* candle = nullptr;
    if (candles) {
      const auto it = candles->find(symbol);
      if (it != candles->end()) candle = &it->second;
    }
    // A price that cannot be true moves no stop; said once until the prices agree again.
    const std::string flow = transmit ? "profit-protect" : "profit-protect (what-if)";
    // The raise text is empty when the candle itself is refused, since no new level exists yet,
    // and reads like " -> 104" after a quote check. The flow name differs between live and what-if
    // runs, so a what-if run cannot use up the one live alert. What-if runs emit no event.
    const auto unsound = [&](const std::string& why, const std::string& raise) {
      if (!first_unsound(flow, symbol)) return;
      orvik::say(say, fmt::format("{}: {} stop {}{} NOT raised: {}; the current stop stays.", flow, symbol,
                                  pos.structural_stop, raise, why));
      if (transmit)
        emit_event(config, clock, "risk_alert",
                   fmt::format("PROFIT PROTECT: {} stop {}{} NOT raised {} {}; the current stop stays.", symbol,
                               pos.structural_stop, raise, EM_DASH, why),
                   json{{"symbol", symbol}, {"alert_level", "detail"}});
    };
    if (candle) {
      if (const auto why = candle_disagreement(*candle)) {
        unsound(*why, "");
        continue;
      }
    }
    Decimal close;
    DailyPriceTable trail_rows;
    if (candle) {
      close = candle->close;
      trail_rows = with_today(history, today, *candle);
    } else {
      // Without a candle the newest file row supplies the close. A NaN there must be caught before
      // the conversion, since the profit rule needs a real price.
      if (std::isnan(history.rows.back().close)) continue;
      close = decimal_from(history.rows.back().close);
      trail_rows = history;
    }

    ProfitStopInput in;
    in.entry_price = *entry;
    in.initial_stop = *initial;
    in.current_stop = *current;
    in.close = close;
    in.held_days = days_held(pos.entry_date, today);
    in.strong_regime = strong;
    in.equity_drawdown_active = drawdown;
    // With a candle the rows include today's low; without one the low comes from the file's rows
    // alone.
    in.trailing_low_value = trailing_low(trail_rows, today, static_cast<int>(adaptive.trail_days));
    in.rules = rules;
    in.conditional = true;
    const auto proposal = conditional_profit_stop(in);
    if (!proposal) continue;
    const Decimal new_stop = money(*proposal);
    // Compared after money() has been applied, so the level tested is the one sent and recorded.
    // Only a strictly higher stop passes: with 95 in force, a proposal that comes out at 95 or 94
    // changes nothing, so this flow never lowers a stop.
    if (!(new_stop > *current)) continue;

    ProfitProtectAction action{symbol, current->to_string(), new_stop.to_string(), transmit, std::nullopt};
    const std::string cur = action.old_stop;
    const std::string nxt = action.new_stop;
    if (transmit) {
      // The close the raise rests on must be the market's, and the raised stop must lie
      // under the bid, or it sells the position at once.
      const auto q = market_quote(*broker, symbol);
      // The first failing check supplies the reason, and the missing-quote test has to lead
      // because the others dereference the quote. The last one catches what agreement allows: with
      // close 100 and bid 98 the prices agree, but a new stop of 98.50 would sell at once.
      std::optional<std::string> why;
      if (!q)
        why = "no quote of the market to check the price against";
      else if (auto w = price_disagreement(candle ? "today's close" : "the last close", close, *q))
        why = w;
      else if (auto b = sell_stop_not_below_bid(new_stop, *q))
        why = b;
      if (why) {
        unsound(*why, " -> " + nxt);
        continue;
      }
    }
    // Placed after the last price check. Clearing the memory as soon as the candle passed would
    // make a quote that stays bad raise its alert again on each run.
    sound_again(flow, symbol);

    if (!transmit) {
      orvik::say(say, fmt::format("profit-protect (what-if): would raise {} stop {} -> {}.", symbol, cur, nxt));
      actions.push_back(action);
      continue;
    }
    // A stop typed in TWS (recorded as id 0) cannot be cancelled through the API, so it is
    // never replaced by cancel-then-place.
    if (const auto id = order_id_of(json(trim(pos.stop_order_id))); id && *id <= 0) {
      orvik::say(say, fmt::format("profit-protect: {} would raise its stop {} -> {}, but the stop is one typed in TWS, "
                                  "which the bot cannot change; raise it in TWS to move it.",
                                  symbol, cur, nxt));
      continue;
    }
    // A queued order may still be working, and together with a newly placed stop it could sell
    // more than the position holds. The raised_dup branch below queues the old stop, so the next
    // raise of that symbol waits until the entry has left the queue.
    if (!_queued_cancel_ids(config, symbol, clock).empty()) {
      orvik::say(say, fmt::format("profit-protect: {} raise to {} deferred -- a SELL whose cancel is unconfirmed is "
                                  "still queued; the current stop {} stays.",
                                  symbol, nxt, cur));
      continue;
    }

    const std::string old_id = trim(pos.stop_order_id);
    // Both levels are passed: new_stop is the one to place, and the current level is what a
    // restore goes back to when the raise cannot be confirmed.
    const ReplaceResult r = _replace_gtc_stop_confirmed(*broker, symbol, pos.quantity, old_id, new_stop, *current,
                                                        order_ref, say, clock, STOP_PLACE_TIMEOUT_S, &config);
    const std::string id = r.order_id ? std::to_string(*r.order_id) : "";
    const json sym{{"symbol", symbol}};
    // The broker has already changed: the book must name the stop that rests there now,
    // whatever happens to the positions after this one.
    const auto keep = [&](const V13ManagedPosition& changed) {
      book[symbol] = changed;
      save_v13_state(config.paths.state_path, book, clock);
    };

    // The branches differ in what they may write. Outcomes that changed or lost the stop order
    // save the book before alerting; kept, skipped and filled write nothing, because no new order
    // has taken the recorded one's place.
    if (r.outcome == "raised" || r.outcome == "raised_dup") {
      keep(raised_record(pos, nxt, cur, id, "submitted", clock));
      _no_stop_cleared(config, clock, symbol);
      if (r.outcome == "raised") {
        orvik::say(say, fmt::format("profit-protect: raised {} stop {} -> {} (order {}, confirmed live).", symbol, cur,
                                    nxt, id));
        emit_event(config, clock, "risk_alert",
                   fmt::format("PROFIT PROTECT: {} stop raised {} -> {}.", symbol, cur, nxt),
                   json{{"symbol", symbol}, {"new_stop", nxt}, {"alert_level", "detail"}});
      } else {
        // Must follow the save above. A queue entry naming the position's own stop of record is
        // dropped by the drain, so queueing the old id while the book still named it could lose
        // the pending cancel.
        _record_pending_cancel(config, clock, symbol, json(old_id), say, CANCEL_KIND_STOP);
        // The new order's id is passed so the sweep can tell the raised stop from the leftovers;
        // this outcome therefore has to carry an order id.
        const SweepResult sweep = _sweep_duplicate_stops(*broker, config, symbol, *r.order_id, say, clock);
        const auto old_num = order_id_of(json(old_id));
        // The old stop counts as gone only if the sweep produced a set and the old id is not in
        // it. With old id 41, an empty set gives the quiet message, while a set holding 41, or no
        // set at all, gives the warning.
        if (sweep.unresolved && !(old_num && sweep.unresolved->count(*old_num))) {
          emit_event(config, clock, "risk_alert",
                     fmt::format("PROFIT PROTECT: {} stop raised to {} (order {}). The old stop {}'s cancel report "
                                 "lagged, but the broker's open-orders list confirms it is GONE {} no duplicate, no "
                                 "action needed.",
                                 symbol, nxt, id, old_id, EM_DASH),
                     json{{"symbol", symbol}, {"alert_level", "detail"}});
          orvik::say(say, fmt::format("profit-protect: {} raised stop -> {} (order {}); old {} confirmed gone via the "
                                      "open-orders listing (its cancel report lagged).",
                                      symbol, nxt, id, old_id));
        } else {
          emit_event(config, clock, "risk_alert",
                     fmt::format("{}: profit-protect raised the stop to {} (order {}) but could NOT confirm the old "
                                 "stop {} was cancelled ({}) {} placed the raised stop anyway (position stays "
                                 "protected) and swept {} leftover stop(s) for the symbol.",
                                 symbol, nxt, id, old_id, r.detail, EM_DASH, sweep.duplicates),
                     sym);
          orvik::say(say, fmt::format("profit-protect: {} raised stop -> {} (order {}); old {} cancel unconfirmed -> "
                                      "swept {} duplicate(s), position protected.",
                                      symbol, nxt, id, old_id, sweep.duplicates));
        }
      }
      // Both raised outcomes are reported to the caller with their order id; a what-if action
      // carries none, and the outcomes below add no action.
      action.new_stop_order_id = id;
      actions.push_back(action);
    } else if (r.outcome == "restored") {
      // The level is back where it was but rests under a new order id, so the id and status change
      // while the structural stop does not.
      keep(stamped(pos, id, "submitted", clock));
      emit_event(config, clock, "risk_alert",
                 fmt::format("{}: profit-protect could not confirm the raised stop ({}); RESTORED the prior stop at {} "
                             "(order {}).",
                             symbol, r.detail, cur, id),
                 sym);
      orvik::say(say, fmt::format("profit-protect: {} raise unconfirmed ({}); restored prior stop {} (order {}).",
                                  symbol, r.detail, cur, id));
    } else if (r.outcome == "blocked") {
      // The old stop is gone, so its id is blanked; left in place, it would name an order that no
      // longer protects anything. The recorded level stays, and the alert carries it along with
      // the quantity.
      keep(stamped(pos, "", "failed", clock));
      _alert_no_stop(config, clock, symbol, r.detail, "profit-protect raise", pos.quantity, *current);
      request_early_stop_check(clock, symbol);
      orvik::say(say, fmt::format("profit-protect: {} old stop gone but another SELL covers the long ({}); no raise, "
                                  "no restore.",
                                  symbol, r.detail));
    } else if (r.outcome == "kept") {
      // The old order still works at its old level, so the record is already right and stays
      // untouched.
      emit_event(config, clock, "risk_alert",
                 fmt::format("{}: profit-protect left stop {} at {} in place, not cancelled {} {}; no raise while that "
                             "order works.",
                             symbol, old_id, cur, EM_DASH, r.detail),
                 sym);
      orvik::say(say, fmt::format("profit-protect: {} raise to {} held back ({}); the current stop {} stays.", symbol,
                                  nxt, r.detail, cur));
    } else if (r.outcome == "skipped") {
      // With the cancel unconfirmed the old stop may still be live, so it remains the stop of
      // record and no second one is placed beside it.
      emit_event(config, clock, "risk_alert",
                 fmt::format("{}: profit-protect could not confirm cancel of stop {} ({}) {} left the existing stop in "
                             "place (no ratchet).",
                             symbol, old_id, r.detail, EM_DASH),
                 sym);
      orvik::say(say, fmt::format("profit-protect: {} cancel unconfirmed ({}); left existing stop {} unchanged.",
                                  symbol, r.detail, old_id));
    } else if (r.outcome == "filled") {
      // The record is left as it is even though its stop has filled; removing the position is left
      // to reconcile.
      emit_event(config, clock, "risk_alert",
                 fmt::format("{}: profit-protect found the prior stop already FILLED {} position likely closed; "
                             "skipping (reconcile will drop it).",
                             symbol, EM_DASH),
                 sym);
      orvik::say(say, fmt::format("profit-protect: {} prior stop already filled; skipping ratchet.", symbol));
    } else if (r.outcome == "raised_unconfirmed") {
      // The new level and id are recorded although nothing confirmed them, because that order may
      // be live and must not be lost from the book. For a raise from 95 to 100 under order 52, the
      // record shows stop 100, id 52 and status failed.
      keep(raised_record(pos, nxt, cur, id, "failed", clock));
      emit_event(config, clock, "risk_alert",
                 fmt::format("{}: profit-protect raised stop UNCONFIRMED and its cancel UNCONFIRMED ({}) {} kept as "
                             "the stop of record for the stop-check; NOT placing a duplicate.",
                             symbol, r.detail, EM_DASH),
                 sym);
      orvik::say(say, fmt::format("profit-protect: {} raised stop + zombie-cancel both unconfirmed ({}); flagged for "
                                  "the stop check.",
                                  symbol, r.detail));
    } else if (r.outcome == "unprotected") {
      // The id is blanked because neither order could be confirmed, but the structural stop keeps
      // its old level, so the price to protect at is not lost.
      keep(stamped(pos, "", "failed", clock));
      emit_event(config, clock, "risk_alert",
                 fmt::format("{}: profit-protect could NOT confirm the raised stop OR the restore ({}) {} position is "
                             "UNPROTECTED, intervene now.",
                             symbol, r.detail, EM_DASH),
                 sym);
      orvik::say(say, fmt::format("profit-protect: {} UNPROTECTED ({}); both raise and restore unconfirmed.", symbol,
                                  r.detail));
    }
  }
  return actions;
}

}  // namespace orvik::live
