/*
 * Goes through the managed book position by position, checks that the shares held at IBKR have a
 * working SELL stop of the right size, and links, repairs or reports what it finds.
 * run_stop_safety_check_v1_4 applies splits, reconciles and drains pending cancels before it reads
 * the book and holdings that check_position works from. check_position either ends early in an
 * emergency sale or a split correction, or judges the stop and sets a repair flag that run_repair
 * acts on. Findings gather in Check::rows, alerts go out as events, and the state file is re-read
 * before each write.
 */
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/book/fill_followup.h"
#include "orvik_trader/live/v1_4/cycle/cash_flow_pass.h"
#include "orvik_trader/live/v1_4/protection/eth_exit.h"
#include "orvik_trader/live/v1_4/protection/hand_stops.h"
#include "orvik_trader/live/v1_4/protection/margin_breaker.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/price_checks.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/splits.h"
#include "orvik_trader/live/v1_4/protection/stop_repair.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_base/broker_candle.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

// Order states that no longer protect anything. Entries must stay in lower case, because the
// status is trimmed and lowered before the lookup; both spellings of cancelled are needed.
const std::set<std::string> kGone = {"filled", "cancelled", "canceled", "apicancelled", "inactive"};

std::string upper(std::string_view s) { return ascii_upper(trim_view(s)); }

// Cuts fractions toward zero, so 10.7 shares count as 10 and a stop is never sized above the whole
// shares held. A value that is not finite, or that gives no 64-bit integer, becomes 0, which
// callers read as no position.
std::int64_t whole(const Decimal& d) {
  return d.is_finite() ? d.to_integral(Rounding::Down).to_int64().value_or(0) : 0;
}

// Seconds since midnight on the Eastern wall clock: 09:45 gives 9 * 3600 + 45 * 60 = 35100. It is
// the clock reading and not the elapsed time, so it stays comparable with bar times on a day when
// the clocks change.
std::chrono::seconds eastern_time_of_day(Clock& clock) {
  const auto local = to_eastern(clock.utc_now()).get_local_time();
  return std::chrono::duration_cast<std::chrono::seconds>(local - date::floor<date::days>(local));
}

std::string now_text(Clock& clock) { return iso_eastern(clock.utc_now()); }

// Builds one line of the report. approved stays false unless passed, and here only the emergency
// SELL row passes true.
V13StopCheck make_row(const std::string& symbol, std::string action, std::string reason, std::int64_t qty,
                      const Decimal& stop, std::optional<Decimal> close = std::nullopt, std::string order_id = "",
                      bool approved = false) {
  V13StopCheck r;
  r.symbol = symbol;
  r.action = std::move(action);
  r.approved = approved;
  r.reason = std::move(reason);
  r.quantity = qty;
  r.stop_price = stop;
  r.reference_price = std::move(close);
  r.order_id = std::move(order_id);
  return r;
}

// Re-reads the file and changes the one record, so that changes made by called steps stay.
// False when the book no longer holds the symbol: nothing was written.
template <typename Fn>
[[nodiscard]] bool update_record(const V13Config& config, Clock& clock, const std::string& symbol, Fn fn) {
  // Loads and saves the whole book around one change. Nothing is kept in memory between calls, so
  // the caller's own copy of the position does not show what was written here.
  ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  auto it = book.find(symbol);
  if (it == book.end()) return false;
  fn(it->second);
  save_v13_state(config.paths.state_path, book, clock);
  return true;
}

// Replaces the whole record, or erases it when position is empty. Unlike update_record it does not
// need the symbol to be in the book already: a given position is inserted, and erasing an absent
// one does nothing.
void store_result(const V13Config& config, Clock& clock, const std::string& symbol,
                  const std::optional<V13ManagedPosition>& position) {
  ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  if (position)
    book[symbol] = *position;
  else
    book.erase(symbol);
  save_v13_state(config.paths.state_path, book, clock);
}

// The wait for the recorded stop's own report when its size is compared with the long.
constexpr double PRE_JUMP_REPORT_WAIT_S = 1.0;

// The latest daily row of the symbol's price history: the anchor of a support-based stop
// when no intraday bars could be had. None when there is no usable row.
std::optional<DailyCandle> last_daily_candle(const V13Config& config, const std::string& symbol, Clock& clock) {
  // Any failure to read or parse the price file counts as no anchor. The caller then goes without
  // a computed level and alerts, where an exception would end the check of this symbol.
  try {
    return make_candle_from_daily_csv(_source_price_csv_path(config, symbol), symbol, eastern_date(clock.utc_now()));
  } catch (...) {
    return std::nullopt;
  }
}

// The price of the stop a check is about to link, when it is a sound structural stop: the
// one live stop, else the one stop typed in TWS; above 0 and below the market when that is
// known. None otherwise (the book keeps its own level).
std::optional<Decimal> linked_stop_level(const StopMatch& match, const std::optional<Decimal>& close) {
  // These pointers refer into match.rows, so they are good only while match is unchanged.
  std::vector<const broker::OpenOrderListRow*> hand;
  for (const auto& r : match.rows)
    if (_is_hand_stop(r)) hand.push_back(&r);
  const broker::OpenOrderListRow* row = nullptr;
  // One hand stop wins even when a second row stands beside it, for example one typed in TWS and
  // one of the bot's. With two hand stops, or three rows in all, only the verdict "one" can still
  // pick a row, since no single level speaks for the position otherwise.
  if (hand.size() == 1 && match.rows.size() <= 2)
    row = hand.front();
  else if (match.verdict == "one")
    row = &match.rows.front();
  if (!row) return std::nullopt;
  // The NaN fallback turns unreadable price text into something the finite test below rejects, so
  // it cannot pass as a real level.
  const Decimal price = decimal_text(json(row->stop_price), Decimal::from_string("NaN"));
  if (!price.is_finite() || !(price > Decimal(0))) return std::nullopt;
  // A SELL stop at or above the market is not taken as the level: with a close of 50, a stop at 50
  // is refused and one at 49.99 is accepted. Without a known close this test is skipped.
  if (close && *close > Decimal(0) && price >= *close) return std::nullopt;
  return price;
}

// The shared context of one run. The references and the settings pointer belong to
// run_stop_safety_check_v1_4 or its caller, so a Check must not outlive that call. rows collects
// the findings of all positions in the order they were made.
struct Check {
  const V13Config& config;
  broker::IBKRBroker& broker;
  bool transmit;
  const Settings* settings;
  const StopCheckOptions& options;
  Clock& clock;
  std::function<void(std::string_view)> say;
  std::vector<V13StopCheck> rows;

  // Only sends the event; it adds no row, so callers that want the finding in the report push one
  // as well. The optional "alert_level" in the payload is set here to "important", "detail" or
  // "skip", or left out.
  void alert(const std::string& message, json payload) {
    emit_event(config, clock, "risk_alert", message, std::move(payload));
  }
  // Writes a change of the symbol's record; a record that has gone from the book meanwhile
  // is said and alerted, never skipped in silence: the stop the check placed or linked
  // would work at the broker with nothing in the book naming it.
  template <typename Fn>
  void record(const std::string& symbol, Fn fn) {
    // fn runs on the fresh record from disk when the symbol is there, and otherwise on the blank
    // probe below. It must therefore assign its fields without relying on what the record held
    // before.
    if (update_record(config, clock, symbol, fn)) return;
    V13ManagedPosition probe;
    // Applying the change to a blank record shows which order id would have been written, so the
    // alert can name the stop that now has no record. An fn that sets no id leaves the text
    // without an order number.
    fn(probe);
    const std::string id = trim(probe.stop_order_id);
    const std::string text = fmt::format(
        "{}: the book no longer holds {} while the stop check was recording its stop{} â a stop may be "
        "WORKING AT THE BROKER WITHOUT A RECORD; check the book and the open orders in TWS.",
        symbol, symbol, id.empty() ? std::string() : " (order " + id + ")");
    say("!!! " + text);
    rows.push_back(make_row(symbol, "ALERT", text, 0, Decimal(0), std::nullopt, id));
    alert(text, json{{"symbol", symbol}, {"alert_level", "important"}});
  }

  void emergency_close(const std::string& symbol, const V13ManagedPosition& pos, std::int64_t qty, const Decimal& stop,
                       const Decimal& close, const std::string& reason);
  void repair_after_failure(const std::string& symbol, const Decimal& stop);
  std::optional<Decimal> pre_jump_ratio(const std::string& symbol, const V13ManagedPosition& pos, std::int64_t qty,
                                        const broker::PositionMap& held);
  void pre_jump_level(const std::string& symbol, const V13ManagedPosition& pos, std::int64_t qty, const Decimal& stop,
                      const DailyCandle& candle, const Decimal& ratio);
  void run_repair(const std::string& symbol, const V13ManagedPosition& repair_pos, std::int64_t repair_qty,
                  const Decimal& stop, const std::string& existing_verdict, std::int64_t qty,
                  const std::optional<Decimal>& close);
  void check_position(const std::string& symbol, const V13ManagedPosition& pos, const broker::PositionMap& held);
};

// Last resort after a sale that threw part way. It reads the live quantity again because some
// shares may have been sold before the failure, and reloads the record because the position the
// caller holds may be out of date.
void Check::repair_after_failure(const std::string& symbol, const Decimal& stop) {
  try {
    const std::int64_t live = whole(broker::ibkr_position_quantity(broker, symbol));
    // Nothing left to protect: a stop placed for a flat position could open a short when it
    // triggers.
    if (live <= 0) return;
    ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
    auto it = book.find(symbol);
    if (it == book.end()) return;
    const RepairResult r =
        _repair_protective_stop(broker, config, symbol, it->second, live, stop, "unconfirmed", settings, say, clock);
    // Only the stop fields are copied over, so changes other steps made to the rest of the record
    // survive.
    if (r.position) {
      record(symbol, [&](V13ManagedPosition& p) {
        p.stop_order_id = r.position->stop_order_id;
        p.stop_status = r.position->stop_status;
        p.last_stop_check_at = r.position->last_stop_check_at;
      });
    }
    if (r.outcome == "repaired" && r.position) {
      // The sweep has its own try block: by now the new stop is in place, and a failed sweep must
      // not reach the outer handler, which would announce that the repair itself failed.
      try {
        if (auto keep = order_id_of(json(r.position->stop_order_id)))
          _sweep_duplicate_stops(broker, config, symbol, *keep, say, clock);
      } catch (const std::exception& e) {
        say(fmt::format("Emergency close {}: duplicate-stop sweep failed ({}); the pending-cancel queue is the backstop.",
                        symbol, describe(e)));
      }
    }
  } catch (const std::exception& e) {
    alert(fmt::format("{}: the post-failure stop repair ALSO failed ({}) — the position may be UNPROTECTED. ACT "
                      "MANUALLY.",
                      symbol, describe(e)),
          json{{"symbol", symbol}, {"alert_level", "important"}});
  }
}

// Sells the position when the price has reached the stop. The protective stop is dealt with first
// in _prepare_safe_sell, so that it and the sale cannot both sell the same shares. From then on
// each way out either records the outcome, flags the missing stop for repair, or tries to put a
// stop back.
void Check::emergency_close(const std::string& symbol, const V13ManagedPosition& pos, std::int64_t qty,
                            const Decimal& stop, const Decimal& close, const std::string& reason) {
  SafeSellOptions o;
  o.context = "emergency close";
  const SafeSell prep = _prepare_safe_sell(broker, config, symbol, pos, say, o, clock);
  if (prep.defer_reason) {
    // rfind from position 0 is a starts-with test, since the reason may carry more text after the
    // marker. This deferral is the one where a cancel had already been issued, so here the record
    // must stop naming the old stop; the other deferrals leave the record alone.
    if (prep.defer_reason->rfind(std::string(_SAFE_SELL_QTY_UNREADABLE), 0) == 0) {
      try {
        record(symbol, [&](V13ManagedPosition& p) {
          // An empty id makes the next check treat the stop as unrecorded: it looks for a linkable
          // stop at the broker and, if none matches, repairs.
          p.stop_order_id = "";
          p.stop_status = "failed";
          p.last_stop_check_at = now_text(clock);
        });
      } catch (const std::exception& e) {
        say(fmt::format("Emergency close {}: could NOT flag the cancelled stop in state ({}); state still names a stop "
                        "that may no longer exist.",
                        symbol, describe(e)));
      }
      alert(fmt::format("{}: the emergency close could not re-read the live quantity AFTER a cancel was issued to its "
                        "protective stop -- nothing was sold and the position must be treated as UNPROTECTED. Flagged "
                        "for repair on the next stop check; verify now.",
                        symbol),
            json{{"symbol", symbol}, {"alert_level", "important"}});
    }
    rows.push_back(make_row(symbol, "ALERT", "emergency close DEFERRED: " + *prep.defer_reason, qty, stop, close));
    return;
  }
  // The stop sold the shares before it could be cancelled. The record is erased and no order is
  // sent, because a sale now would sell shares that are no longer held.
  if (prep.shares <= 0) {
    say(fmt::format("Emergency close {}: already flat at cancel time (the stop filled); nothing to sell.", symbol));
    store_result(config, clock, symbol, std::nullopt);
    emit_event(config, clock, "position_closed",
               fmt::format("{}: protective stop filled as the emergency close was preparing — position already "
                           "closed; no sell order sent.",
                           symbol),
               json{{"symbol", symbol}});
    return;
  }
  const std::int64_t shares = prep.shares;
  try {
    // The limit sits below the close by the configured fraction so that the order can fill in a
    // falling market. With an offset of 0.01 and a close of 50 it is 50 * 0.99 = 49.50. The close
    // must be a true price, which is why check_position tests it before calling.
    const Decimal limit = money(close * (Decimal(1) - config.limits.sell_limit_offset_pct));
    const TradeSignal sell(BotType::SWING_TRADER, symbol, OrderSide::SELL, shares, OrderKind::LIMIT, limit, false,
                           TimeInForce::DAY, reason);
    const long long id = broker.place_signal_order(sell, true);
    const broker::OrderReport report = broker.wait_for_order_report(id, EMERGENCY_REPORT_WAIT_S);
    say(fmt::format("Emergency close submitted for {}; order {}: {}", symbol, id,
                    broker::describe_order_report(report)));
    // Confirmed, followed up and stopped in the bot's own shares: the investor's beside them
    // are never taken for a sale that did not fill, nor put under the replacement stop.
    const broker::PositionTarget target = _wait_for_bot_sale(broker, symbol, prep, shares, EMERGENCY_POSITION_WAIT_S, say);
    PositionReport position_report = position_report_of(target);
    // Sell orders that may still be working. They are handed to the follow-up so that it does not
    // treat the remaining shares as free of open orders.
    std::vector<long long> suspects;
    // An order that did not fully fill must be ended before a new stop covers the rest, or both
    // could sell the same shares. Any verdict other than "terminal" means it may still fill, so it
    // is queued for another cancel and listed as a suspect.
    if (!target.position_confirmed) {
      const StopVerdict v = _cancel_stop_confirmed(broker, json(id));
      say(fmt::format("Emergency close {}: order {} did not fully fill; cancel ({}/{}).", symbol, id, v.verdict,
                      v.state));
      if (v.verdict != "terminal") {
        suspects.push_back(id);
        _record_pending_cancel(config, clock, symbol, json(id), say, CANCEL_KIND_ETH_CHILD);
        alert(fmt::format("{}: the emergency-close order {} did not fill and could not be confirmed cancelled — it is "
                          "queued for re-cancel. Verify it is not still resting before the next interval.",
                          symbol, id),
              json{{"symbol", symbol}, {"alert_level", "important"}});
      }
      // Shares can still fill while the cancel is on its way, so the position is read again and
      // the follow-up works from what was left after it.
      position_report =
          _post_cancel_position_report(broker, symbol, position_report, say, "Emergency close", prep.beside);
    }
    const SellFollowUp follow =
        _handle_filled_sell_v1_4(broker, symbol, pos, Decimal(static_cast<long long>(shares + prep.hand_kept)),
                                 position_report, config, settings, say, clock, suspects);
    // An empty position means the trade is over, and store_result then removes the record.
    // Otherwise it describes the shares that remain.
    std::optional<V13ManagedPosition> result = follow.position;
    // Nothing was sold, yet the old stop is gone. Clearing the id and marking it "failed" sends
    // the next check down the search-and-repair path, where the old id would lead it to look up a
    // cancelled order.
    if (result && _actual_filled_quantity(position_report) == 0) {
      result->stop_order_id = "";
      result->stop_status = "failed";
      result->last_stop_check_at = now_text(clock);
      alert(fmt::format("{}: the emergency close did not fill and its protective stop was already cancelled — the "
                        "position is UNPROTECTED until the stop check repairs it (flagged for immediate repair).",
                        symbol),
            json{{"symbol", symbol}, {"alert_level", "important"}});
    }
    // Shares still held after a close that did not complete: the next full check must come
    // early, not at the next regular interval.
    if (result && !target.position_confirmed) request_early_stop_check(clock, symbol);
    store_result(config, clock, symbol, result);
  } catch (const std::exception& e) {
    // By this point _prepare_safe_sell has finished, so the position may have no stop at all. The
    // row and the alert go out before the repair is tried, so the danger is reported even if the
    // repair fails too.
    const std::string failure = describe(e);
    rows.push_back(make_row(symbol, "ALERT",
                            fmt::format("emergency close FAILED mid-flight ({}) after the protective stop was "
                                        "cancelled; attempting stop repair",
                                        failure),
                            qty, stop));
    alert(fmt::format("{}: the emergency close FAILED mid-flight ({}) after its protective stop was cancelled — the "
                      "position may be UNPROTECTED. Attempting an immediate stop repair; VERIFY.",
                      symbol, failure),
          json{{"symbol", symbol}, {"alert_level", "important"}});
    say(fmt::format("Emergency close {} failed ({}); attempting stop repair.", symbol, failure));
    repair_after_failure(symbol, stop);
  }
}

// Places or replaces the stop, records it and adds the rows. repair_qty is the size that is
// protected, while qty only appears in the report. They differ after a stop filled in part: 100
// held at the start and 30 left gives a repair for 30 in a row that shows 100.
void Check::run_repair(const std::string& symbol, const V13ManagedPosition& repair_pos, std::int64_t repair_qty,
                       const Decimal& stop, const std::string& existing_verdict, std::int64_t qty,
                       const std::optional<Decimal>& close) {
  // All three conditions are needed, and when one fails nothing is placed and no row is added; the
  // callers have already reported the problem. A stop of 0 means no level is known, which is how a
  // failed search for a support-based level ends here without an order.
  if (transmit && stop > Decimal(0) && config.risk_rules.auto_repair_missing_stop) {
    const RepairResult r = _repair_protective_stop(broker, config, symbol, repair_pos, repair_qty, stop,
                                                   existing_verdict, settings, say, clock);
    if (r.position) {
      // The level used is written back with the order id, because the next check compares the
      // price with structural_stop. Without this, a level computed only for this repair would be
      // lost.
      const std::string used = stop.to_string();
      record(symbol, [&](V13ManagedPosition& p) {
        p.stop_order_id = r.position->stop_order_id;
        p.stop_status = r.position->stop_status;
        p.last_stop_check_at = r.position->last_stop_check_at;
        p.structural_stop = used;
      });
      const std::string new_id = r.position->stop_order_id;
      rows.push_back(make_row(symbol, "REPAIR",
                              fmt::format("auto-repair: {} (order {})", r.outcome, new_id.empty() ? "n/a" : new_id),
                              qty, stop, close, new_id));
      // Duplicates are swept only once a new stop with a known id exists to be kept. Sweeping
      // after any other outcome could remove the one stop that still covers the shares.
      if (r.outcome == "repaired" && !new_id.empty()) {
        if (auto keep = order_id_of(json(new_id))) {
          const SweepResult s = _sweep_duplicate_stops(broker, config, symbol, *keep, say, clock);
          if (s.duplicates > 0)
            rows.push_back(make_row(symbol, "REPAIR",
                                    fmt::format("swept {} duplicate/orphan stop(s) after repair (kept {})",
                                                s.duplicates, new_id),
                                    qty, stop, close, new_id));
        }
      }
    }
  }

}

// Looks for signs of a split the book has not taken in, and returns the ratio of the jump or
// nothing. The size of the recorded stop is tried first, and the cost basis only when that gives
// no answer. An empty result lets check_position go on to treat the price as a real breach.
std::optional<Decimal> Check::pre_jump_ratio(const std::string& symbol, const V13ManagedPosition& pos, std::int64_t qty,
                                             const broker::PositionMap& held) {
  // The recorded stop's own size against the shares held now.
  if (const auto id = order_id_of(json(trim(pos.stop_order_id))); id && *id > 0) {
    // A report that cannot be had is no evidence either way, so the error is dropped and the cost
    // basis decides.
    try {
      const broker::OrderReport report = broker.wait_for_order_report(*id, PRE_JUMP_REPORT_WAIT_S);
      if (const auto r = split_like_ratio(_int_or_zero(json(report.total_quantity)), qty)) return r;
    } catch (...) {
    }
  }
  // The book's entry price against the broker's average cost: a split rescales the cost.
  const auto h = held.find(symbol);
  // Unreadable text becomes NaN and fails the finite test, and a zero or negative price is refused
  // as well, since neither can form a ratio.
  const Decimal entry = decimal_text(pos.entry_price, Decimal::from_string("NaN"));
  if (h == held.end() || !entry.is_finite() || !(entry > Decimal(0))) return std::nullopt;
  const Decimal cost = h->second.average_cost;
  if (!cost.is_finite() || !(cost > Decimal(0))) return std::nullopt;
  // Cost basis in cents of a share, compared like share counts.
  const auto cents = [](const Decimal& d) {
    return (d * Decimal(100)).to_integral(Rounding::HalfEven).to_int64().value_or(0);
  };
  // Cost comes first and entry second because prices move against the share count. When 100 shares
  // at 50.00 become 200 at 25.00, the stop test compares 100 with 200 and this one compares 2500
  // with 5000, so both see the same one-to-two jump.
  if (const auto r = split_like_ratio(cents(cost), cents(entry))) return r;
  return std::nullopt;
}

// Corrects a stop level that dates from before a split, without selling. It takes the first of
// three results that holds: the broker's own rescaled stop, the old level rescaled by the ratio,
// or a level below today's support zone. If none is usable it alerts and leaves the book as it is.
void Check::pre_jump_level(const std::string& symbol, const V13ManagedPosition& pos, std::int64_t qty,
                           const Decimal& stop, const DailyCandle& candle, const Decimal& ratio) {
  const Decimal close = candle.close;
  const std::string r = ratio.to_string();
  const std::string stop_id = trim(pos.stop_order_id);
  const std::string why = fmt::format(
      "{}: the price {} is at or below the stop level {}, but the share count or cost basis moved by {}x since that "
      "level was set (a split the book does not know about): the level is from before the jump, so this is no "
      "breach. NOT selling",
      symbol, close.to_string(), stop.to_string(), r);
  // The broker may have rescaled the working stop itself: that stop and its level stay.
  if (const auto row = broker_rescaled_stop(broker, symbol, qty, stop, ratio, order_id_of(json(stop_id)))) {
    const std::string id = std::to_string(row->order_id);
    const std::string level = decimal_text(json(row->stop_price)).to_string();
    // The prices that have no counterpart at the broker are rescaled here, but the stop level is
    // taken from the broker's row, so that the book agrees exactly with the order that is working.
    record(symbol, [&](V13ManagedPosition& p) {
      p.entry_price = split_rescaled_level(p.entry_price, ratio).to_string();
      p.initial_stop = split_rescaled_level(p.initial_stop, ratio).to_string();
      p.zone_low = split_rescaled_level(p.zone_low, ratio).to_string();
      p.zone_high = split_rescaled_level(p.zone_high, ratio).to_string();
      p.zone_center = split_rescaled_level(p.zone_center, ratio).to_string();
      p.structural_stop = level;
      p.stop_order_id = id;
      p.stop_status = "linked";
      p.last_stop_check_at = now_text(clock);
    });
    rows.push_back(make_row(symbol, "OK",
                            fmt::format("stop level {} predates a {}x share-count jump; linked the broker's rescaled "
                                        "stop {} @ {}",
                                        stop.to_string(), r, id, level),
                            qty, decimal_text(level), close, id));
    alert(fmt::format("{}; the broker's own stop {} already carries the rescaled level {} for {} sh, and the book "
                      "now takes it.",
                      why, id, level, row->total_quantity),
          json{{"symbol", symbol}, {"alert_level", "important"}});
    return;
  }
  // Suppose the old level of 90 rescales to 45 while the close is 50: 45 is below the market and
  // is kept. If it came out at 50 or higher it would sell on arrival, and the support zone is
  // tried next.
  Decimal level = split_rescaled_level(pos.structural_stop, ratio);
  std::string source = "the old level rescaled by the same ratio";
  // A level at or above the bid would sell at once: below the close and, with a live quote,
  // below its bid.
  const auto q = market_quote(broker, symbol);
  // Without a live quote only the close is compared. The zone level must pass this same test, so
  // neither source can give a stop that triggers at once.
  const auto sells_at_once = [&](const Decimal& l) { return l >= close || (q && sell_stop_not_below_bid(l, *q)); };
  if (!(level > Decimal(0)) || sells_at_once(level)) {
    // Zero stands for no usable level from here on, and the test below relies on it if the zone
    // gives nothing either.
    level = Decimal(0);
    const auto zone_stop = _zone_atr_stop_for_symbol(config, symbol, candle, clock);
    if (zone_stop && !sells_at_once(*zone_stop)) {
      level = *zone_stop;
      source = "anchored below today's support zone";
    }
  }
  if (!(level > Decimal(0))) {
    // The record is not touched, so a later check that meets the same jump comes back here and
    // alerts again until someone places a stop or the figures change.
    rows.push_back(make_row(symbol, "ALERT",
                            fmt::format("stop level {} predates a {}x share-count jump and no sound level below the "
                                        "market {} could be derived; nothing sold, nothing placed",
                                        stop.to_string(), r, close.to_string()),
                            qty, stop, close));
    alert(fmt::format("{}, and no sound stop level below the market could be derived, so none is placed at the old "
                      "one either. Place a stop by hand in TWS (and cancel any SELL stop at {}).",
                      why, stop.to_string()),
          json{{"symbol", symbol}, {"alert_level", "important"}});
    return;
  }
  rows.push_back(make_row(symbol, "ALERT",
                          fmt::format("stop level {} predates a {}x share-count jump; nothing sold, the stop goes to {} "
                                      "({})",
                                      stop.to_string(), r, level.to_string(), source),
                          qty, level, close));
  alert(fmt::format("{}; the stop goes to {} ({}) for {} sh instead. Check in TWS that {} really split.", why,
                    level.to_string(), source, qty, symbol),
        json{{"symbol", symbol}, {"alert_level", "important"}});
  // The new level is written before the repair, so the book already holds it if the repair is
  // switched off or places nothing. The stop id is left alone, because run_repair records the new
  // one only after it has it.
  record(symbol, [&](V13ManagedPosition& p) {
    p.entry_price = split_rescaled_level(p.entry_price, ratio).to_string();
    p.initial_stop = level.to_string();
    p.zone_low = split_rescaled_level(p.zone_low, ratio).to_string();
    p.zone_high = split_rescaled_level(p.zone_high, ratio).to_string();
    p.zone_center = split_rescaled_level(p.zone_center, ratio).to_string();
    p.structural_stop = level.to_string();
  });
  // The copy keeps the recorded stop id, and "unconfirmed" tells the repair that the old order may
  // still be working at its old level. With no id there is no earlier order to judge, so the
  // verdict is empty.
  V13ManagedPosition repair_pos = pos;
  run_repair(symbol, repair_pos, qty, level, stop_id.empty() ? "" : "unconfirmed", qty, close);
}

namespace {

// Why the candle's close cannot be the market's now: outside its own range, or away from the
// live quote when there is one. None when it can.
std::optional<std::string> unsound_close(broker::IBKRBroker& broker, const std::string& symbol,
                                         const DailyCandle& candle) {
  // The candle is tested against itself first, which needs no request to the broker. A missing
  // quote is not a reason for doubt, so the close then stands on the candle alone.
  if (auto why = candle_disagreement(candle)) return why;
  if (const auto q = market_quote(broker, symbol)) return price_disagreement("the intraday close", candle.close, *q);
  return std::nullopt;
}

}  // namespace

// Checks one position: find or verify its stop, fetch the price, rule out a split, sell on a true
// breach, and otherwise judge the stop. pos and held are snapshots from before the loop, so
// changes are written through record() and never show up in pos.
void Check::check_position(const std::string& symbol, const V13ManagedPosition& pos, const broker::PositionMap& held) {
  Decimal stop = decimal_text(pos.structural_stop);
  // Zero means no recorded level from here on. It switches off the breach and split tests and
  // sends a needed repair to the search for a support-based level.
  if (!stop.is_finite()) stop = Decimal(0);
  auto h = held.find(symbol);
  const std::int64_t qty = h == held.end() ? 0 : whole(h->second.quantity);
  // Covers a missing holding, a short and less than one whole share. The record and any open
  // orders are left alone here.
  if (qty <= 0) {
    rows.push_back(make_row(symbol, "SKIP", "no live IBKR long position exists; no sell sent", 0, stop));
    return;
  }

  const std::string stop_id = trim(pos.stop_order_id);
  // A linked stop typed in TWS is recorded with id 0: no report can be asked for by that id,
  // so it is found again among the broker's stops like an unrecorded one.
  const auto recorded_id = order_id_of(json(stop_id));
  // An empty id and an id of "0" both count as unrecorded, and "123" does not. Text that is no
  // number, such as "abc", also counts as recorded and ends as an unconfirmed stop further down,
  // so it is reported and repaired instead of being silently replaced by a link.
  const bool unrecorded = stop_id.empty() || (recorded_id && *recorded_id <= 0);
  std::optional<StopMatch> found;
  // found holds a value exactly when unrecorded is true; the later *found under that condition
  // depends on it.
  if (unrecorded) found = _find_linkable_broker_stop(broker, symbol);
  const bool has_hand = found && std::any_of(found->rows.begin(), found->rows.end(), _is_hand_stop);

  // Without bars only the price-dependent parts are skipped: placing a missing stop needs
  // no intraday price, so the stop is still verified and repaired at its recorded level.
  std::optional<DailyCandle> candle;
  // A failed fetch leaves candle empty and the check goes on. Each step below that needs a price
  // tests for it first.
  try {
    candle = _fetch_intraday_candle_with_retry(broker, symbol, options.premarket, say, clock, options.session_date);
  } catch (const std::exception& e) {
    const std::string phase = options.premarket ? "pre-market" : "intraday";
    // Covering the shares is not protecting them: a stop typed in TWS is judged below, by
    // what it covers and where it stands against the market.
    const bool resting = !has_hand && _protective_stop_confirmed_resting(broker, symbol, pos.stop_order_id, qty);
    rows.push_back(make_row(symbol, "ALERT",
                            fmt::format("could not fetch {} data after retries ({}); skipped this cycle — {}", phase,
                                        describe(e),
                                        has_hand  ? "the stop typed in TWS is judged on its own"
                                        : resting ? "resting GTC stop VERIFIED at the broker"
                                                  : "GTC stop NOT confirmed this cycle"),
                            qty, stop));
    // The three cases differ in urgency: a hand stop is judged later on, a resting stop with full
    // cover is sent at level "skip", and an unconfirmed one goes out with no level set.
    if (has_hand) {
      // Said below, with the change to make in TWS when it does not protect.
    } else if (resting) {
      alert(fmt::format("{}: {} data fetch unavailable after retries; the resting GTC stop is VERIFIED at the broker, "
                        "so the position remains protected — no action needed (the intraday backstop re-check resumes "
                        "next cycle).",
                        symbol, phase),
            json{{"symbol", symbol}, {"alert_level", "skip"}});
    } else {
      alert(fmt::format("{}: {} data fetch failed after retries AND the resting GTC stop could NOT be confirmed this "
                        "cycle (stop not confirmed) — please verify the position is protected.",
                        symbol, phase),
            json{{"symbol", symbol}});
    }
  }
  const std::optional<Decimal> close = candle ? std::optional<Decimal>(candle->close) : std::nullopt;

  // A stop typed in TWS is judged against the market even without bars.
  const std::optional<Decimal> market = close || !has_hand ? close : _latest_price(broker, symbol);
  // The stop that is about to be linked is the position's protection: its level, not the
  // book's, is the one the backstop goes by.
  if (found)
    if (const auto level = linked_stop_level(*found, market)) stop = *level;

  // A level at or above the market after the share count jumped the way a split moves it is
  // a split the book was not told about, not a breach: selling on it would sell the whole
  // position at the open, and so would a stop left at it.
  if (candle && stop > Decimal(0) && *close > Decimal(0) && *close <= stop && candle->data_warning.empty()) {
    // This must come before the breach test, which would sell the whole position on a level from
    // before the split. It also runs in pre-market and repair-only checks, where selling is off.
    // pre_jump_level does its own repair, so the rest of the check is skipped.
    if (const auto ratio = pre_jump_ratio(symbol, pos, qty, held)) {
      pre_jump_level(symbol, pos, qty, stop, *candle, *ratio);
      return;
    }
  }

  // A close equal to the stop counts as a breach: with the stop at 95, a close of 95.00 is one and
  // 95.01 is not. Only the branch that sells returns; the two that refuse go on, so the stop they
  // rely on is still verified and repaired below.
  if (candle && stop > Decimal(0) && *close <= stop && !options.repair_only) {
    // A close of 0 or less is below any stop but is not a price, so it must never lead to a sale.
    const bool invalid = !(*close > Decimal(0));
    if (options.premarket || invalid || !candle->data_warning.empty()) {
      // In regular hours a bad close is named ahead of a data warning, so a candle with both is
      // reported as "close<=0".
      const std::string word =
          options.premarket ? "pre-market (thin liquidity)"
                            : fmt::format("STALE/invalid data ({})", !candle->data_warning.empty() && !invalid
                                                                         ? candle->data_warning
                                                                         : std::string("close<=0"));
      rows.push_back(make_row(symbol, "ALERT",
                              fmt::format("close {} <= stop {} in {} — NOT auto-selling; relying on the GTC stop at "
                                          "the open",
                                          close->to_string(), stop.to_string(), word),
                              qty, stop, close));
      alert(fmt::format("{}: close {} <= stop {} in {} — NOT auto-selling now; the resting GTC stop at {} sells the "
                        "position at the open if the price is still below it then.",
                        symbol, close->to_string(), stop.to_string(), word, stop.to_string()),
            json{{"symbol", symbol}});
    } else if (const auto why = unsound_close(broker, symbol, *candle)) {
      // A bar the market does not show sells nothing: its price would be the sell's limit.
      rows.push_back(make_row(symbol, "ALERT",
                              fmt::format("close {} <= stop {} on a price that cannot be true ({}) — NOT auto-selling; "
                                          "the GTC stop is the protection",
                                          close->to_string(), stop.to_string(), *why),
                              qty, stop, close));
      // The row is added on each check, but the alert only when first_unsound says so, which keeps
      // a lasting bad price from alerting again and again. The sound branch calls sound_again with
      // the same key.
      if (first_unsound("emergency close", symbol))
        alert(fmt::format("{}: close {} <= stop {}, but {} — NOT auto-selling on it; the resting GTC stop at {} stays "
                          "the protection.",
                          symbol, close->to_string(), stop.to_string(), *why, stop.to_string()),
              json{{"symbol", symbol}, {"alert_level", "detail"}});
    } else {
      sound_again("emergency close", symbol);
      const std::string reason = "price is below stored hard stop and position still exists; emergency close";
      // Added before the transmit test, so a run that sends nothing still shows the sale it would
      // have made. Both cases return: after a sale the stop has been dealt with, and a second look
      // here would use stale data.
      rows.push_back(make_row(symbol, "SELL", reason, qty, stop, close, "", true));
      if (transmit) emergency_close(symbol, pos, qty, stop, *close, reason);
      return;
    }
  }

  // The branches below only describe the repair in these variables, and one call near the end
  // carries it out. That leaves one place to fill in a missing level first, and no branch can
  // place two stops.
  bool repair = false;
  std::string existing_verdict;
  std::int64_t repair_qty = qty;
  V13ManagedPosition repair_pos = pos;
  HandStopCover hand;
  if (unrecorded)
    hand = _cover_beside_hand_stop(broker, config, symbol, *found, qty, stop, market, transmit, settings, say,
                                   clock);
  if (unrecorded && hand.outcome != "none" && hand.outcome != "ambiguous") {
    // A stop typed in TWS counts for what it covers, and is never resized by the bot.
    record(symbol, [&](V13ManagedPosition& p) { _record_hand_stop_cover(p, hand, clock); });
    // The row shows the price of the stop typed in TWS when it is a sound one, and otherwise the
    // level the bot goes by.
    const Decimal level = hand.level_sound() ? hand.hand_price : stop;
    // Neither case sets repair, because _cover_beside_hand_stop has already done what could be
    // done beside the hand stop. A second stop placed here could cover the same shares twice.
    if (hand.protects()) {
      rows.push_back(make_row(symbol, "OK", hand.message, qty, level, close, "0"));
      say(fmt::format("V1.4 stop check: {} {}.", symbol, hand.message));
      _no_stop_cleared(config, clock, symbol);
    } else {
      rows.push_back(make_row(symbol, "ALERT",
                              hand.fix.empty() ? hand.message : hand.message + " — ACTION: " + hand.fix, qty, level,
                              close, "0"));
      say(fmt::format("V1.4 stop check: {} {}.", symbol, hand.message));
      _alert_hand_stop(config, clock, symbol, hand, "stop check");
    }
  } else if (unrecorded) {
    // Reached when no stop was typed in TWS, or when the hand stops could not be told apart. The
    // verdict of the broker search decides: "one" is linked, "ambiguous" is left to a person, and
    // anything else means no stop was found.
    const StopMatch& match = *found;
    if (match.verdict == "one") {
      const auto& r = match.rows[0];
      const std::string id = std::to_string(r.order_id);
      const std::int64_t covered = _int_or_zero(json(r.total_quantity));
      // stop already carries the price of the linked order if linked_stop_level accepted it, and
      // the book's level otherwise. Writing it brings the recorded level into line with the order
      // at the broker; a 0 is not written over what the record holds.
      const Decimal linked_level = stop;
      record(symbol, [&](V13ManagedPosition& p) {
        p.stop_order_id = id;
        p.stop_status = "linked";
        p.last_stop_check_at = now_text(clock);
        if (linked_level > Decimal(0)) p.structural_stop = linked_level.to_string();
        p.gap_stop_order_id.clear();
      });
      const std::string message = fmt::format("linked existing broker stop {} (SELL {} @ {}, {} sh)", id, r.order_type,
                                              r.stop_price, r.total_quantity);
      const bool resizable = r.order_id > 0;
      // For a position of 100 shares, a stop for 150 is oversized, one for 60 leaves 40 bare, and
      // one for 100 ends the no-stop episode. The first two are resized when the order has a
      // positive id.
      if (covered > qty) {
        // A stop larger than the long can sell shares that are not held: it is no protection to
        // report as OK, linked or not, on every check until it changes.
        rows.push_back(make_row(symbol, "ALERT",
                                fmt::format("stop {} is OVERSIZED: covers {} sh vs position {} sh — {}", id, covered,
                                            qty, resizable ? "resizing" : "resize it in TWS"),
                                qty, stop, close, id));
        say(fmt::format("V1.4 stop check: {} {}; OVERSIZED for {} sh held.", symbol, message, qty));
        json payload{{"symbol", symbol}};
        // While a no-stop episode for the symbol is still recent, the repeat is lowered to
        // "detail" so that each check does not raise it at full strength.
        if (_no_stop_episode_active(symbol, clock, NO_STOP_VERIFY_QUIET_SECONDS)) payload["alert_level"] = "detail";
        alert(fmt::format("STOP SIZE MISMATCH (OVERSIZED): {} stop {} covers {} sh but the position is {} sh — {}",
                          symbol, id, covered, qty,
                          resizable ? std::string("repairing to the correct size.")
                                    : fmt::format("it was placed by hand in TWS, so the bot cannot resize it: reduce "
                                                  "it in TWS to {} sh.",
                                                  qty)),
              payload);
        if (resizable) {
          repair = true;
          existing_verdict = "unconfirmed";
          // pos has no usable id here, so the repair must be told which order to replace. Without
          // it the old stop could stay beside the new one and the two would cover more than the
          // position.
          repair_pos.stop_order_id = id;
        }
      } else {
        rows.push_back(make_row(symbol, "OK", message, qty, stop, close, id));
        say(fmt::format("V1.4 stop check: {} {}.", symbol, message));
        emit_event(config, clock, "stop_check", fmt::format("{}: {}", symbol, message), json{{"symbol", symbol}});
      }
      if (covered > qty) {
        // Alerted above; no "in place again" for a stop that is too big.
      } else if (covered > 0 && covered < qty) {
        // The linked stop leaves the rest of the long unprotected. One this session can cancel
        // is resized like a recorded one; a stop typed in TWS has no id to cancel it by, and a
        // second stop beside it would be refused as covered, so it stays the investor's call.
        alert(fmt::format("{}: linked broker stop covers {} of {} sh — only PARTIALLY protected.{}", symbol, covered,
                          qty, resizable ? " Resizing it to the full position." : " Resize it in TWS."),
              json{{"symbol", symbol}});
        if (resizable) {
          repair = true;
          existing_verdict = "unconfirmed";
          repair_pos.stop_order_id = id;
        }
      } else {
        _no_stop_cleared(config, clock, symbol);
      }
    } else if (match.verdict == "ambiguous") {
      // With several stops and none recorded, the bot cannot tell which one is its own, so it
      // neither links, cancels nor places.
      rows.push_back(make_row(symbol, "ALERT",
                              fmt::format("no recorded stop_order_id and {} live SELL stops exist at broker — link "
                                          "manually",
                                          match.rows.size()),
                              qty, stop, close));
      alert(fmt::format("{}: {} broker stops found, none recorded — link manually (NOT auto-repairing, to avoid a 3rd "
                        "stop).",
                        symbol, match.rows.size()),
            json{{"symbol", symbol}});
    } else {
      rows.push_back(make_row(symbol, "ALERT",
                              "managed position has no recorded stop_order_id and no matching broker stop found", qty,
                              stop, close));
      // No earlier stop is known, so existing_verdict stays empty and the repair works with the
      // full quantity.
      repair = true;
    }
  } else {
    broker::OrderReport report;
    if (const auto& id = recorded_id; !id) {
      // An unreadable id is turned into a report with an error, so it passes through the same
      // classification as a real answer and needs no branch of its own.
      report.errors.push_back({-1, 0, "order id " + stop_id + " is not a whole number"});
    } else {
      try {
        report = broker.wait_for_order_report(*id, STOP_REPORT_WAIT_S);
      } catch (const std::exception& e) {
        // The report is reset before the error is added. A failed request then reads as a stop
        // that could not be confirmed and leads to an alert and a repair.
        report = broker::OrderReport{};
        report.errors.push_back({-1, 0, describe(e)});
      }
    }
    const StopVerdict v = _classify_stop_report(report);
    const std::int64_t covered = _stop_covered_qty(report);
    // A covered size of 0 is not counted as a mismatch. Against 100 shares held, both 60 and 150
    // are.
    const bool mismatch = covered != 0 && covered != qty;
    json payload{{"symbol", symbol}};
    if (_no_stop_episode_active(symbol, clock, NO_STOP_VERIFY_QUIET_SECONDS)) payload["alert_level"] = "detail";
    if (v.verdict == "live" && !mismatch) {
      rows.push_back(make_row(symbol, "OK", fmt::format("GTC stop confirmed live on IBKR (status {})", v.state), qty,
                              stop, close, stop_id));
      _no_stop_cleared(config, clock, symbol);
    } else if (v.verdict == "live") {
      const std::string word = covered > qty ? "OVERSIZED" : "UNDERSIZED";
      rows.push_back(make_row(symbol, "ALERT",
                              fmt::format("stop {} is {}: covers {} sh vs position {} sh — resizing", stop_id, word,
                                          covered, qty),
                              qty, stop, close));
      alert(fmt::format("STOP SIZE MISMATCH ({}): {} stop {} covers {} sh but the position is {} sh — repairing to the "
                        "correct size.",
                        word, symbol, stop_id, covered, qty),
            payload);
      repair = true;
      // The order itself is live, but passing "live" on would say that nothing needs replacing.
      // "unconfirmed" has the repair deal with the old order and place one of the right size.
      existing_verdict = "unconfirmed";
    } else if (_stop_report_filled(v)) {
      rows.push_back(make_row(symbol, "SKIP",
                              fmt::format("protective stop {} FILLED -- it sold the position; no replacement placed "
                                          "(the next stop check reconciles)",
                                          stop_id),
                              qty, stop, close));
      emit_event(config, clock, "stop_check",
                 fmt::format("{}: protective stop {} FILLED -- the stop sold the position; no replacement stop is "
                             "placed. The next stop check reconciles it.",
                             symbol, stop_id),
                 json{{"symbol", symbol}, {"order_id", stop_id}});
      say(fmt::format("V1.4 stop check: {} stop {} FILLED; placing nothing (next check reconciles).", symbol, stop_id));
      // The finished order is taken off the record so that no later step tries to verify or cancel
      // it. "filled" tells this case apart from a stop that was lost.
      record(symbol, [&](V13ManagedPosition& p) {
        p.stop_order_id = "";
        p.stop_status = "filled";
        p.last_stop_check_at = now_text(clock);
      });
      // A stop that sold fewer shares than the long leaves the rest bare until the next
      // check. Only what the broker holds after the fill is protected: the live long is
      // re-read here (the positions read at the start may predate the fill), and the repair
      // re-reads it again before it places. An unreadable long places nothing.
      std::int64_t live = 0;
      try {
        // The smaller figure is used because qty counts only the shares this check is responsible
        // for, while the fresh read may include others. With 100 at the start, a read of 30
        // repairs 30, and a read of 140 stays at 100.
        live = std::min(qty, whole(broker::ibkr_position_quantity(broker, symbol)));
      } catch (const std::exception& e) {
        say(fmt::format("V1.4 stop check: {} live quantity unreadable after the stop filled ({}); the next check "
                        "reconciles.",
                        symbol, describe(e)));
      }
      if (live > 0) {
        alert(fmt::format("{}: protective stop {} FILLED for {} sh but {} sh are still held — the remainder has NO "
                          "stop; repairing.",
                          symbol, stop_id, _int_or_zero(json(report.filled)), live),
              json{{"symbol", symbol}, {"alert_level", "important"}});
        repair = true;
        // "terminal" and the empty id say that the old stop has ended, so there is nothing to
        // cancel before a new one is placed for the remainder.
        existing_verdict = "terminal";
        repair_qty = live;
        repair_pos.stop_order_id = "";
      }
    } else {
      rows.push_back(make_row(symbol, "ALERT",
                              fmt::format("stop {} NOT confirmed live (verdict={}, status={}) — position may be "
                                          "UNPROTECTED",
                                          stop_id, v.verdict, v.state),
                              qty, stop, close));
      alert(fmt::format("STOP UNVERIFIED (intraday): {} stop {} verdict={} status={} — may be UNPROTECTED.", symbol,
                        stop_id, v.verdict, v.state),
            payload);
      repair = true;
      existing_verdict = v.verdict;
    }
  }

  // A repair needs a price. The level comes from the support zone, anchored on today's intraday
  // candle or, without bars, on the last daily row. If that fails too, stop remains 0, run_repair
  // places nothing, and the alert asks for a person.
  if (repair && !(stop > Decimal(0))) {
    std::optional<Decimal> zone_stop;
    if (const std::optional<DailyCandle> anchor = candle ? candle : last_daily_candle(config, symbol, clock))
      zone_stop = _zone_atr_stop_for_symbol(config, symbol, *anchor, clock);
    if (zone_stop) {
      stop = *zone_stop;
      alert(fmt::format("{}: no recorded stop level — computed a support-anchored stop {} (closest zone low − ATR "
                        "buffer) for the repair.",
                        symbol, stop.to_string()),
            json{{"symbol", symbol}});
      say(fmt::format("stop check: {} had no recorded stop level; computed support-anchored stop {} (zone low − ATR) "
                      "for repair.",
                      symbol, stop.to_string()));
    } else {
      alert(fmt::format("{}: no recorded stop level AND no support zone available to anchor one — CANNOT auto-place a "
                        "stop; intervene manually.",
                        symbol),
            json{{"symbol", symbol}});
      say(fmt::format("stop check: {} has no recorded stop and no zone to anchor a support-based stop; manual "
                      "intervention needed.",
                      symbol));
    }
  }

  // qty goes along only for the report. The order is sized by repair_qty, which is smaller after a
  // partial stop fill.
  if (repair) run_repair(symbol, repair_pos, repair_qty, stop, existing_verdict, qty, close);

  // Sent only when bars were had and the check was not ended early by a sale, a split correction
  // or a missing position.
  if (close)
    emit_event(config, clock, "price_update", fmt::format("stop check: {} @ {}", symbol, close->to_string()),
               json{{"symbol", symbol}, {"reference_price", close->to_string()}});
}

}  // namespace

// Fetches today's 15-minute bars and folds them into one candle, trying again after a pause.
// Building the candle is inside the try, so bars that make it throw are fetched again like a
// failed request. The loop ends only by returning or by rethrowing the last error, which callers
// must expect.
DailyCandle _fetch_intraday_candle_with_retry(broker::IBKRBroker& broker, const std::string& symbol, bool premarket,
                                              const Status& say, Clock& clock, std::optional<Date> session_date) {
  for (int n = 1;; ++n) {
    try {
      broker::IBKRBroker::HistoricalRequest request;
      request.symbol = symbol;
      request.duration = "1 D";
      request.bar_size = "15 mins";
      // Before the open there are no regular-hours bars for the day, so the pre-market check asks
      // for the extended session as well.
      request.use_regular_trading_hours = !premarket;
      request.timeout_seconds = INTRADAY_BARS_TIMEOUT_S;
      const auto bars = broker.historical_bars(request);
      // With a fixed session date the time of day and the age limit are left out, since the age of
      // the bars says nothing when the date is not taken from the clock.
      if (session_date) return make_candle_from_ibkr_bars(symbol, bars, *session_date, std::nullopt, std::nullopt, clock);
      return make_candle_from_ibkr_bars(symbol, bars, eastern_date(clock.utc_now()), eastern_time_of_day(clock),
                                        premarket ? PREMARKET_STALE_MINUTES : INTRADAY_STALE_MINUTES, clock);
    } catch (const std::exception& e) {
      // The last attempt rethrows without a message or a pause. With a limit of 3, attempts 1 and
      // 2 report and sleep, and the third passes its error on.
      if (n >= INTRADAY_FETCH_TRIES) throw;
      orvik::say(say, fmt::format("{}: intraday data fetch attempt {}/{} failed ({}); retrying.", symbol, n,
                                  INTRADAY_FETCH_TRIES, describe(e)));
      clock.sleep(Seconds(INTRADAY_FETCH_PAUSE_S));
    }
  }
}

// Adds up the open SELL stops for the symbol and answers true only when together they cover the
// shares held. Any doubt gives false, because the caller uses true to tell the user that no action
// is needed.
bool _protective_stop_confirmed_resting(broker::IBKRBroker& broker, const std::string& symbol,
                                        const std::string& stop_order_id, std::int64_t held) {
  try {
    const broker::OpenOrdersSnapshot snap = broker.open_orders_snapshot(3.0);
    // An incomplete list proves nothing: the sum could be built on rows that arrived before the
    // rest.
    if (!snap.complete) return false;
    // Without a readable id only orders of a stop type are counted.
    const std::optional<long long> recorded =
        trim_view(stop_order_id).empty() ? std::nullopt : order_id_of(json(trim(stop_order_id)));
    std::int64_t covered = 0;
    for (const auto& r : snap.rows) {
      if (upper(r.symbol) != upper(symbol) || upper(r.action) != "SELL") continue;
      if (r.what_if || kGone.count(ascii_lower(trim_view(r.status)))) continue;
      const bool stop_like = upper(r.order_type).find("STP") != std::string::npos;
      // "STP" is looked for inside the type, so "STP LMT" counts too. The order of record counts
      // whatever its type; other SELL orders, such as a plain limit, do not protect against a
      // fall.
      if (!stop_like && !(recorded && r.order_id == *recorded)) continue;
      // Several stops may share the cover: 60 and 40 together verify a position of 100, while 60
      // alone does not.
      covered += _int_or_zero(json(r.total_quantity));
    }
    // A stop smaller than the long leaves the rest bare: only full cover counts as verified.
    return covered > 0 && covered >= held;
  } catch (...) {
    return false;
  }
}

std::vector<V13StopCheck> run_stop_safety_check_v1_4(const V13Config& config, bool use_ibkr, bool transmit,
                                                     const Settings* settings, const Status& status,
                                                     const ZoneBuildFn& build_zone, broker::IBKRBroker* given,
                                                     Clock& clock, const StopCheckOptions& options) {
  // Each status line also becomes a stop_check event. The lambda holds references to the arguments
  // of this call, so it must not be kept after the run.
  auto say = [&](std::string_view line) {
    orvik::say(status, line);
    emit_event(config, clock, "stop_check", line);
  };
  // Report only: it lists the book's own quantities and levels, contacts no broker, and changes no
  // record.
  if (!use_ibkr) {
    const ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
    std::vector<V13StopCheck> rows;
    if (book.empty()) {
      say("V1.4 stop safety check: no managed positions.");
      return rows;
    }
    for (const auto& [symbol, pos] : book) {
      Decimal stop = decimal_text(pos.structural_stop);
      if (!stop.is_finite()) stop = Decimal(0);
      rows.push_back(make_row(symbol, "CHECK", "IBKR disabled; stop check report only", pos.quantity, stop));
    }
    return rows;
  }

  // A stop placed and then not recorded would be placed again at the next pass.
  if (transmit) require_state_writable(config, clock);
  std::optional<Settings> own_settings;
  std::unique_ptr<broker::IBKRBroker> own;
  if (given == nullptr) {
    // settings is pointed at the local copy so that later steps get the values this connection was
    // opened with. When a broker is passed in, settings is handed on as given and may be null.
    own_settings = settings ? *settings : Settings::from_env();
    settings = &*own_settings;
    if (options.make_broker)
      own = options.make_broker(*own_settings);
    else
      own = std::make_unique<broker::IBKRBroker>(*own_settings, broker::IBKRBrokerOptions{&clock, {}, 10.0});
    broker::connect_ibkr_or_raise(*own, *own_settings, status, "V1.4 stop safety check");
    emit_event(config, clock, "broker_status", "IBKR connected — stop safety check running");
  }
  // Disconnects on each way out, including an exception. It is declared after own and so is
  // destroyed first, while the broker object still exists. For a broker passed in, own is empty
  // and the connection is left open for its owner.
  struct Disconnect {
    broker::IBKRBroker* b;
    ~Disconnect() {
      if (b) b->disconnect();
    }
  } disconnect_guard{own.get()};
  broker::IBKRBroker& broker = given ? *given : *own;

  Check check{config, broker, transmit, settings, options, clock, say, {}};

  // Housekeeping that must not stop the stop check, so a failure is dropped without a message.
  try {
    _clear_eth_routing_blocks_at_rth_open(config, clock, say);
  } catch (...) {
  }
  // Splits are applied before the reconcile so that the reconcile compares share counts already
  // adjusted for them. A failure is reported only, because the size comparison in check_position
  // still notices a stop that no longer matches the holding.
  try {
    apply_split_adjustments(config, broker, say, transmit, clock);
  } catch (const std::exception& e) {
    say(fmt::format("split screen failed inside stop check ({}); quantity-mismatch guard remains the backstop.",
                    describe(e)));
  }
  try {
    // Brings the book into line with the broker's positions before any stop is judged. The check
    // goes on after a failure, since a stop that needs repair matters more than a tidy book.
    reconcile_positions(config, broker, transmit, say, eastern_date(clock.utc_now()), clock, build_zone);
  } catch (const std::exception& e) {
    say(fmt::format("V1.4 reconcile failed during stop check ({}); continuing with stop check.", describe(e)));
  }
  // Asks for the open orders before the steps below, which look for stops and cancels among them.
  broker.request_open_orders();
  // The drain can resize or clear a stop of record (an exit's stop verified gone, a
  // released extended-hours guard): the book and the holdings are read after it, so every
  // position is checked against the stop it has now.
  if (transmit) _process_pending_cancels(config, broker, say, settings, clock);
  const ManagedBook managed = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  // Reduces the account's positions to the share the book manages, so that stops are sized by the
  // bot's own holding.
  const broker::PositionMap held = _bot_held_positions(broker::ibkr_position_map(broker.positions()), managed);
  if (managed.empty()) say("V1.4 stop safety check: no managed positions after reconcile.");

  // managed stays as it was read while the checks write to the file, so a record changed during
  // one check does not disturb the loop.
  for (const auto& [symbol, pos] : managed) check.check_position(symbol, pos, held);

  // Cash bookkeeping comes after the stops and in its own try, so trouble with it can neither
  // delay nor prevent a repair, and the margin step still runs.
  try {
    record_trade_cash_pass(config, gateway_cash_flow_reads(broker), clock, say);
  } catch (const std::exception& e) {
    say(fmt::format("V1.4 stop check: trade-cash record failed ({}); continuing.", describe(e)));
  }
  MarginBreakerInputs in;
  in.transmit = transmit;
  // The margin step may act only in a full check during regular hours, the same limits that apply
  // to the emergency sale.
  in.actions_allowed = !options.repair_only && !options.premarket;
  in.settings = settings;
  in.build_zone = build_zone;
  in.managed = managed;
  // Passed as a pointer to the local map, which lives until the call below has returned.
  in.held = &held;
  in.session_date = options.session_date;
  // Runs last and adds its findings to the same rows, so the returned report lists the stop checks
  // first.
  run_intraday_margin_breaker(broker, config, in, check.rows, say, clock);

  if (own) emit_event(config, clock, "broker_status", "IBKR disconnected after stop safety check");
  // rows is a member of check and not a local variable of its own, so without std::move the vector
  // would be copied on return.
  return std::move(check.rows);
}

}  // namespace orvik::live
