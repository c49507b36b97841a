/*
 * Works out how far a single stop typed in TWS protects a long position, and fills the shares it
 * leaves uncovered with a stop of the bot's own. The cover routine splits the live stops into
 * hand-typed and other ones, tests count, price level and size in that order, and returns the
 * finding as a HandStopCover. When `transmit` is set it also cancels or places the bot's stop, but
 * it never sends an order against the hand stop. The alert and record functions act on that same
 * cover, so its outcome text decides both what the investor is told and what the position record
 * stores.
 */
#include "orvik_trader/live/v1_4/protection/hand_stops.h"

#include <vector>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

constexpr double LATEST_PRICE_WAIT_S = 3.0;

// The finite test matters because an unreadable stop price is turned into NaN below; such a price
// must count as not positive.
bool positive(const Decimal& d) { return d.is_finite() && d > Decimal(0); }

std::string describe_hand(const HandStopCover& c) {
  return fmt::format("the stop typed in TWS (SELL {} @ {}, {} sh)", c.hand.order_type, c.hand_price.to_string(),
                     c.hand_qty);
}

// The bot's own stop beside the hand stop is no longer wanted (the hand stop covers every
// share, or more): it is cancelled, and queued for re-cancel when that is not confirmed.
// True when it is proven gone.
bool cancel_gap(broker::IBKRBroker& broker, const V13Config& config, const std::string& symbol, long long id,
                const Status& say, Clock& clock) {
  const StopVerdict v = _cancel_stop_confirmed(broker, json(id));
  if (v.verdict == "terminal") {
    orvik::say(say, fmt::format("{}: cancelled the bot's stop {} beside the stop typed in TWS ({}).", symbol, id,
                                v.state));
    return true;
  }
  // The old stop may still work at the broker, so it is queued, and the false result makes the
  // caller keep its id in the cover rather than drop it.
  _record_pending_cancel(config, clock, symbol, json(id), say, CANCEL_KIND_STOP);
  orvik::say(say, fmt::format("{}: the cancel of the bot's stop {} beside the stop typed in TWS is unconfirmed ({}); "
                              "queued for re-cancel.",
                              symbol, id, v.state));
  return false;
}

}  // namespace

HandStopCover _cover_beside_hand_stop(broker::IBKRBroker& broker, const V13Config& config, const std::string& symbol,
                                      const StopMatch& match, std::int64_t held,
                                      const Decimal& level, const std::optional<Decimal>& market, bool transmit,
                                      const Settings* settings, const Status& say, Clock& clock) {
  HandStopCover c;
  c.held = held;
  try {
    std::vector<broker::OpenOrderListRow> hand, others;
    for (const auto& r : match.rows) (_is_hand_stop(r) ? hand : others).push_back(r);
    if (hand.empty()) return c;
    // The share arithmetic below holds for one hand stop and at most one other stop. With more,
    // nothing is placed or cancelled, and the position record is later left as it was.
    if (hand.size() > 1 || others.size() > 1) {
      c.outcome = "ambiguous";
      c.message = fmt::format("{} stops typed in TWS and {} other live SELL stop(s) work on {}: {} -- link manually",
                              hand.size(), others.size(), symbol, _describe_cover(match.rows));
      c.fix = fmt::format("keep a single stop typed in TWS for {} and cancel the others", symbol);
      return c;
    }
    c.hand = hand.front();
    // The NaN fallback fails `positive`, so with a known market an unreadable price ends as
    // "above_market" instead of being counted as cover.
    c.hand_price = decimal_text(json(c.hand.stop_price), Decimal::from_string("NaN"));
    c.hand_qty = _int_or_zero(json(c.hand.total_quantity));
    std::optional<broker::OpenOrderListRow> gap;
    if (!others.empty()) gap = others.front();
    std::int64_t gap_qty = gap ? _int_or_zero(json(gap->total_quantity)) : 0;
    c.gap_stop_order_id = gap ? std::to_string(gap->order_id) : "";
    c.gap_qty = gap_qty;

    // This comes before the size tests because a stop at the wrong level protects no share,
    // however large it is: a hand stop at 101 with the market at 100 ends here even if it covers
    // the whole position.
    if (market && positive(*market) && (!positive(c.hand_price) || c.hand_price >= *market)) {
      c.outcome = "above_market";
      c.message = fmt::format("{} is at or above the market {}: it is no protection (it sells at once, or never works)",
                              describe_hand(c), market->to_string());
      // The book's level is suggested only when it would itself pass the test the hand stop has
      // just failed.
      const bool sound_level = positive(level) && level < *market;
      c.fix = fmt::format("in TWS, lower that stop's price to below {}{}", market->to_string(),
                          sound_level ? fmt::format(" (the bot's level is {})", level.to_string()) : std::string());
      if (c.hand_qty != held) c.fix += fmt::format(" and set its size to {} sh", held);
      return c;
    }
    // Here the bot's stop is surplus, and leaving it could sell shares that are not held: with 100
    // held, a hand stop of 100 and a bot stop of 40 could together sell 140.
    if (c.hand_qty >= held) {
      if (gap && transmit && cancel_gap(broker, config, symbol, gap->order_id, say, clock)) {
        c.gap_stop_order_id = "";
        c.gap_qty = 0;
      }
      if (c.hand_qty > held) {
        c.outcome = "oversized";
        c.message = fmt::format("{} is OVERSIZED: covers {} sh vs position {} sh, so it can sell {} sh that are not "
                                "held",
                                describe_hand(c), c.hand_qty, held, c.hand_qty - held);
        c.fix = fmt::format("in TWS, reduce that stop from {} to {} sh", c.hand_qty, held);
        return c;
      }
      // An id still in the cover means the bot's stop was not proven gone, so the outcome is not
      // "full" and `protects()` stays false although the hand stop covers every share.
      c.outcome = c.gap_stop_order_id.empty() ? "full" : "gap_missing";
      c.message = c.gap_stop_order_id.empty()
                      ? fmt::format("{} covers all {} sh held", describe_hand(c), held)
                      : fmt::format("{} covers all {} sh held, but the bot's stop {} beside it could not be confirmed "
                                    "cancelled",
                                    describe_hand(c), held, c.gap_stop_order_id);
      if (!c.gap_stop_order_id.empty()) c.fix = fmt::format("cancel order {} in TWS", c.gap_stop_order_id);
      return c;
    }

    // Always above zero here, since the larger and equal sizes have returned. With 100 held and 60
    // under the hand stop, 40 are needed; only a bot stop of exactly 40 is accepted, while one of
    // 30 or 50 is replaced.
    const std::int64_t need = held - c.hand_qty;
    if (gap && gap_qty == need) {
      c.outcome = "gap_covered";
      c.message = fmt::format("{} covers {} sh and the bot's stop {} ({} sh @ {}) the other {}", describe_hand(c),
                              c.hand_qty, gap->order_id, gap_qty, gap->stop_price, need);
      return c;
    }
    // Set ahead of the remaining steps so that each early return reports the shares as uncovered;
    // only a placement confirmed live overwrites it.
    c.outcome = "gap_missing";
    c.fix = fmt::format("raise the stop typed in TWS from {} to {} sh, or let the bot's own stop cover the other {} sh",
                        c.hand_qty, held, need);
    if (!transmit) {
      c.message = fmt::format("{} covers only {} of {} sh; what-if: a stop of the bot's own for the other {} sh at {} "
                              "would be placed",
                              describe_hand(c), c.hand_qty, held, need, level.to_string());
      return c;
    }
    // Must stay ahead of the cancel below: otherwise a bot stop of the wrong size would be removed
    // when no replacement can be placed. Without a market price only the level's sign is tested.
    if (!positive(level) || (market && level >= *market)) {
      c.message = fmt::format("{} covers only {} of {} sh and the book has no sound stop level below the market for "
                              "the other {} sh: they have NO stop",
                              describe_hand(c), c.hand_qty, held, need);
      return c;
    }
    std::vector<long long> suspects;
    if (gap) {
      // The bot's own stop of the wrong size is resized by cancel-then-place; the hand stop
      // keeps its shares covered meanwhile.
      if (!cancel_gap(broker, config, symbol, gap->order_id, say, clock)) {
        // Nothing is placed while the old stop may still work: 60 by hand, an old 30 and a new 40
        // could sell 130 of 100 held. The old id stays in the cover for the record.
        c.message = fmt::format("{} covers {} of {} sh; the bot's stop {} beside it covers {} sh, not {}, and its "
                                "cancel is unconfirmed",
                                describe_hand(c), c.hand_qty, held, gap->order_id, gap_qty, need);
        return c;
      }
      suspects.push_back(gap->order_id);
      // Cleared before the placement, so that a failed one does not leave the cancelled order's id
      // in the cover.
      c.gap_stop_order_id = "";
      c.gap_qty = 0;
    }
    const StopPlacement placed = _place_stop_beside_hand_stops(broker, symbol, need, level,
                                                               settings ? stop_order_ref(settings) : std::string(),
                                                               say, clock, suspects, &config);
    // The id is kept even when the order is not confirmed live, so that the record still names an
    // order that may exist at the broker.
    if (placed.order_id) c.gap_stop_order_id = std::to_string(*placed.order_id);
    if (placed.live && placed.order_id) {
      c.outcome = "gap_placed";
      c.gap_qty = need;
      c.fix.clear();
      c.message = fmt::format("{} covers {} of {} sh; placed the bot's own stop {} for the other {} sh at {} "
                              "(confirmed live)",
                              describe_hand(c), c.hand_qty, held, *placed.order_id, need, level.to_string());
      return c;
    }
    c.message = fmt::format("{} covers only {} of {} sh and the bot's stop for the other {} sh was NOT confirmed ({})",
                            describe_hand(c), c.hand_qty, held, need, placed.detail);
    return c;
  } catch (const std::exception& e) {
    // Any outcome already reached is lowered to "gap_missing", so a cover interrupted by a failure
    // can't claim to protect.
    c.outcome = c.outcome == "none" ? "none" : "gap_missing";
    c.message = "the cover beside the stop typed in TWS failed (" + describe(e) + ")";
    return c;
  }
}

void _alert_hand_stop(const V13Config& config, Clock& clock, const std::string& symbol, const HandStopCover& cover,
                      std::string_view context) {
  if (cover.protects() || cover.outcome == "none") return;
  // The "sale_held" text omits the "NOT fully protected" wording because those shares remain under
  // the hand stop. The "stop 0" in the oversized text is the id the position record uses for a
  // hand stop. The last form serves the remaining outcomes, "ambiguous" and "above_market"
  // included.
  std::string text =
      cover.outcome == "sale_held"
          ? fmt::format("{}: {} ({}).", symbol, cover.message, context)
      : cover.outcome == "oversized"
          ? fmt::format("STOP SIZE MISMATCH (OVERSIZED): {} stop 0 covers {} sh but the position is {} sh — it was "
                        "placed by hand in TWS, so the bot cannot resize it ({}).",
                        symbol, cover.hand_qty, cover.held, context)
          : fmt::format("{}: {} — NOT fully protected ({}).", symbol, cover.message, context);
  if (!cover.fix.empty()) text += " ACTION: " + cover.fix + ".";
  emit_event(config, clock, "risk_alert", text, json{{"symbol", symbol}, {"alert_level", "important"}});
}

void _alert_hand_stop_keeps_shares(const V13Config& config, Clock& clock, const std::string& symbol,
                                   const std::vector<broker::OpenOrderListRow>& hand, std::int64_t kept,
                                   std::string_view context) {
  if (hand.empty() || kept <= 0) return;
  HandStopCover c;
  // The cover routine never yields this outcome; it is set here so that `_alert_hand_stop` lets
  // the cover through and picks the matching text.
  c.outcome = "sale_held";
  c.hand = hand.front();
  c.hand_price = decimal_text(json(c.hand.stop_price), Decimal::from_string("NaN"));
  // The sum over all rows is shown only when there is a single stop, where it equals that stop's
  // own size.
  for (const auto& r : hand) c.hand_qty += _int_or_zero(json(r.total_quantity));
  c.held = kept;
  const std::string which = hand.size() == 1 ? describe_hand(c) : fmt::format("{} stops typed in TWS", hand.size());
  c.message = fmt::format("{} keeps {} sh that the bot is selling: the API cannot cancel a stop typed in TWS, so "
                          "those {} sh are NOT sold and stay under it",
                          which, kept, kept);
  c.fix = fmt::format("in TWS, cancel {}; the bot then sells those {} sh at its next pass",
                      hand.size() == 1 ? "that stop" : "those stops", kept);
  _alert_hand_stop(config, clock, symbol, c, context);
}

// A last price that is absent, zero or negative falls through to the bid and then the ask. A
// failed request gives the same empty result as no quote, and the cover routine then skips its
// comparisons with the market.
std::optional<Decimal> _latest_price(broker::IBKRBroker& broker, const std::string& symbol) {
  try {
    const auto q = broker.get_quote(symbol, LATEST_PRICE_WAIT_S, true);
    if (!q) return std::nullopt;
    if (q->last && positive(*q->last)) return *q->last;
    if (positive(q->bid)) return q->bid;
    if (positive(q->ask)) return q->ask;
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<broker::Quote> _latest_quote(broker::IBKRBroker& broker, const std::string& symbol) {
  try {
    if (auto q = broker.get_quote(symbol, LATEST_PRICE_WAIT_S, true); q && positive(q->bid)) return q;
  } catch (...) {
  }
  return std::nullopt;
}

void _record_hand_stop_cover(V13ManagedPosition& p, const HandStopCover& cover, Clock& clock) {
  // With no single hand stop identified there is nothing to link, so the record's earlier ids and
  // status are kept.
  if (cover.outcome == "none" || cover.outcome == "ambiguous") return;
  // Whole strings, not C strings assigned in place: the latter set off GCC 12's false
  // -Wrestrict at -O3.
  p.stop_order_id = std::string("0");
  // An oversized stop is stored as "failed" too, because `protects()` accepts only covers that
  // match the position.
  p.stop_status = std::string(cover.protects() ? "linked" : "failed");
  p.gap_stop_order_id = cover.gap_stop_order_id;
  p.last_stop_check_at = iso_eastern(clock.utc_now());
  // The price is tested again because `level_sound()` looks only at the outcome, which can pass
  // without a market price to compare with. A hand stop at 95 under a market of 100 becomes the
  // structural stop; one at 101 leaves the former value in place.
  if (cover.level_sound() && cover.hand_price.is_finite() && cover.hand_price > Decimal(0))
    p.structural_stop = cover.hand_price.to_string();
}

}  // namespace orvik::live
