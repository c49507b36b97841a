/*
 * Sells a managed position without ever leaving two orders able to sell the same shares. The
 * preparation step cancels older SELL orders and then the protective stops, reads the broker's
 * quantity again, and hands back either a share count to sell or a reason to wait. The failsafe
 * pass samples quotes for the positions in the book, lets a breach build up in a map its caller
 * keeps between calls, and on confirmation alerts or runs preparation, market sell and book update
 * in that order. Other helpers correct sale reports for shares that are not the bot's to sell.
 * Alert memory lives in process-wide sets without a lock, so one thread must own this code.
 */
#include "orvik_trader/live/v1_4/protection/safe_sell.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/protection/hand_stops.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/price_checks.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

// An order in one of these states sells nothing any more. "notopen": a complete listing no
// longer shows an order whose final status never arrived (cancelled from another session,
// or its report lost across a reconnect).
const std::set<std::string> kEnded = {"filled", "canceled", "inactive", "cancelled", "apicancelled", "notopen"};

// Process memory of this module (one engine thread).
std::set<std::pair<std::string, std::string>> g_stale_exit_alerted;
// Filled and emptied through the accessor functions below as well as read by the failsafe pass.
// The pass itself never removes an entry, so a symbol stays marked until forget_split_suspect is
// called for it.
std::set<std::string> g_split_suspect_alerted;
// Symbols whose current breach was already mailed by the alert-only failsafe.
std::set<std::string> g_alert_only_mailed;

std::string upper(std::string_view s) { return ascii_upper(trim_view(s)); }

// The finite test comes first, so a NaN or infinite price counts as not positive and cannot pass
// as a usable stop or bid.
bool positive(const Decimal& d) { return d.is_finite() && d > Decimal(0); }

std::string cents(const Decimal& d) { return money(d).to_string(); }

// Fractions are cut toward zero, so 10.9 shares give 10 and a sell is never rounded up past what
// is held. A non-finite value, or one too large for 64 bits, gives 0.
std::int64_t whole(const Decimal& d) {
  return d.is_finite() ? d.to_integral(Rounding::Down).to_int64().value_or(0) : 0;
}

// Absent from two complete listings one second apart.
bool verified_absent(broker::IBKRBroker& broker, long long id, Clock& clock) {
  // Only a plain false counts as absent. Any other answer, an undecided one included, ends the
  // proof here and the order is still taken to be working.
  if (_order_in_open_orders(broker, id) != false) return false;
  clock.sleep(Seconds(1.0));
  return _order_in_open_orders(broker, id) == false;
}

// Asks for a confirmed cancel once, repeats it up to the retry limit with a pause before each
// repeat, and finally accepts absence from the open orders as proof. With 3 retries and a 10
// second pause that is at most 4 cancel requests and 30 seconds of pauses, plus one second between
// the two listings. Any verdict other than "terminal" means the order may still sell.
StopVerdict cancel_with_patience(broker::IBKRBroker& broker, const std::string& symbol, const std::string& id_text,
                                 const Status& say, const SafeSellOptions& o, Clock& clock) {
  StopVerdict v = _cancel_stop_confirmed(broker, json(id_text));
  if (v.verdict == "terminal") return v;
  // With neither retries nor the absence check asked for, the first verdict is final and the
  // caller is not held up by a pause or a listing.
  if (o.cancel_confirm_retries <= 0 && !o.verify_absence) return v;
  for (int n = 1; n <= o.cancel_confirm_retries; ++n) {
    // The deadline is tested before each pause. Reaching it ends the retries only; the absence
    // check after the loop still runs and can still settle the order.
    if (o.retry_deadline && clock.utc_now() >= *o.retry_deadline) {
      orvik::say(say, fmt::format("{} {}: order {} cancel-retry budget cut off at the order-window deadline.", o.context,
                                  symbol, id_text));
      break;
    }
    orvik::say(say, fmt::format("{} {}: order {} cancel unconfirmed ({}/{}); retry {}/{} in {:.0f}s.", o.context,
                                symbol, id_text, v.verdict, v.state, n, o.cancel_confirm_retries,
                                o.cancel_retry_pause));
    clock.sleep(Seconds(o.cancel_retry_pause));
    v = _cancel_stop_confirmed(broker, json(id_text));
    if (v.verdict == "terminal") {
      orvik::say(say, fmt::format("{} {}: order {} cancel CONFIRMED terminal on retry {}.", o.context, symbol, id_text, n));
      return v;
    }
  }
  // Runs after used-up retries even when verify_absence is off. Text that yields no order id
  // cannot be looked up, so such an order keeps its unconfirmed verdict.
  if (auto id = order_id_of(json(id_text)); id && verified_absent(broker, *id, clock)) {
    orvik::say(say, fmt::format("{} {}: order {} report lags ({}/{}) but the order is VERIFIED absent from TWO "
                                "consecutive complete open-orders snapshots \xe2\x80\x94 treated as cancelled (IBKR "
                                "often never pushes a Cancelled status).",
                                o.context, symbol, id_text, v.verdict, v.state));
    return {"terminal", "verified-absent"};
  }
  return v;
}

}  // namespace

// These three functions trim and upper-case the symbol, so " abc" and "ABC" share one entry. The
// failsafe pass goes through them for the same reason.
bool split_suspect_alerted(std::string_view symbol) { return g_split_suspect_alerted.count(upper(symbol)) > 0; }
void mark_split_suspect_alerted(std::string_view symbol) { g_split_suspect_alerted.insert(upper(symbol)); }
void forget_split_suspect(std::string_view symbol) { g_split_suspect_alerted.erase(upper(symbol)); }
void reset_safe_sell_memory_for_tests() {
  g_stale_exit_alerted.clear();
  g_split_suspect_alerted.clear();
  g_alert_only_mailed.clear();
}

namespace {

// A status that is not in the list, an empty or unfamiliar one included, counts as still working.
// That errs toward holding back a sell rather than selling the same shares twice.
bool ended(const broker::OpenOrderListRow& r) { return kEnded.count(ascii_lower(trim_view(r.status))) > 0; }

// Picks the ids of working SELL orders for one symbol that are not stops; stops are left out
// because they are cancelled in a separate, later step. An empty own_prefix takes orders from any
// source.
std::vector<long long> resting_sell_rows(const std::vector<broker::OpenOrderListRow>& rows, std::string_view symbol,
                                         std::string_view own_prefix) {
  std::vector<long long> out;
  for (const auto& r : rows) {
    if (upper(r.action) != "SELL") continue;
    // A substring search, so "STP LMT" is passed over just like a plain "STP".
    if (upper(r.order_type).find("STP") != std::string::npos) continue;
    if (upper(r.symbol) != upper(symbol)) continue;
    if (ended(r)) continue;
    const std::string_view ref = trim_view(r.order_ref);
    // An order without a reference is kept even when a prefix is given, since nothing shows it
    // belongs to someone else. The colon is part of the match: prefix "bot" keeps "bot:1" but
    // drops "bots:1".
    if (!own_prefix.empty() && !ref.empty()) {
      const std::string want = std::string(own_prefix) + ":";
      if (ref.substr(0, want.size()) != want) continue;
    }
    if (r.order_id > 0) out.push_back(r.order_id);
  }
  return out;
}

}  // namespace

// An empty result also covers a list that could not be read, so it does not prove that nothing is
// resting. _prepare_safe_sell therefore works from a listing it knows to be complete instead of
// calling this.
std::vector<long long> _resting_bot_sell_ids(broker::IBKRBroker& broker, std::string_view symbol,
                                             std::string_view own_prefix) {
  try {
    return resting_sell_rows(broker.list_open_orders(), symbol, own_prefix);
  } catch (...) {
    return {};
  }
}

namespace {

// The recorded stop id (as stored), then every other live SELL stop of the symbol the rows
// show (none when the rows could not be read).
std::vector<std::string> stop_ids_of(const V13ManagedPosition& position,
                                     const std::optional<std::vector<broker::OpenOrderListRow>>& rows,
                                     std::string_view symbol) {
  std::vector<std::string> ids;
  // A recorded "0" is a stop typed in TWS: the API cannot cancel it, so it is never sent one.
  const auto recorded = order_id_of(json(trim(position.stop_order_id)));
  // Recorded text that does not parse as an id is still passed on as stored, so an odd record
  // leads to a cancel attempt rather than to a stop being silently skipped.
  if (!trim_view(position.stop_order_id).empty() && !(recorded && *recorded <= 0)) ids.push_back(position.stop_order_id);
  if (!rows) return ids;
  // Compares parsed ids, not text, so the recorded stop is not added a second time when its stored
  // spelling differs from the listed number.
  auto listed = [&](long long id) {
    for (const auto& s : ids)
      if (order_id_of(json(s)) == id) return true;
    return false;
  };
  for (const auto& r : _match_protective_stops(*rows, symbol).rows)
    if (r.order_id > 0 && !listed(r.order_id)) ids.push_back(std::to_string(r.order_id));
  return ids;
}

}  // namespace

// When the open orders cannot be read, the answer falls back to the recorded stop alone, so other
// stops of the symbol may be absent from it.
std::vector<std::string> _failsafe_stop_order_ids(broker::IBKRBroker& broker, const V13ManagedPosition& position,
                                                  std::string_view symbol) {
  std::optional<std::vector<broker::OpenOrderListRow>> rows;
  try {
    rows = broker.list_open_orders();
  } catch (...) {
  }
  return stop_ids_of(position, rows, symbol);
}

// The result has three readings. No defer_reason and shares above 0: sell exactly that many. No
// defer_reason and 0 shares: nothing is left for the bot to sell. A defer_reason: place no order,
// even if shares is above 0. Cancels are really sent along the way, so a deferral can leave some
// or all stops already gone.
SafeSell _prepare_safe_sell(broker::IBKRBroker& broker, const V13Config& config, const std::string& symbol_in,
                            const V13ManagedPosition& position, const Status& say, const SafeSellOptions& o,
                            Clock& clock) {
  const std::string symbol = upper(symbol_in);
  // Only a listing TWS finished can show that no older SELL of the symbol still works; a
  // row missing from an unfinished one may be exactly that order.
  broker::OpenOrdersSnapshot listing;
  try {
    listing = broker.open_orders_listing();
  } catch (const std::exception& e) {
    orvik::say(say, fmt::format("{} {}: open-order list unreadable ({}).", o.context, symbol, describe(e)));
  }
  if (!listing.complete) {
    orvik::say(say, fmt::format("{} {}: the open-order list did not complete, so an older SELL order cannot be ruled "
                                "out; deferring the sell (the protective stop is left UNTOUCHED).",
                                o.context, symbol));
    return {0, std::string(SAFE_SELL_LISTING_INCOMPLETE)};
  }
  // Stops typed in TWS: the API can neither cancel nor resize them, so the shares they cover
  // are not the bot's to sell until the investor cancels them in TWS.
  std::vector<broker::OpenOrderListRow> hand;
  // Adds up the shares under all hand-typed stops, a negative quantity counting as 0. With 100
  // shares on record, hand stops of 60 and 40 end the sell just below, while a single one of 60
  // lets it go on for the other 40.
  std::int64_t hand_qty = 0;
  for (const auto& r : _match_protective_stops(listing.rows, symbol).rows)
    if (_is_hand_stop(r)) {
      hand.push_back(r);
      hand_qty += std::max<std::int64_t>(0, _int_or_zero(json(r.total_quantity)));
    }
  if (!hand.empty() && hand_qty >= position.quantity) {
    // Every share of the record is under a stop typed in TWS: nothing is cancelled or sold.
    _alert_hand_stop_keeps_shares(config, clock, symbol, hand, position.quantity, o.context);
    orvik::say(say, fmt::format("{} {}: all {} sh are under a stop typed in TWS, which the API cannot cancel; NOT "
                                "selling (the investor must cancel it in TWS first).",
                                o.context, symbol, position.quantity));
    SafeSell held;
    held.defer_reason = fmt::format("{} sh under a stop typed in TWS that the bot cannot cancel", position.quantity);
    held.hand_kept = position.quantity;
    return held;
  }
  // The empty prefix is deliberate here: any working SELL of the symbol would compete for the same
  // shares, whoever placed it.
  std::vector<long long> stale = resting_sell_rows(listing.rows, symbol, "");
  // A queued re-cancel counts as working until the listing proves it gone: a SELL it still
  // shows in any state that has not ended (a stop whose cancel is pending included). The
  // position's own stops are cancelled below with the others.
  std::set<long long> own_stops;
  if (auto id = order_id_of(json(trim(position.stop_order_id)))) own_stops.insert(*id);
  for (const auto& r : _match_protective_stops(listing.rows, symbol).rows) own_stops.insert(r.order_id);
  for (long long id : _queued_cancel_ids(config, symbol, clock)) {
    // Skips ids that are already due for a cancel, either here or in the stop loop below, so one
    // order is not sent through the patient cancel twice.
    if (own_stops.count(id) || std::find(stale.begin(), stale.end(), id) != stale.end()) continue;
    for (const auto& r : listing.rows)
      if (r.order_id == id && upper(r.action) == "SELL" && !ended(r)) stale.push_back(id);
  }
  // Older exit orders go before the stops. If one cannot be confirmed cancelled the function
  // returns while the stops are still in place; the other order of steps would leave the position
  // with no stop and no sell.
  for (long long id : stale) {
    const std::string id_text = std::to_string(id);
    const StopVerdict v = cancel_with_patience(broker, symbol, id_text, say, o, clock);
    orvik::say(say, fmt::format("{} {}: cancelling stale unfilled exit order {} ({}/{}).", o.context, symbol, id_text,
                                v.verdict, v.state));
    // Keyed by symbol and order id, so a stuck order raises one alert however many cycles retry
    // it, while a different stuck order of the same symbol still raises its own.
    const auto key = std::make_pair(symbol, id_text);
    if (v.verdict != "terminal") {
      if (!g_stale_exit_alerted.count(key)) {
        g_stale_exit_alerted.insert(key);
        emit_event(config, clock, "risk_alert",
                   fmt::format("{}: a previous unfilled exit order {} could NOT be confirmed cancelled \xe2\x80\x94 NOT "
                               "selling this cycle (duplicate-sell risk) and the protective stop is left UNTOUCHED. The "
                               "bot KEEPS RETRYING silently every cycle; you get ONE more e-mail only if it sells. "
                               "Verify open orders manually.",
                               symbol, id_text),
                   json{{"symbol", symbol}, {"alert_level", "important"}});
      }
      return {0, "stale exit order " + id_text + " not confirmed cancelled"};
    }
    // Once the cancel is confirmed the memory is dropped, which also keeps the set from growing
    // with finished orders.
    g_stale_exit_alerted.erase(key);
  }

  // Set by the first stop whose cancel is not confirmed. The sell is then off unless nothing
  // remains to be sold, but the loop still goes through the remaining stops.
  bool blocked = false;
  // The stops of the same finished listing: a second read that did not finish could miss one.
  for (const std::string& id_text : stop_ids_of(position, listing.rows, symbol)) {
    StopVerdict v;
    if (!blocked) {
      v = cancel_with_patience(broker, symbol, id_text, say, o, clock);
    } else {
      // With the sell already blocked, the remaining stops get one cancel request each and no
      // retry pauses, so several stuck stops do not multiply the wait. The absence proof still
      // applies if the options allow it.
      v = _cancel_stop_confirmed(broker, json(id_text));
      if (v.verdict != "terminal" && (o.cancel_confirm_retries > 0 || o.verify_absence)) {
        if (auto id = order_id_of(json(id_text)); id && verified_absent(broker, *id, clock))
          v = {"terminal", "verified-absent"};
      }
    }
    if (v.verdict != "terminal") {
      blocked = true;
      // Each unconfirmed stop is queued on its own, so one that may still be working is followed
      // up even though this sell is given up.
      _record_pending_cancel(config, clock, symbol, json(id_text), say, CANCEL_KIND_EXIT_STOP);
      orvik::say(say, fmt::format("{} {}: stop {} cancel NOT confirmed terminal ({}/{}); queued for re-cancel.",
                                  o.context, symbol, id_text, v.verdict, v.state));
    }
  }

  std::int64_t live = 0;
  try {
    // Must come after the cancels, because a stop can fill while it is being cancelled. If 100
    // shares were held and the stop sold 40 of them in that moment, this reads 60; selling the
    // earlier 100 would open a short of 40.
    live = whole(broker::ibkr_position_quantity(broker, symbol));
  } catch (const std::exception& e) {
    orvik::say(say, fmt::format("{} {}: could not re-read position qty ({}); deferring -- a cancel was ALREADY issued "
                                "to every protective stop, so the position must be treated as UNPROTECTED until a stop "
                                "check repairs it.",
                                o.context, symbol, describe(e)));
    // Zero shares together with a reason: the quantity is unknown, so a caller must not take this
    // for a closed position.
    return {0, std::string(_SAFE_SELL_QTY_UNREADABLE) + ": " + describe(e)};
  }
  std::int64_t beside = 0;
  // A DoNotManage name the book still holds: the bot sells only its own record's shares;
  // what the broker holds beyond them is the investor's.
  if (live > position.quantity && _is_do_not_manage(_load_do_not_manage(), symbol)) {
    orvik::say(say, fmt::format("{} {}: on the DoNotManage list \xe2\x80\x94 selling only the bot's own {} sh; the "
                                "other {} sh the broker holds are left alone.",
                                o.context, symbol, position.quantity, live - position.quantity));
    // Taken before live is cut down to the record. With 150 shares at the broker and 100 on
    // record, beside becomes 50 and live 100. The clamp keeps a negative record from enlarging
    // beside.
    beside = live - std::max<std::int64_t>(0, position.quantity);
    live = std::max<std::int64_t>(0, position.quantity);
  }
  std::int64_t hand_kept = 0;
  if (!hand.empty() && live > 0) {
    // Capped at live, so the subtraction cannot go below zero. Continuing with live 100 and a hand
    // stop of 30, hand_kept is 30 and 70 shares are left to sell; a hand stop of 120 would give
    // 100 and 0.
    hand_kept = std::min(hand_qty, live);
    live -= hand_kept;
    _alert_hand_stop_keeps_shares(config, clock, symbol, hand, hand_kept, o.context);
    orvik::say(say, fmt::format("{} {}: {} sh are under a stop typed in TWS, which the API cannot cancel: selling "
                                "only the other {} sh.",
                                o.context, symbol, hand_kept, live));
  }
  // Every result from here on carries beside and hand_kept. _wait_for_bot_sale needs both to
  // translate between the broker's total and the bot's own shares.
  auto made = [&](std::int64_t shares, std::optional<std::string> why) {
    SafeSell out;
    out.shares = shares;
    out.defer_reason = std::move(why);
    out.beside = beside;
    out.hand_kept = hand_kept;
    return out;
  };
  // Tested before blocked: with nothing left to sell, an unconfirmed cancel is no reason to raise
  // the alert below.
  if (live <= 0) return made(0, std::nullopt);
  if (blocked) {
    emit_event(config, clock, "risk_alert",
               fmt::format("{}: {} could NOT confirm the protective stop is cancelled and {} sh remain \xe2\x80\x94 NOT "
                           "selling (that would risk a SHORT). The stop is queued for re-cancel; verify open orders "
                           "MANUALLY.",
                           symbol, o.context, live),
               json{{"symbol", symbol}, {"alert_level", "important"}});
    orvik::say(say, fmt::format("{} {}: cancel unconfirmed + {} sh remain; deferring the sell.", o.context, symbol, live));
    // Returns the share count along with the reason, so a caller that looks at shares alone would
    // sell next to a stop that may still be working.
    return made(live, fmt::format("cancel unconfirmed; {} sh remain", live));
  }
  return made(live, std::nullopt);
}

// Waits on the broker's total for the symbol, then restates the answer in the bot's own shares.
// With 70 to sell, 30 under a hand stop and 50 beside the record, it waits from a start of 150 for
// 70 to be sold; afterwards 50 comes off each quantity, so a start of 150 reads 100.
broker::PositionTarget _wait_for_bot_sale(broker::IBKRBroker& broker, const std::string& symbol,
                                          const SafeSell& prep, std::int64_t shares, double timeout_seconds,
                                          const Status& say) {
  const std::int64_t beside = std::max<std::int64_t>(0, prep.beside);
  const std::int64_t record = shares + std::max<std::int64_t>(0, prep.hand_kept);
  broker::PositionTarget t =
      broker::wait_for_position_target(broker, symbol, "SELL", Decimal(static_cast<long long>(record + beside)),
                                       Decimal(static_cast<long long>(shares)), timeout_seconds, say);
  // Only beside is taken out of the report. Shares under a hand stop belong to the record and stay
  // in the counts.
  if (beside == 0) return t;
  // The investor's shares are neither what is left to sell nor the bot's remainder.
  for (std::string* text : {&t.starting_quantity, &t.target_quantity, &t.final_quantity}) {
    const auto d = Decimal::parse(trim_view(*text));
    // Text that does not parse is left as it came. The floor at 0 covers a total that has dropped
    // below the investor's part.
    if (d && d->is_finite()) *text = std::to_string(std::max<std::int64_t>(0, whole(*d) - beside));
  }
  return t;
}

// Call it after the stop cancels, to size a replacement stop from what is held now rather than
// from an earlier report. The report comes back unchanged when the two agree or when the quantity
// cannot be read; otherwise a corrected copy is returned. The beside shares are taken off first so
// the stop does not cover them.
PositionReport _post_cancel_position_report(broker::IBKRBroker& broker, const std::string& symbol,
                                            const PositionReport& report, const Status& say,
                                            std::string_view context, std::int64_t beside) {
  std::int64_t live = 0;
  try {
    live = std::max<std::int64_t>(0, whole(broker::ibkr_position_quantity(broker, symbol)) - std::max<std::int64_t>(0, beside));
  } catch (const std::exception& e) {
    orvik::say(say, fmt::format("{} {}: post-cancel quantity re-read failed ({}); the replacement stop will be sized "
                                "from the pre-cancel report (possibly oversized; the next stop check's size-mismatch "
                                "repair corrects it).",
                                context, symbol, describe(e)));
    return report;
  }
  std::int64_t reported = 0;
  if (auto it = report.find("final_quantity"); it != report.end() && !trim_view(it->second).empty()) {
    auto d = Decimal::parse(trim_view(it->second));
    // Unreadable text becomes -1, which live can never equal because it is floored at 0, so the
    // quantity is then always replaced. A missing or blank entry counts as 0 instead.
    reported = d && d->is_finite() ? whole(*d) : -1;
  }
  if (reported == live) return report;
  orvik::say(say, fmt::format("{} {}: position report said {} sh remain but the LIVE post-cancel position is {} sh (the "
                              "position changed during the cancel round-trip); sizing the replacement stop from the "
                              "live quantity.",
                              context, symbol, reported, live));
  PositionReport out = report;
  out["final_quantity"] = std::to_string(live);
  // The old delta was tied to the old final quantity, so it is removed first and rebuilt only from
  // a readable start. With a start of 100 and a final of 40 corrected to 25, the delta is written
  // as 75.
  out.erase("filled_delta_by_position");
  if (auto it = report.find("starting_quantity"); it != report.end()) {
    auto d = Decimal::parse(trim_view(it->second));
    if (d && d->is_finite()) out["filled_delta_by_position"] = std::to_string(std::max<std::int64_t>(0, whole(*d) - live));
  }
  return out;
}

// Hands the outcome to the filled-sell follow-up as a report holding just the final quantity, then
// writes the resulting record to the book. Both counts must include shares kept under a hand stop,
// because the record covers those too. Equal counts mean that nothing was sold.
void _reconcile_failsafe_state(const V13Config& config, broker::IBKRBroker& broker, const std::string& symbol_in,
                               const V13ManagedPosition& position, std::int64_t prior_qty, std::int64_t remaining,
                               const Settings* settings, const Status& say, Clock& clock) {
  const std::string symbol = upper(symbol_in);
  const SellFollowUp follow =
      _handle_filled_sell_v1_4(broker, symbol, position, Decimal(static_cast<long long>(prior_qty)),
                               PositionReport{{"final_quantity", std::to_string(remaining)}}, config, settings, say,
                               clock);
  // Loaded only after the follow-up has run and saved once this single record is changed, so the
  // other symbols are written back as they stand in the file now, not as they stood when the pass
  // began.
  ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  if (!follow.position) {
    book.erase(symbol);
  } else {
    V13ManagedPosition p = *follow.position;
    p.eth_exit_state = "";
    // Nothing sold: the follow-up left the record as it was, but the sell's preparation
    // cancelled its stop with confirmation. The record stops naming that stop, so no later
    // pass doubts it or puts it back beside the sell still working (a halt); the stop check
    // repairs the record once nothing else sells the shares.
    // A stop typed in TWS was never sent a cancel and still works: only the bot's stop
    // beside it was cancelled, and the stop check covers those shares again.
    const auto recorded = order_id_of(json(trim(p.stop_order_id)));
    // Both branches require that the record still names the stop it had before the sell. If the
    // follow-up put another stop id there, that id is left alone.
    if (remaining >= prior_qty && recorded && *recorded <= 0 && p.stop_order_id == position.stop_order_id) {
      p.gap_stop_order_id = "";
      p.last_stop_check_at = iso_eastern(clock.utc_now());
    } else if (remaining >= prior_qty && !trim_view(p.stop_order_id).empty() &&
               p.stop_order_id == position.stop_order_id) {
      p.stop_order_id = "";
      p.stop_status = "failed";
      p.last_stop_check_at = iso_eastern(clock.utc_now());
    }
    book[symbol] = p;
  }
  save_v13_state(config.paths.state_path, book, clock);
}

// Keeps no state of its own: the caller passes in the last record and stores the one returned. Bid
// and mid must both be low, so a wide spread alone is no breach. With a stop of 100 and a buffer
// of 0.01 the threshold is 99: bid 98.90 and ask 99.30 (mid 99.10) breach, while bid 98.90 and ask
// 101.30 (mid 100.10) do not.
BreachVerdict evaluate_rth_failsafe_trigger(const broker::Quote& quote, const Decimal& stop_price,
                                            const V13RiskRules& rules, const std::optional<BreachRecord>& breach,
                                            double now_monotonic) {
  const Decimal mid = (quote.bid + quote.ask) / Decimal(2);
  const Decimal threshold = stop_price * (Decimal(1) - rules.rth_failsafe_bid_buffer_pct);
  // A stop that is zero, negative or not finite can never breach. The fresh record returned here
  // discards earlier samples, so a breach has to be unbroken to be confirmed.
  if (!(positive(stop_price) && quote.bid <= threshold && mid <= stop_price)) {
    return {false,
            fmt::format("not breaching (bid {}, mid {}, stop {})", quote.bid.to_string(), mid.to_string(),
                        stop_price.to_string()),
            BreachRecord{}};
  }
  BreachRecord next;
  next.count = (breach ? breach->count : 0) + 1;
  // Keeps the time of the first sample in the run, so elapsed covers the whole breach. The time is
  // monotonic, which keeps a change of the system clock from shortening or stretching it.
  next.since = breach && breach->since ? *breach->since : now_monotonic;
  const double elapsed = now_monotonic - *next.since;
  // Both limits must be met. If the rules ask for 3 samples and 20 seconds, samples at 0, 5 and 10
  // seconds reach the count but not the time, while samples at 0, 10 and 20 seconds confirm on the
  // third.
  if (next.count < rules.rth_failsafe_confirm_samples ||
      elapsed < static_cast<double>(rules.rth_failsafe_confirm_seconds)) {
    return {false,
            fmt::format("failsafe breach building ({}/{} samples, {:.0f}/{}s)", next.count,
                        rules.rth_failsafe_confirm_samples, elapsed, rules.rth_failsafe_confirm_seconds),
            next};
  }
  return {true,
          fmt::format("CONFIRMED stop FAILURE: bid {} <= {}, mid {} <= stop {}, position still fully open ({} samples / "
                      "{:.0f}s) \xe2\x80\x94 broker stop did not trigger",
                      quote.bid.to_string(), cents(threshold), mid.to_string(), stop_price.to_string(), next.count,
                      elapsed),
          next};
}

// Returns a short text for the log; failures to prepare or place the sell are reported through it
// rather than thrown. The qty argument does not set the order size, which comes from the quantity
// read after the cancels.
std::string execute_rth_failsafe_exit(broker::IBKRBroker& broker, const V13Config& config, const std::string& symbol_in,
                                      const V13ManagedPosition& position, std::int64_t qty, const Settings* settings,
                                      const Status& say, Clock& clock) {
  const std::string symbol = upper(symbol_in);
  SafeSellOptions o;
  o.context = "RTH failsafe";
  // Lets a stop that is missing from two complete listings count as cancelled, so a lost status
  // report does not by itself hold up the exit.
  o.verify_absence = true;
  const SafeSell prep = _prepare_safe_sell(broker, config, symbol, position, say, o, clock);
  if (prep.shares <= 0 && !prep.defer_reason) {
    _reconcile_failsafe_state(config, broker, symbol, position, qty, 0, settings, say, clock);
    emit_event(config, clock, "position_closed",
               fmt::format("{}: stop filled at cancel time during failsafe \xe2\x80\x94 position already closed; no "
                           "market order sent.",
                           symbol),
               json{{"symbol", symbol}});
    return "stop filled at cancel; position already closed; reconciled";
  }
  // This check has to stand before the order is built, since a deferred result can still carry a
  // share count above 0.
  if (prep.defer_reason) return "deferred (" + *prep.defer_reason + ")";
  const std::int64_t live = prep.shares;
  TradeSignal sell(BotType::SWING_TRADER, symbol, OrderSide::SELL, live, OrderKind::MARKET, std::nullopt, false,
                   TimeInForce::DAY, "RTH stop failsafe (broker stop failed to trigger)");
  long long id = 0;
  try {
    id = broker.place_signal_order(sell, true);
  } catch (const std::exception& e) {
    emit_event(config, clock, "risk_alert",
               fmt::format("{}: RTH failsafe MARKET sell failed to place ({}); {} sh still open and the failed stop "
                           "was cancelled \xe2\x80\x94 position may be UNPROTECTED. Act manually.",
                           symbol, describe(e), live),
               json{{"symbol", symbol}, {"alert_level", "important"}});
    orvik::say(say, fmt::format("RTH failsafe {}: market sell place failed ({}); {} sh open, stop cancelled \xe2\x80\x94 "
                                "manual action needed.",
                                symbol, describe(e), live));
    return fmt::format("market sell failed to place ({}); {} sh open, UNPROTECTED", describe(e), live);
  }
  // Waits up to 20 seconds, so the report can show a partial fill. What was not filled is carried
  // on as remaining and stays in the book.
  const broker::OrderReport report = broker.wait_for_order_report(id, 20.0);
  const std::int64_t filled = _int_or_zero(json(report.filled));
  const std::int64_t remaining = std::max<std::int64_t>(0, live - filled);
  // The hand-kept shares are added to both counts so that their difference stays the number sold.
  // With 70 offered, 60 filled and 30 kept, the record goes from 100 to 40.
  _reconcile_failsafe_state(config, broker, symbol, position, live + prep.hand_kept, remaining + prep.hand_kept,
                            settings, say, clock);
  emit_event(config, clock, "position_closed",
             fmt::format("{}: RTH stop FAILSAFE fired \xe2\x80\x94 broker stop failed at {}; market-sold {}/{} sh ({} "
                         "remain).",
                         symbol, position.structural_stop, filled, live, remaining),
             json{{"symbol", symbol},
                  {"quantity", filled},
                  {"reason", "rth_stop_failsafe"},
                  {"alert_level", "important"}});
  orvik::say(say, fmt::format("RTH failsafe {}: market-sold {}/{} sh ({} remain).", symbol, filled, live, remaining));
  return fmt::format("failsafe market-sold {}/{} sh; {} remain", filled, live, remaining);
}

// Meant to be called again and again with the same breach_state, since one call adds at most one
// sample per symbol and the confirmation builds up across calls. A symbol's failed quote does not
// stop the others from being checked.
void rth_stop_failsafe_pass(broker::IBKRBroker& broker, const V13Config& config, bool transmit,
                            const Settings* settings, const Status& status,
                            std::map<std::string, BreachRecord>& breach_state, Clock& clock) {
  const V13RiskRules& rules = config.risk_rules;
  if (!rules.rth_failsafe_enabled) return;
  const ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  std::vector<PositionSnapshot> positions;
  try {
    positions = broker::stock_positions(broker.positions());
  } catch (const std::exception& e) {
    if (!book.empty())
      orvik::say(status, fmt::format("RTH failsafe: broker positions fetch failed ({}); retrying next sample \xe2\x80\x94 "
                                     "GTC stops remain the protection.",
                                     describe(e)));
    // Leaves breach_state as it is, so a failed fetch neither adds a sample nor discards the ones
    // already gathered.
    return;
  }
  // Placed before the empty-book return so that short positions are looked for even when the bot
  // manages nothing.
  _flag_unexpected_shorts(config, clock, positions, "RTH 10-second check", &book);
  if (book.empty()) return;
  // A listed name's shares beyond the record are the investor's: not the bot's to judge.
  const broker::PositionMap held = _bot_held_positions(broker::ibkr_position_map(positions), book);

  // Walks the copy loaded at the start. An exit inside the loop rewrites the state file, not this
  // map, so the iteration stays valid.
  for (const auto& [symbol, pos] : book) {
    // Captured by name: clang before 16 cannot capture a structured binding.
    auto reset = [&, &symbol = symbol] { breach_state[symbol] = BreachRecord{}; };
    auto h = held.find(symbol);
    const std::int64_t broker_qty = h == held.end() ? 0 : whole(h->second.quantity);
    // Holding fewer shares than recorded means some have already gone, for example through the
    // stop itself, so the claim that the stop failed with the position fully open would no longer
    // hold. Holding more than recorded passes on to the split check.
    if (h == held.end() || broker_qty <= 0 || broker_qty < pos.quantity || pos.quantity <= 0 ||
        pos.eth_exit_state == ETH_GUARD_PENDING) {
      reset();
      g_alert_only_mailed.erase(symbol);
      continue;
    }
    const Decimal stop = decimal_text(pos.structural_stop);
    if (!positive(stop)) continue;
    std::optional<broker::Quote> quote;
    try {
      quote = broker.get_quote(symbol);
    } catch (const std::exception& e) {
      orvik::say(status, fmt::format("RTH failsafe {}: quote fetch failed ({}); GTC stop remains the protection.", symbol,
                                     describe(e)));
    }
    // A failed fetch leaves quote empty, and the lines below dereference it, so they depend on
    // this check turning an empty quote away.
    if (!eth_liquidity_ok(quote, stop, rules).usable) {
      reset();
      continue;
    }
    // A market sell acts on one quote: its bid, ask and last must tell the same story, or a
    // single bad tick would sell the position.
    if (const auto why = quote_disagreement(*quote)) {
      if (first_unsound("RTH failsafe", symbol))
        orvik::say(status, fmt::format("RTH failsafe {}: quote not acted on ({}); GTC stop remains the protection.",
                                       symbol, *why));
      // One contradictory quote in the middle of a breach throws away the samples before it, and
      // confirmation starts again from the next sound one.
      reset();
      continue;
    }
    sound_again("RTH failsafe", symbol);
    std::optional<BreachRecord> prior;
    if (auto it = breach_state.find(symbol); it != breach_state.end()) prior = it->second;
    const BreachVerdict v = evaluate_rth_failsafe_trigger(*quote, stop, rules, prior, clock.monotonic());
    // Stored before anything is decided, because this is how a breach that is still building
    // reaches the next call.
    breach_state[symbol] = v.breach;
    // A usable quote back above the stop ends the breach episode.
    if (v.breach.count == 0) g_alert_only_mailed.erase(symbol);
    if (!v.confirmed) continue;

    const Decimal& bid = quote->bid;
    // Both signs are needed: a real crash also brings a very low bid, but leaves the share count
    // alone. With a stop of 100, a fraction of 0.6, a bid of 50 and 200 shares held against 100 on
    // record, the symbol is frozen; with 100 held it goes on to the exit. Smaller holdings were
    // skipped above, so the count can only be larger here.
    if (positive(bid) && bid < stop * rules.split_suspicion_fraction && broker_qty != pos.quantity) {
      if (!split_suspect_alerted(symbol)) {
        mark_split_suspect_alerted(symbol);
        emit_event(config, clock, "risk_alert",
                   fmt::format("RTH FAILSAFE {}: bid {} implausibly below stop {} AND broker qty {} != managed {} "
                               "\xe2\x80\x94 POSSIBLE STOCK SPLIT. Failsafe FROZEN for this symbol pending split "
                               "adjustment/reconcile; VERIFY.",
                               symbol, cents(bid), pos.structural_stop, broker_qty, pos.quantity),
                   json{{"symbol", symbol}, {"alert_level", "important"}});
      }
      orvik::say(status, fmt::format("RTH failsafe {}: possible corporate action (qty {} vs {}); frozen.", symbol,
                                     broker_qty, pos.quantity));
      reset();
      continue;
    }
    // Without transmit the pass behaves as alert-only whatever mode is set, so no cancel or order
    // goes out.
    if (rules.rth_failsafe_mode == "alert_only" || !transmit) {
      // One e-mail per breach episode: the record restarts after each confirmation, so a
      // lasting breach would otherwise mail again every few samples.
      const bool first = g_alert_only_mailed.insert(symbol).second;
      emit_event(config, clock, "risk_alert",
                 fmt::format("RTH STOP FAILSAFE (alert-only): {} {}; the broker GTC stop did NOT trigger. NO order sent "
                             "\xe2\x80\x94 verify and close manually.",
                             symbol, v.reason),
                 json{{"symbol", symbol}, {"alert_level", first ? "important" : "skip"}});
      orvik::say(status, fmt::format("RTH STOP FAILSAFE (alert-only): {} {}.", symbol, v.reason));
    } else {
      // Sent before the exit starts, so the investor hears of the failed stop even if the cancel
      // or the sell then runs into trouble.
      emit_event(config, clock, "risk_alert",
                 fmt::format("RTH STOP FAILSAFE: {} {}; broker stop failed \xe2\x80\x94 cancelling it and "
                             "market-closing.",
                             symbol, v.reason),
                 json{{"symbol", symbol}, {"alert_level", "important"}});
      const std::string outcome =
          execute_rth_failsafe_exit(broker, config, symbol, pos, broker_qty, settings, status, clock);
      orvik::say(status, fmt::format("RTH failsafe {}: {}.", symbol, outcome));
    }
    // After an alert or an exit attempt the full confirmation is needed again. A deferred or
    // partly filled exit is therefore not repeated on the very next sample unless the rules
    // confirm on a single one.
    reset();
  }
}

}  // namespace orvik::live
