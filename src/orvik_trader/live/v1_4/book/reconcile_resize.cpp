#include "orvik_trader/live/v1_4/book/reconcile_resize.h"

#include <optional>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/protection/hand_stops.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/price_checks.h"
#include "orvik_trader/live/v1_4/protection/splits.h"
#include "orvik_trader/live/v1_4/protection/stop_repair.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

void say_line(const Status& say, const std::string& line) {
  if (say) say(line);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string or_text(const std::string& s, const char* fallback) { return s.empty() ? fallback : s; }

bool positive(const Decimal& d) { return d.is_finite() && d > Decimal(0); }

// The record's prices after a split of `ratio` (new shares per old share).
void rescale_record(V13ManagedPosition& p, const Decimal& ratio, const std::string& note) {
  p.entry_price = split_rescaled_level(p.entry_price, ratio).to_string();
  const Decimal stop = split_rescaled_level(p.structural_stop, ratio);
  const Decimal initial = split_rescaled_level(p.initial_stop, ratio);
  p.structural_stop = stop.to_string();
  p.initial_stop = positive(initial) ? initial.to_string() : stop.to_string();
  p.zone_low = split_rescaled_level(p.zone_low, ratio).to_string();
  p.zone_high = split_rescaled_level(p.zone_high, ratio).to_string();
  p.zone_center = split_rescaled_level(p.zone_center, ratio).to_string();
  p.notes = p.notes.empty() ? note : p.notes + "; " + note;
}

}  // namespace

V13ManagedPosition _resize_stop_after_quantity_change(const V13Config& config, broker::IBKRBroker& broker,
                                                      const ReconcileDiff& d, V13ManagedPosition pos,
                                                      const Status& say, Clock& clock) {
  const std::string now_text = iso_eastern(clock.utc_now());
  const std::int64_t new_qty = d.broker_quantity;
  std::string old_id = trim(pos.stop_order_id);
  std::optional<long long> old_num = old_id.empty() ? std::nullopt : order_id_of(json(old_id));
  Decimal stop = decimal_text(trim(pos.structural_stop));

  // A split the book was not told about: the count moved by a split's ratio and the level is
  // from before it.
  if (const auto ratio = split_like_ratio(d.logged_quantity, new_qty); ratio && positive(stop)) {
    const std::string r = ratio->to_string();
    const std::string date = iso_date(eastern_date(clock.utc_now()));
    if (const auto row = broker_rescaled_stop(broker, d.symbol, new_qty, stop, *ratio, old_num)) {
      const std::string level = decimal_text(json(row->stop_price)).to_string();
      const std::string before = pos.structural_stop;
      rescale_record(pos, *ratio,
                     fmt::format("share count {}->{} ({}x) seen {}: stop level taken from the broker's rescaled stop "
                                 "{}",
                                 d.logged_quantity, new_qty, r, date, row->order_id));
      pos.structural_stop = level;
      pos.stop_order_id = std::to_string(row->order_id);
      pos.stop_status = "linked";
      pos.last_stop_check_at = now_text;
      if (old_num && *old_num != row->order_id) {
        const StopVerdict v = _cancel_stop_confirmed(broker, json(old_id));
        if (v.verdict != "terminal") _record_pending_cancel(config, clock, d.symbol, json(old_id), say);
      }
      emit_event(config, clock, "risk_alert",
                 fmt::format("RECONCILE {0}: the share count went {1} -> {2} ({3}x, the signature of a split the "
                             "splits calendar did not list) and the broker's own stop {4} already carries the "
                             "rescaled level: {5} sh @ {6}. The book takes that stop and its level (not its old {7}); "
                             "entry and zone are rescaled by the same ratio. Check in TWS that {0} really split.",
                             d.symbol, d.logged_quantity, new_qty, r, row->order_id, row->total_quantity, level,
                             before),
                 json{{"symbol", d.symbol}, {"alert_level", "important"}});
      say_line(say, fmt::format("RECONCILE {}: split-like {}x share count; kept the broker's rescaled stop {} @ {} ({} "
                                "sh) instead of resizing at {}.",
                                d.symbol, r, row->order_id, level, row->total_quantity, before));
      return pos;
    }
    const std::optional<broker::Quote> quote = _latest_quote(broker, d.symbol);
    const std::optional<Decimal> price = quote ? std::optional<Decimal>(quote->bid) : std::nullopt;
    const Decimal rescaled = split_rescaled_level(pos.structural_stop, *ratio);
    const bool old_sound = quote && !sell_stop_not_below_bid(stop, *quote);
    const bool rescaled_sound = quote && positive(rescaled) && !sell_stop_not_below_bid(rescaled, *quote);
    if (!price || (!old_sound && !rescaled_sound)) {
      // No price to prove the level sound, or no level below the market: the old stop is
      // left as it is, and the stop check, which has the day's prices, sets the level.
      pos.stop_status = "failed";
      emit_event(config, clock, "risk_alert",
                 fmt::format("RECONCILE {}: the share count went {} -> {} ({}x, like a split) and its stop level {} "
                             "is from before that; {} NOT resizing the stop at that level (a stop at or above the "
                             "market sells at once). The old stop {} is left in place and the stop check sets a "
                             "sound level. Check in TWS whether {} split.",
                             d.symbol, d.logged_quantity, new_qty, r, pos.structural_stop,
                             price ? fmt::format("the latest price is {} and no rescaled level lies below it;",
                                                 price->to_string())
                                   : std::string("no latest price could be read to check it;"),
                             or_text(old_id, "n/a"), d.symbol),
                 json{{"symbol", d.symbol}, {"alert_level", "important"}});
      say_line(say, fmt::format("RECONCILE {}: split-like {}x share count with a pre-jump stop level {}; left the old "
                                "stop for the stop check.",
                                d.symbol, r, pos.structural_stop));
      return pos;
    }
    if (!old_sound) {
      const std::string before = pos.structural_stop;
      rescale_record(pos, *ratio,
                     fmt::format("share count {}->{} ({}x) seen {}: stop level {} was at or above the market {}; "
                                 "rescaled",
                                 d.logged_quantity, new_qty, r, date, before, price->to_string()));
      stop = rescaled;
      emit_event(config, clock, "risk_alert",
                 fmt::format("RECONCILE {}: the share count went {} -> {} ({}x, like a split the splits calendar did "
                             "not list) and the stop level {} sits at or above the latest price {}: it would sell at "
                             "once, so it is a stale level, not a stop. The stop goes in at the rescaled level {} "
                             "instead; entry and zone are rescaled too. Check in TWS that {} really split.",
                             d.symbol, d.logged_quantity, new_qty, r, before, price->to_string(), stop.to_string(),
                             d.symbol),
                 json{{"symbol", d.symbol}, {"alert_level", "important"}});
    }
  }

  // A stop typed in TWS (recorded as id 0) cannot be cancelled or resized through the API: it
  // keeps covering what it covers, and only the shares it leaves uncovered get the bot's stop.
  if (old_num && *old_num <= 0) {
    const StopMatch match = _find_linkable_broker_stop(broker, d.symbol);
    const HandStopCover c = _cover_beside_hand_stop(broker, config, d.symbol, match, new_qty, stop,
                                                    _latest_price(broker, d.symbol), true, nullptr, say, clock);
    if (c.outcome != "none" && c.outcome != "ambiguous") {
      _record_hand_stop_cover(pos, c, clock);
      say_line(say, fmt::format("RECONCILE {}: {}.", d.symbol, c.message));
      if (!c.protects())
        emit_event(config, clock, "risk_alert",
                   fmt::format("RECONCILE {}: {}.{}", d.symbol, c.message,
                               c.fix.empty() ? std::string() : " ACTION: " + c.fix + "."),
                   json{{"symbol", d.symbol}, {"alert_level", "detail"}});
      return pos;
    }
    if (c.outcome == "ambiguous") {
      pos.stop_status = "failed";
      say_line(say, fmt::format("RECONCILE {}: {}; the stop check alerts.", d.symbol, c.message));
      return pos;
    }
    // The stop typed in TWS is gone: the bot's own stop beside it, if any, is the one resized.
    old_id = trim(pos.gap_stop_order_id);
    old_num = old_id.empty() ? std::nullopt : order_id_of(json(old_id));
    pos.gap_stop_order_id.clear();
  }

  bool old_confirmed = true;
  bool old_ended_before = false;
  if (!old_id.empty()) {
    // A new stop that another working SELL would refuse is not started: the old stop stays.
    const std::vector<broker::OpenOrderListRow> besides = _cover_besides(broker, d.symbol, old_num);
    if (!besides.empty()) {
      pos.stop_status = "failed";
      emit_event(config, clock, "risk_alert",
                 fmt::format("RECONCILE {}: NOT resizing stop {} for {} sh: {} also works on {}, so a new stop would "
                             "be refused after the cancel. The old stop stays; the stop check repairs the size once "
                             "that order is gone.",
                             d.symbol, old_id, new_qty, _describe_cover(besides), d.symbol),
                 json{{"symbol", d.symbol}});
      say_line(say, fmt::format("RECONCILE {}: kept stop {} ({} also works on the symbol).", d.symbol, old_id,
                                _describe_cover(besides)));
      return pos;
    }
    const StopVerdict v = _cancel_stop_confirmed(broker, json(old_id));
    old_ended_before = v.ended_before;
    if (_stop_report_filled(v)) {
      pos.stop_order_id = "";
      pos.stop_status = "filled";
      pos.last_stop_check_at = now_text;
      emit_event(config, clock, "stop_check",
                 fmt::format("RECONCILE {}: its stop FILLED during the resize -- NO new stop placed; the next check "
                             "reconciles from a fresh read.",
                             d.symbol),
                 json{{"symbol", d.symbol}});
      return pos;
    }
    old_confirmed = v.verdict == "terminal";
    if (old_confirmed) {
      say_line(say, fmt::format("RECONCILE {}: cancelled old stop {} to resize for {} sh.", d.symbol, old_id, new_qty));
    } else {
      emit_event(config, clock, "risk_alert",
                 fmt::format("RECONCILE {}: old stop {} cancel UNCONFIRMED (verdict={},state={}).", d.symbol, old_id,
                             v.verdict, v.state),
                 json{{"symbol", d.symbol}, {"alert_level", "skip"}});
      say_line(say, fmt::format("RECONCILE {}: old stop {} cancel unconfirmed ({}).", d.symbol, old_id, v.state));
    }
  }
  if (!old_confirmed) {
    pos.stop_status = "failed";
    emit_event(config, clock, "risk_alert",
               fmt::format("RECONCILE {}: NOT placing a resized stop (old cancel unconfirmed) \xe2\x80\x94 the "
                           "stop-check will repair {} sh.",
                           d.symbol, new_qty),
               json{{"symbol", d.symbol}, {"alert_level", "detail"}});
  } else if (positive(stop) && new_qty > 0) {
    std::vector<long long> suspects;
    if (old_num) suspects.push_back(*old_num);
    StopPlacement placed =
        _place_stop_confirmed(broker, d.symbol, new_qty, stop, "", say, clock, STOP_PLACE_TIMEOUT_S, suspects, &config);
    // Only a stop this cancel took off the shares goes back on an incomplete listing.
    if (placed.listing_incomplete && old_num && !old_ended_before)
      placed = _put_back_cancelled_stop(broker, d.symbol, new_qty, stop, "", *old_num, say, clock,
                                        STOP_PLACE_TIMEOUT_S, &config);
    if (starts_with(placed.detail, NO_LONG_HELD)) {
      pos.stop_order_id = "";
      pos.stop_status = "missing";
      pos.last_stop_check_at = now_text;
      say_line(say, fmt::format("RECONCILE {}: {}; the next reconcile drops it.", d.symbol, placed.detail));
    } else if (placed.live && placed.order_id) {
      pos.stop_order_id = std::to_string(*placed.order_id);
      pos.stop_status = "submitted";
      pos.last_stop_check_at = now_text;
      say_line(say, fmt::format("RECONCILE {}: replacement stop for {} sh placed at {}; order {} (confirmed live).",
                                d.symbol, new_qty, stop.to_string(), pos.stop_order_id));
    } else {
      pos.stop_status = "failed";
      emit_event(config, clock, "risk_alert",
                 fmt::format("RECONCILE {}: stop resize not confirmed live ({}) \xe2\x80\x94 {} sh may be UNPROTECTED.",
                             d.symbol, placed.detail, new_qty),
                 json{{"symbol", d.symbol}});
      say_line(say, fmt::format("RECONCILE {}: replacement stop not confirmed ({}).", d.symbol, placed.detail));
    }
  } else {
    pos.stop_order_id = "";
    pos.stop_status = "missing";
    emit_event(config, clock, "risk_alert",
               fmt::format("RECONCILE {}: quantity changed to {} sh but no structural stop to resize to \xe2\x80\x94 "
                           "position UNPROTECTED.",
                           d.symbol, new_qty),
               json{{"symbol", d.symbol}});
    say_line(say, fmt::format("RECONCILE {}: no structural stop available to resize \xe2\x80\x94 position UNPROTECTED "
                              "(alert emitted).",
                              d.symbol));
  }
  return pos;
}

}  // namespace orvik::live
