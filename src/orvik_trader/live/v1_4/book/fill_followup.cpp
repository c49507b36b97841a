/*
 * Brings the protective stop into line with what a BUY or SELL really filled, and returns the
 * position record to keep. Position reports hold their numbers as text, so small helpers read them
 * and choose what an empty or unreadable field means. After a BUY, a stop is placed for the shares
 * filled, and the record says whether it was confirmed live. After a SELL, the old stop's cancel
 * must be confirmed before a smaller one goes in, because two working sells could sell the same
 * shares twice. Where protection can't be confirmed, the record is marked as failed or missing so
 * that the stop check can act on it.
 */
#include "orvik_trader/live/v1_4/book/fill_followup.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/protection/hand_stops.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/stop_repair.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/text.h"

namespace orvik::live {

// Flattens the broker's result into text fields under the key names that the functions below look
// up; the flag is written as "True" or "False".
PositionReport position_report_of(const broker::PositionTarget& t) {
  return PositionReport{{"starting_quantity", t.starting_quantity},
                        {"target_quantity", t.target_quantity},
                        {"final_quantity", t.final_quantity},
                        {"filled_delta_by_position", t.filled_delta_by_position},
                        {"position_confirmed", t.position_confirmed ? "True" : "False"}};
}

namespace {

// Tells an absent key (no value) from a present but empty one (empty text). Callers that treat
// both alike must test for both.
std::optional<std::string> field(const PositionReport& r, const std::string& key) {
  auto it = r.find(key);
  if (it == r.end()) return std::nullopt;
  return it->second;
}

// The whole part of a decimal text; none when it does not read.
std::optional<std::int64_t> whole_part(std::string_view text) {
  auto d = Decimal::parse(trim_view(text));
  if (!d || !d->is_finite()) return std::nullopt;
  // Rounds toward zero, so "12.9" gives 12: a fraction of a share is never counted as a whole one.
  return d->to_integral(Rounding::Down).to_int64();
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void say_line(const Status& say, const std::string& line) {
  if (say) say(line);
}

}  // namespace

std::int64_t _actual_filled_quantity(const PositionReport& report) {
  // The broker's own delta is preferred. If it is empty or doesn't read, the quantity is worked
  // out from the final and starting positions instead.
  if (auto delta = field(report, "filled_delta_by_position"); delta && !trim_view(*delta).empty()) {
    if (auto v = whole_part(*delta)) return std::max<std::int64_t>(0, *v);
  }
  auto value_of = [&](const std::string& key) -> std::optional<Decimal> {
    auto f = field(report, key);
    // An absent or empty position counts as zero, which suits a symbol not held before. Text that
    // doesn't parse gives no value, and the fill is then reported as 0 rather than guessed.
    if (!f || trim_view(*f).empty()) return Decimal(0);
    auto d = Decimal::parse(trim_view(*f));
    if (!d || !d->is_finite()) return std::nullopt;
    return d;
  };
  auto fin = value_of("final_quantity");
  auto start = value_of("starting_quantity");
  if (!fin || !start) return 0;
  // Start "10" and final "25" give 15 bought. A final below the start gives a negative difference,
  // which the line after turns into 0.
  auto diff = (*fin - *start).to_integral(Rounding::Down).to_int64().value_or(0);
  return std::max<std::int64_t>(0, diff);
}

BuyProtection _protect_filled_buy_v1_4(broker::IBKRBroker& broker, const std::string& symbol,
                                       const V13ManagedPosition& planned, std::int64_t filled_qty,
                                       std::int64_t intended_qty, const V13Config& config, const Settings* settings,
                                       const Status& say, Clock& clock) {
  V13ManagedPosition pos = planned;
  // The stop has to match the shares held, not those ordered; a stop for the full order after a
  // partial fill would sell more than the position.
  pos.quantity = filled_qty;
  if (filled_qty > 0 && filled_qty < intended_qty) {
    say_line(say, fmt::format("PARTIAL FILL: {0} filled {1} of {2} share(s); protecting the {1} actually held.",
                              symbol, filled_qty, intended_qty));
    emit_event(config, clock, "partial_fill", fmt::format("{}: filled {} of {} intended", symbol, filled_qty, intended_qty),
               json{{"symbol", symbol}, {"filled_quantity", filled_qty}, {"intended_quantity", intended_qty}});
  }
  const auto stop = Decimal::parse(trim_view(planned.structural_stop));
  // Empty, unparsable, non-finite, zero and negative levels are all refused. This path returns
  // before the broker is touched, with the status "missing", which sets it apart from "failed",
  // where a stop was attempted.
  if (trim_view(planned.structural_stop).empty() || !stop || !stop->is_finite() || *stop <= Decimal(0)) {
    const std::string text = fmt::format("{} filled {} sh but no structural stop available — UNPROTECTED.", symbol, filled_qty);
    emit_event(config, clock, "risk_alert", text, json{{"symbol", symbol}, {"filled_quantity", filled_qty}});
    say_line(say, "RISK ALERT: " + text);
    pos.stop_status = "missing";
    return {pos, std::nullopt};
  }
  const std::string now = iso_eastern(clock.utc_now());
  pos.last_stop_check_at = now;
  // The first stop goes in only when nothing else can sell these shares: a leftover stop
  // of an earlier position still queued for cancel is cancelled first, with confirmation
  // (one still unconfirmed stays queued, and the configuration keeps the queue's ids
  // suspects), and any working SELL of the symbol would make two sellers of one share.
  const std::vector<long long> cleared = _cancel_queued_leftover_stops(config, broker, symbol, say, clock);
  // The ids just cleared are passed on as suspects, so the placement can take those orders into
  // account when it looks for other sells of the symbol.
  const StopPlacement placed = _place_stop_confirmed(broker, symbol, filled_qty, *stop, stop_order_ref(settings), say,
                                                     clock, STOP_PLACE_TIMEOUT_S, cleared, &config);
  // These outcomes are told apart only by how the detail text begins, so the prefixes are part of
  // the contract with the placement code. They are checked before the order id because they call
  // for their own alert or for none.
  if (starts_with(placed.detail, SELL_COVERED) || starts_with(placed.detail, SELL_COVER_UNKNOWN) ||
      starts_with(placed.detail, NO_LONG_HELD)) {
    pos.stop_order_id = "";
    pos.stop_status = "failed";
    if (!starts_with(placed.detail, NO_LONG_HELD))
      _alert_no_stop(config, clock, symbol, placed.detail, "after a BUY fill", filled_qty, *stop);
    // Asked for in all three cases, including the one where no long position is held and no alert
    // is raised, since the record still lists shares that need checking.
    request_early_stop_check(clock, symbol);
    say_line(say, fmt::format("RISK ALERT: {} BUY filled {} sh but NO stop placed ({}); stop_status=failed for "
                              "verification.",
                              symbol, filled_qty, placed.detail));
    return {pos, std::nullopt};
  }
  // The remaining way to end up without an order: the placement failed for another reason. The
  // position is still returned, marked failed, so the shares don't drop out of the state.
  if (!placed.order_id) {
    pos.stop_order_id = "";
    pos.stop_status = "failed";
    emit_event(config, clock, "risk_alert",
               fmt::format("STOP PLACEMENT FAILED after BUY: {} filled {} sh but the protective stop FAILED ({}) — "
                           "position is UNPROTECTED.",
                           symbol, filled_qty, placed.detail),
               json{{"symbol", symbol}, {"filled_quantity", filled_qty}});
    say_line(say, fmt::format("RISK ALERT: {} BUY filled {} sh but stop placement FAILED ({}); keeping position in "
                              "state with stop_status=failed for immediate verification.",
                              symbol, filled_qty, placed.detail));
    return {pos, std::nullopt};
  }
  const long long id = *placed.order_id;
  // The id is recorded before the live check, so a stop that exists but isn't confirmed can still
  // be found by its id later.
  pos.stop_order_id = std::to_string(id);
  // The placement waited for the report; this only reads what arrived.
  std::optional<broker::OrderReport> report;
  // A timeout of zero asks for no further waiting. If the read throws, the report stays empty and
  // the comparisons below are skipped; the placement result is not affected.
  try {
    report = broker.wait_for_order_report(id, 0.0);
  } catch (const std::exception&) {
  }
  if (report && !trim_view(report->stop_price).empty()) {
    if (auto reported = Decimal::parse(trim_view(report->stop_price))) {
      Decimal diff = *reported - *stop;
      if (diff < Decimal(0)) diff = -diff;
      // Differences up to and including 0.02 pass: with 95.00 intended, a reported 95.02 is quiet
      // and 95.03 warns. The order is left as it is either way.
      if (diff > decimal_from("0.02"))
        say_line(say, fmt::format("WARNING: Stop order {} for {} reported price {} differs from intended {} by {}.", id,
                                  symbol, report->stop_price, planned.structural_stop, diff.to_string()));
    }
  }
  if (report && !trim_view(report->total_quantity).empty()) {
    auto q = whole_part(report->total_quantity);
    if (q && *q != filled_qty)
      say_line(say, fmt::format("WARNING: Stop order {} for {} quantity {} differs from filled {}.", id, symbol,
                                report->total_quantity, filled_qty));
  }
  // Only a confirmed live stop earns "submitted" and ends the no-stop condition. An order id alone
  // is not enough.
  if (placed.live) {
    pos.stop_status = "submitted";
    _no_stop_cleared(config, clock, symbol);
    say_line(say, fmt::format("Submitted V1.4 hard stop for {} ({} sh) at {}; order {} (confirmed live).", symbol,
                              filled_qty, planned.structural_stop, id));
  } else {
    // The verdict only supplies words for the alert; placed.live has already settled that the stop
    // is not confirmed.
    const StopVerdict v = _classify_stop_report(report);
    pos.stop_status = "failed";
    emit_event(config, clock, "risk_alert",
               fmt::format("STOP NOT CONFIRMED after BUY: {} filled {} sh; stop {} not live (verdict={},state={}) — "
                           "position may be UNPROTECTED; flagged for immediate verification.",
                           symbol, filled_qty, id, v.verdict, v.state),
               json{{"symbol", symbol}, {"filled_quantity", filled_qty}});
    say_line(say, fmt::format("RISK ALERT: {} BUY filled {} sh but stop {} NOT confirmed live ({}); "
                              "stop_status=failed for verification.",
                              symbol, filled_qty, id, v.state));
  }
  return {pos, report};
}

SellFollowUp _handle_filled_sell_v1_4(broker::IBKRBroker& broker, const std::string& symbol,
                                      const V13ManagedPosition& prior, const Decimal& starting_qty,
                                      const PositionReport& report, const V13Config& config,
                                      const Settings* settings, const Status& say, Clock& clock,
                                      const std::vector<long long>& suspect_ids) {
  // A starting quantity that isn't finite counts as 0. With a final quantity of zero or more
  // nothing then counts as sold, and the prior record comes back unchanged.
  const std::int64_t start = starting_qty.is_finite() ? starting_qty.to_integral(Rounding::Down).to_int64().value_or(0) : 0;
  std::int64_t final_qty = start;
  {
    auto f = field(report, "final_quantity");
    const std::string text = f ? trim(*f) : "";
    // An absent or empty final quantity means nothing is held any more. Text that doesn't parse
    // leaves final_qty at the start value, so sold becomes 0 and the prior record and its stop are
    // left alone.
    if (text.empty()) {
      final_qty = 0;
    } else if (auto v = whole_part(text)) {
      final_qty = *v;
    }
  }
  const std::int64_t sold = start - final_qty;
  // From 100 to 60 shares is 40 sold and goes on. An unchanged or larger position returns here,
  // before any stop is cancelled.
  if (sold <= 0) return {prior, std::nullopt};

  const std::string now = iso_eastern(clock.utc_now());
  V13ManagedPosition pos = prior;
  pos.quantity = final_qty;
  pos.last_stop_check_at = now;
  const std::string old_id = trim(prior.stop_order_id);
  // Under a stop typed in TWS (recorded "0"), which the sale never cancelled and no flow can
  // resize: what is left is judged by what that stop covers, the shares it leaves uncovered
  // getting the bot's own stop beside it (none while a sell of the caller's may still work).
  if (const auto recorded = order_id_of(json(old_id)); !old_id.empty() && recorded && *recorded <= 0) {
    if (final_qty <= 0) return {std::nullopt, std::nullopt};
    // Stays 0 when the stored stop doesn't read; the cover function is still called, so the typed
    // stop is looked for even without a usable level.
    Decimal level(0);
    if (const auto d = Decimal::parse(trim_view(prior.structural_stop)); d && d->is_finite()) level = *d;
    const StopMatch match = _find_linkable_broker_stop(broker, symbol);
    const HandStopCover cover =
        _cover_beside_hand_stop(broker, config, symbol, match, final_qty, level, _latest_price(broker, symbol),
                                suspect_ids.empty(), settings, say, clock);
    // With no stop found, or no single one to link to, both ids are cleared so that the record
    // doesn't point at a stop nobody could identify.
    if (cover.outcome == "none" || cover.outcome == "ambiguous") {
      pos.stop_order_id = "";
      pos.gap_stop_order_id = "";
      pos.stop_status = "failed";
    } else {
      _record_hand_stop_cover(pos, cover, clock);
    }
    say_line(say, fmt::format("{}: {} sh remain under the stop typed in TWS: {}.", symbol, final_qty,
                              cover.message.empty() ? std::string("it is no longer listed") : cover.message));
    // Tested apart from the outcome above, so a stop that was found but doesn't protect the shares
    // also raises the alert and an early check.
    if (!cover.protects()) {
      _alert_hand_stop(config, clock, symbol, cover, "after a partial sell");
      request_early_stop_check(clock, symbol);
    }
    // The returned id is set only when this call placed an extra stop; the typed one is never
    // reported as an order of the bot's.
    std::optional<long long> gap;
    if (cover.outcome == "gap_placed") gap = order_id_of(json(cover.gap_stop_order_id));
    return {pos, gap};
  }
  // Starts true because a position without a recorded stop has nothing to cancel, and so nothing
  // that could clash with a new one.
  bool old_confirmed = true;
  bool old_ended_before = false;
  if (!old_id.empty()) {
    const StopVerdict v = _cancel_stop_confirmed(broker, json(old_id));
    // Only a terminal verdict proves that the old stop can no longer sell. Any other answer is
    // treated as if it were still working.
    old_confirmed = v.verdict == "terminal";
    old_ended_before = v.ended_before;
    // The old stop has sold shares too, so final_qty may already be out of date, and a stop sized
    // by it could sell shares no longer held. Only the partial case stops here; a full exit goes
    // on to the branch that drops the position.
    if (_stop_report_filled(v) && final_qty > 0) {
      emit_event(config, clock, "stop_check",
                 fmt::format("{}: after the bot's SELL its protective stop {} had FILLED as well -- NO resized stop "
                             "placed; the next stop check reconciles the position.",
                             symbol, old_id),
                 json{{"symbol", symbol}, {"order_id", old_id}});
      pos.stop_order_id = "";
      pos.stop_status = "filled";
      return {pos, std::nullopt};
    }
    if (old_confirmed) {
      say_line(say, fmt::format("Cancelled protective stop {} for SOLD {} ({} sh sold, {} remain).", old_id, symbol,
                                sold, final_qty));
    } else {
      say_line(say, fmt::format("{}: SOLD but stop {} cancel UNCONFIRMED (verdict={},state={}); a specific alert "
                                "follows.",
                                symbol, old_id, v.verdict, v.state));
    }
  }
  if (final_qty <= 0) {
    // The position is gone but its stop may still be working, and if it triggered it would sell
    // shares that aren't held. The queue keeps the order id after the position record is dropped.
    if (!old_confirmed) _record_pending_cancel(config, clock, symbol, json(old_id), say, "stop");
    return {std::nullopt, std::nullopt};
  }
  if (!old_confirmed) {
    emit_event(config, clock, "risk_alert",
               fmt::format("{}: partial SELL with the old stop cancel UNCONFIRMED — NOT placing a resized stop to "
                           "avoid a duplicate; the stop-check will repair {} sh.",
                           symbol, final_qty),
               json{{"symbol", symbol}});
    // The stop check is the repair; the old order's fate is known within minutes, so do
    // not leave the remainder waiting for the regular interval.
    request_early_stop_check(clock, symbol);
    // The old stop_order_id is left in the record on purpose of the next check: that order may
    // still be live and covering the remainder.
    pos.stop_status = "failed";
    return {pos, std::nullopt};
  }
  const auto stop = Decimal::parse(trim_view(prior.structural_stop));
  // The old stop is already gone at this point, so without a usable level the remainder has no
  // stop; hence the alert and the cleared id.
  if (trim_view(prior.structural_stop).empty() || !stop || !stop->is_finite() || *stop <= Decimal(0)) {
    pos.stop_order_id = "";
    pos.stop_status = "missing";
    emit_event(config, clock, "risk_alert",
               fmt::format("{}: partial SELL ({} sh remain) but no structural stop to resize to — UNPROTECTED.", symbol,
                           final_qty),
               json{{"symbol", symbol}});
    return {pos, std::nullopt};
  }
  // Gathers the orders that may still be selling: cancels queued earlier, the ids the caller is
  // unsure of, and the stop just cancelled, which a broker listing might still show.
  std::vector<long long> suspects = _queued_cancel_ids(config, symbol, clock);
  for (long long id : suspect_ids) suspects.push_back(id);
  if (auto id = order_id_of(json(old_id))) suspects.push_back(*id);
  StopPlacement placed =
      _place_stop_confirmed(broker, symbol, final_qty, *stop, stop_order_ref(settings), say, clock,
                            STOP_PLACE_TIMEOUT_S, suspects, &config);
  // The old stop is proven gone by this cancel and only an incomplete listing kept its
  // resized successor out: put it back for the shares still held, as it was before the sell.
  // One that had ended before (the sell's own preparation cancelled it) is not put back:
  // the rest of that sell may still work on the shares.
  if (placed.listing_incomplete && !old_id.empty() && !old_ended_before) {
    if (auto id = order_id_of(json(old_id)))
      placed = _put_back_cancelled_stop(broker, symbol, final_qty, *stop, stop_order_ref(settings), *id, say, clock,
                                        STOP_PLACE_TIMEOUT_S, &config);
  }
  // An empty position tells the caller to drop the record: the remaining shares were sold while
  // this function was working.
  if (starts_with(placed.detail, NO_LONG_HELD)) {
    say_line(say, fmt::format("{}: the rest sold too ({}); nothing left to protect.", symbol, placed.detail));
    return {std::nullopt, std::nullopt};
  }
  if (starts_with(placed.detail, SELL_COVERED) || starts_with(placed.detail, SELL_COVER_UNKNOWN)) {
    _alert_no_stop(config, clock, symbol, placed.detail, "after a partial sell", final_qty, *stop);
    request_early_stop_check(clock, symbol);
    say_line(say, fmt::format("{}: partial SELL -- {}.", symbol, placed.detail));
    // No new order exists and the old one is gone, so the id is cleared. Keeping it would make the
    // record point at a cancelled stop.
    pos.stop_order_id = "";
    pos.stop_status = "failed";
    return {pos, std::nullopt};
  }
  // An id is kept even when the stop isn't confirmed live, so a later check can look that order
  // up; without an id the field is emptied so the old stop isn't named.
  pos.stop_order_id = placed.order_id ? std::to_string(*placed.order_id) : "";
  if (placed.live) {
    _no_stop_cleared(config, clock, symbol);
    pos.stop_status = "submitted";
    say_line(say, fmt::format("Resized stop for partially-sold {} to {} sh; order {} (confirmed live).", symbol,
                              final_qty, pos.stop_order_id));
  } else {
    pos.stop_status = "failed";
    emit_event(config, clock, "risk_alert",
               fmt::format("{}: partial SELL but stop RESIZE not confirmed live ({}) — {} sh may be UNPROTECTED.",
                           symbol, placed.detail, final_qty),
               json{{"symbol", symbol}});
    say_line(say, fmt::format("{}: stop resize after partial SELL not confirmed ({}).", symbol, placed.detail));
  }
  return {pos, placed.order_id};
}

}  // namespace orvik::live
