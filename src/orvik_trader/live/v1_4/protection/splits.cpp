/*
 * Brings managed positions into line with share splits: the broker's share count is the evidence,
 * the splits calendar supplies the ratio, and the record's prices follow. A pass loads the book,
 * gets the splits for a lookback window, and for each held name compares the broker quantity with
 * the record times the ratio. Only on a match, and only when orders may be sent, is the resting
 * stop kept or replaced and the record then saved with a marker in its notes. That marker is what
 * stops later passes from applying the same split again. The other functions let callers judge a
 * share-count jump without a calendar.
 */
#include "orvik_trader/live/v1_4/protection/splits.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/stop_repair.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/materials/week_layout.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

// Reused only while both window dates match and the monotonic clock is before `expires`, so a new
// Eastern day or another lookback forces a fresh fetch.
struct SplitsCache {
  date::year_month_day start, end;
  SplitMap map;
  double expires = 0.0;
};
std::optional<SplitsCache> g_cache;
// The Eastern day of the last screening summary; it holds the no-hit note to once a day.
std::optional<date::year_month_day> g_announced;

std::string file_name() { return std::string(materials::SPLITS_WINDOW_FILE); }

// Only the first ten characters count, so "2024-06-10T00:00:00" reads as 2024-06-10. Anything but
// a string gives none.
std::optional<date::year_month_day> date_of(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string text = v.get<std::string>().substr(0, 10);
  return parse_iso_date(text);
}

// The finite test comes first, so NaN and infinity are rejected before the comparison.
bool positive(const Decimal& d) { return d.is_finite() && d > Decimal(0); }

// Drops the fraction; a value that is not finite or does not fit 64 bits becomes 0, which the
// callers below do not treat as a holding.
std::int64_t whole(const Decimal& d) {
  return d.is_finite() ? d.to_integral(Rounding::Down).to_int64().value_or(0) : 0;
}

// The old price over the ratio in cents (ties up); 0 when the old one is not above 0.
Decimal rescaled(const std::string& old, const Decimal& ratio) {
  // `ratio` is new shares per old share and must be above 0: a level of 100 with ratio 4 becomes
  // 25.
  const Decimal v = decimal_text(old);
  return positive(v) ? money(v / ratio) : Decimal(0);
}

// This text is searched for in the notes, so its wording, date format and ratio format must stay
// stable, or splits already recorded are no longer recognised.
std::string marker_of(const SplitRatio& s) {
  return fmt::format("split {} {}x applied", iso_date(s.date), s.ratio.to_string());
}

// Fallback source. It throws when the file is absent, malformed or too narrow for the window, so
// the caller can tell "could not screen" from "no splits". An empty map comes back only from a
// file whose dates cover the window.
SplitMap bundled_splits(const V13Config& config, Clock& clock, date::year_month_day start, date::year_month_day end,
                        const std::string& fmp_failure) {
  const fs::path path = config.paths.week_dir / file_name();
  const auto text = read_state_text_if_present(path, clock);
  if (!text) {
    throw Error(fmt::format("FMP splits-calendar unavailable ({}) and no bundled {} in {}", fmp_failure, file_name(),
                            config.paths.week_dir.filename().string()),
                "RuntimeError");
  }
  json doc;
  try {
    doc = json::parse(*text);
  } catch (const std::exception& e) {
    throw Error(fmt::format("bundled {} is malformed: {}", file_name(), e.what()), "RuntimeError");
  }
  // Valid JSON can still be an array or a number; the key lookups below need an object.
  if (!doc.is_object()) throw Error(fmt::format("bundled {} is malformed: not a JSON object", file_name()), "RuntimeError");
  const auto from = doc.contains("from") ? date_of(doc["from"]) : std::nullopt;
  const auto to = doc.contains("to") ? date_of(doc["to"]) : std::nullopt;
  if (!from || !to)
    throw Error(fmt::format("bundled {} is malformed: 'from'/'to' are not YYYY-MM-DD dates", file_name()),
                "RuntimeError");
  // The file must span the whole requested window. A file for the 1st to the 7th is refused for a
  // window ending on the 8th, because a split on the uncovered day would look like no split.
  if (date::sys_days(start) < date::sys_days(*from) || date::sys_days(end) > date::sys_days(*to)) {
    throw Error(fmt::format("bundled {} covers {}..{}, not {}..{}", file_name(), iso_date(*from), iso_date(*to),
                            iso_date(start), iso_date(end)),
                "RuntimeError");
  }
  SplitMap out;
  if (!doc.contains("splits") || !doc["splits"].is_object()) return out;
  for (const auto& [symbol, entry] : doc["splits"].items()) {
    // An unusable entry is skipped on its own; the rest of the file still counts.
    if (!entry.is_object() || !entry.contains("date") || !entry.contains("ratio")) continue;
    const auto d = date_of(entry["date"]);
    if (!d || !entry["ratio"].is_number()) continue;
    // The NaN default makes an unreadable ratio fail the test on the next line.
    const Decimal ratio = decimal_text(entry["ratio"], Decimal::from_string("NaN"));
    if (!positive(ratio)) continue;
    // The file may span more than the window, so entries outside it are dropped; both end days are
    // included.
    if (date::sys_days(*d) < date::sys_days(start) || date::sys_days(*d) > date::sys_days(end)) continue;
    // Keys are trimmed and upper-cased to match the book's symbols; if two entries reduce to the
    // same symbol, the later one wins.
    out[ascii_upper(trim_view(symbol))] = SplitRatio{*d, ratio};
  }
  return out;
}

}  // namespace

// Clears both memories, so the next pass fetches again and prints its summary.
void reset_split_memory_for_tests() {
  g_cache.reset();
  g_announced.reset();
}

// Two percent of the expected count, but at least one share: 400 expected allows 8 either way, 10
// expected allows 1.
static std::int64_t split_tolerance(std::int64_t expected) {
  return std::max<std::int64_t>(
      1, whole((Decimal(static_cast<long long>(expected)) * decimal_from("0.02")).to_integral(Rounding::HalfEven)));
}

// Guesses a split from two share counts alone and returns new shares per old share. Ratios are
// tried in a fixed order (2, 1/2, 3, 1/3 up to 10, 1/10, then 1.5 and 2/3) and the first fit wins.
// From 100 to 400 gives 4; from 10 to 6 gives 1/2, as 5 expected with 1 allowed fits before 2/3 is
// tried.
std::optional<Decimal> split_like_ratio(std::int64_t old_qty, std::int64_t new_qty) {
  if (old_qty <= 0 || new_qty <= 0 || old_qty == new_qty) return std::nullopt;
  std::vector<Decimal> ratios;
  for (long long n = 2; n <= 10; ++n) {
    ratios.push_back(Decimal(n));
    ratios.push_back(Decimal(1) / Decimal(n));
  }
  ratios.push_back(decimal_from("1.5"));
  ratios.push_back(Decimal(2) / Decimal(3));
  for (const Decimal& r : ratios) {
    const std::int64_t expected =
        whole((Decimal(static_cast<long long>(old_qty)) * r).to_integral(Rounding::HalfEven));
    // On small positions a ratio can round to nothing (4 x 1/10) or back to the old count (1 x
    // 2/3); neither says anything about a split.
    if (expected <= 0 || expected == old_qty) continue;
    if (std::llabs(new_qty - expected) <= split_tolerance(expected)) return r;
  }
  return std::nullopt;
}

Decimal split_rescaled_level(const std::string& old, const Decimal& ratio) { return rescaled(old, ratio); }

// Looks for a resting stop that already has post-split terms: size within the split tolerance of
// `held` and price within a cent of the old level over the ratio. With 400 held, an old level of
// 100 and ratio 4, a stop for 392 to 408 shares at 24.99 to 25.01 matches. The recorded id is
// preferred; otherwise the first match is returned.
std::optional<broker::OpenOrderListRow> broker_rescaled_stop(broker::IBKRBroker& broker, const std::string& symbol,
                                                             std::int64_t held, const Decimal& old_level,
                                                             const Decimal& ratio,
                                                             std::optional<long long> preferred_id) {
  if (!positive(old_level) || !positive(ratio) || held <= 0) return std::nullopt;
  const Decimal level = money(old_level / ratio);
  StopMatch match;
  try {
    match = _match_protective_stops(broker.list_open_orders(), symbol);
  } catch (...) {
    // A failed listing counts as no match, so the split adjustment goes on to cancel and replace
    // the stop instead of keeping one it could not see.
    return std::nullopt;
  }
  std::optional<broker::OpenOrderListRow> found;
  for (const auto& r : match.rows) {
    // The id found here becomes the record's stop id, so a row without a usable one cannot be
    // kept.
    if (r.order_id <= 0) continue;
    const std::int64_t qty = _int_or_zero(json(r.total_quantity));
    const Decimal price = decimal_text(json(r.stop_price), Decimal::from_string("NaN"));
    if (!price.is_finite() || std::llabs(qty - held) > split_tolerance(held)) continue;
    // One cent absorbs a different rounding of the same level: 10.01 over 2 is 5.005, which
    // becomes 5.01 here, and a stop at 5.00 still matches.
    if ((price - level).abs() > decimal_from("0.01")) continue;
    // The recorded stop ends the search at once; another match is only remembered, because the
    // recorded one may come later in the list.
    if (preferred_id && r.order_id == *preferred_id) return r;
    if (!found) found = r;
  }
  return found;
}

// The bundled file is read only when the fetch throws; an empty answer from the fetch is taken as
// "no splits". If both sources fail, the fallback's exception reaches the caller.
SplitMap splits_for_window(const V13Config& config, Clock& clock, date::year_month_day start,
                           date::year_month_day end) {
  std::string fmp_failure;
  try {
    return fetch_fmp_splits_window(clock, start, end);
  } catch (const std::exception& e) {
    fmp_failure = e.what();
  }
  return bundled_splits(config, clock, start, end, fmp_failure);
}

// Handles one symbol at a time, stop first and record second. Each doubtful case leaves through
// `continue` before the save, so no marker is written and the next pass tries again. Returns the
// symbols whose records were rescaled in this pass.
std::vector<std::string> apply_split_adjustments(const V13Config& config, broker::IBKRBroker& broker,
                                                 const Status& say, bool transmit, Clock& clock, int lookback_days) {
  std::vector<std::string> rescaled_symbols;
  ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  if (book.empty()) {
    orvik::say(say, "split check: no managed positions in state \xe2\x80\x94 nothing to screen. (On a rollover Monday "
                    "this is normal until the state migration / pre-market stop check restores the carried book.)");
    return rescaled_symbols;
  }
  const date::year_month_day today = eastern_date(clock.utc_now());
  const date::year_month_day start{date::sys_days(today) - date::days(lookback_days)};
  SplitMap splits;
  if (g_cache && g_cache->start == start && g_cache->end == today && clock.monotonic() < g_cache->expires) {
    splits = g_cache->map;
  } else {
    try {
      splits = splits_for_window(config, clock, start, today);
    } catch (const std::exception& e) {
      orvik::say(say, fmt::format("split check: FMP splits-calendar UNAVAILABLE ({}) \xe2\x80\x94 could NOT screen for "
                                  "splits; a share count that jumps by a split-like ratio is left to the reconcile, "
                                  "which takes the broker's own rescaled stop level and checks any other level "
                                  "against the latest price before it places a stop.",
                                  e.what()));
      // The cache is not filled on failure, so the next pass asks again instead of waiting for an
      // expiry.
      return rescaled_symbols;
    }
    g_cache = SplitsCache{start, today, splits, clock.monotonic() + SPLITS_CACHE_SECONDS};
  }
  std::vector<std::string> hits;
  for (const auto& [symbol, pos] : book)
    if (splits.count(symbol)) hits.push_back(symbol);
  // Hits are reported on every pass, even for splits already applied; without hits the note
  // appears once per Eastern day.
  if (!hits.empty() || g_announced != today) {
    g_announced = today;
    orvik::say(say, fmt::format("split check: {} managed position(s) screened against the splits calendar ({}..{}); {}",
                                book.size(), iso_date(start), iso_date(today),
                                hits.empty() ? std::string("no splits touch held names (screen keeps running silently; "
                                                           "next note tomorrow).")
                                             : fmt::format("splits found for: {}.", fmt::join(hits, ", "))));
  }

  for (const std::string& symbol : hits) {
    const SplitRatio& split = splits.at(symbol);
    // A copy, because the book entry is overwritten below while the closing message still needs
    // the old quantity and stop.
    const V13ManagedPosition pos = book.at(symbol);
    const std::string marker = marker_of(split);
    // The calendar keeps returning a split for as long as its date is in the window; the marker
    // makes the later passes skip it.
    if (pos.notes.find(marker) != std::string::npos) continue;
    std::int64_t broker_qty = 0;
    try {
      broker_qty = whole(broker::ibkr_position_quantity(broker, symbol));
    } catch (const std::exception& e) {
      orvik::say(say, fmt::format("SPLIT {}: broker quantity unreadable ({}); deferring the adjustment to the next pass.",
                                  symbol, describe(e)));
      continue;
    }
    // An equal count means there is no share change to follow, for example when the broker has not
    // booked the split yet. No marker is written, so later passes look again.
    if (broker_qty <= 0 || broker_qty == pos.quantity) continue;
    // 100 managed shares at 4x give 400 expected with a tolerance of 8, so 392 to 408 pass. The
    // record then takes the broker's count, not this product, which leaves room for fractions
    // settled in cash.
    const std::int64_t expected =
        whole((Decimal(static_cast<long long>(pos.quantity)) * split.ratio).to_integral(Rounding::HalfEven));
    const std::int64_t tolerance = std::max<std::int64_t>(
        1, whole((Decimal(static_cast<long long>(expected)) * decimal_from("0.02")).to_integral(Rounding::HalfEven)));
    const std::string ratio = split.ratio.to_string();
    // A mismatch may come from a trade or a wrong calendar entry, so neither the stop nor the
    // record is touched. The event is emitted again on each pass while the mismatch lasts.
    if (expected <= 0 || std::llabs(broker_qty - expected) > tolerance) {
      emit_event(config, clock, "risk_alert",
                 fmt::format("SPLIT {}: calendar says {}x on {} but broker qty {} does not match managed {} x ratio "
                             "(expected ~{}) \xe2\x80\x94 NOT auto-adjusting; verify manually. Auto-exits stay frozen by "
                             "the implausibility guard meanwhile.",
                             symbol, ratio, iso_date(split.date), broker_qty, pos.quantity, expected),
                 json{{"symbol", symbol}, {"alert_level", "important"}});
      continue;
    }
    if (!transmit) {
      // The old stop still rests at the old price and size: a record marked applied now would
      // keep every later pass from replacing it.
      orvik::say(say, fmt::format("SPLIT {}: {}x on {} matches the broker ({} -> {} sh) but this pass sends no orders; "
                                  "the record and its stop stay unchanged until a transmitting pass replaces the stop.",
                                  symbol, ratio, iso_date(split.date), pos.quantity, broker_qty));
      continue;
    }
    const Decimal entry = rescaled(pos.entry_price, split.ratio);
    const Decimal new_stop = rescaled(pos.structural_stop, split.ratio);
    // A record without a usable initial stop takes the rescaled structural stop instead.
    const Decimal initial = positive(decimal_text(pos.initial_stop)) ? rescaled(pos.initial_stop, split.ratio) : new_stop;
    const std::string old_id = trim(pos.stop_order_id);
    // A broker that rescaled the working stop itself has done the replacement already:
    // cancelling that stop only opens a gap in the protection.
    std::optional<broker::OpenOrderListRow> kept_stop;
    // Without a positive level there is nothing to compare, so `kept_stop` stays empty and the old
    // stop is cancelled below.
    if (positive(new_stop))
      kept_stop = broker_rescaled_stop(broker, symbol, broker_qty, decimal_text(pos.structural_stop), split.ratio,
                                       order_id_of(json(old_id)));
    bool old_ended_before = false;
    // The old stop must be confirmed gone before a new one is placed, since two working SELL
    // orders could sell more than is held. `old_ended_before` is kept for the put-back decision
    // further down.
    if (!old_id.empty() && !kept_stop) {
      const StopVerdict v = _cancel_stop_confirmed(broker, json(old_id));
      old_ended_before = v.ended_before;
      // After a fill the `broker_qty` read above is out of date, so it must be used neither to
      // size a stop nor to update the record.
      if (_stop_report_filled(v)) {
        orvik::say(say, fmt::format("SPLIT {}: the old stop {} FILLED -- the position changed; deferring the rescale to "
                                    "the next pass (it reads the broker afresh).",
                                    symbol, old_id));
        continue;
      }
      if (v.verdict != "terminal") {
        _record_pending_cancel(config, clock, symbol, json(old_id), say);
        orvik::say(say, fmt::format("SPLIT {}: old stop {} cancel NOT confirmed \xe2\x80\x94 deferring the rescale to the "
                                    "next pass (orphan re-cancel queued; old stop still resting).",
                                    symbol, old_id));
        continue;
      }
    }
    std::string new_id;
    std::string stop_note;
    if (kept_stop) {
      new_id = std::to_string(kept_stop->order_id);
      stop_note = fmt::format("the broker already carries stop {} at {} x{}; kept, not replaced", new_id,
                              new_stop.to_string(), kept_stop->total_quantity);
      if (new_id != old_id) {
        // The recorded stop is not the one the broker rescaled: it goes, the rescaled one stays.
        if (!old_id.empty()) {
          const StopVerdict v = _cancel_stop_confirmed(broker, json(old_id));
          if (v.verdict != "terminal") _record_pending_cancel(config, clock, symbol, json(old_id), say);
        }
      }
    } else if (positive(new_stop)) {
      std::vector<long long> suspects;
      if (auto id = order_id_of(json(old_id))) suspects.push_back(*id);
      StopPlacement placed = _place_stop_confirmed(broker, symbol, broker_qty, new_stop,
                                                   "split-adjusted stop " + symbol, say, clock,
                                                   STOP_PLACE_TIMEOUT_S, suspects, &config);
      // The old stop is proven gone by this cancel; a listing that did not complete must not
      // leave the position bare: the cancelled stop goes back, rescaled, for the shares held.
      // One that had ended before this cancel may have a SELL working in its place.
      if (placed.listing_incomplete && !suspects.empty() && !old_ended_before)
        placed = _put_back_cancelled_stop(broker, symbol, broker_qty, new_stop, "split-adjusted stop " + symbol,
                                          suspects.front(), say, clock, STOP_PLACE_TIMEOUT_S, &config);
      // With no order id the field is saved empty. The record is still rescaled, because the old
      // prices no longer fit the new share count, and the alert below reports the missing
      // protection.
      new_id = placed.order_id ? std::to_string(*placed.order_id) : "";
      // An order id alone is not enough: the placement must also report the stop live.
      const bool ok = placed.order_id && placed.live;
      stop_note = fmt::format("new stop {} x{} ({})", new_stop.to_string(), broker_qty,
                              ok ? std::string("confirmed") : "UNCONFIRMED: " + placed.detail);
      if (!ok) {
        emit_event(config, clock, "risk_alert",
                   fmt::format("SPLIT {}: rescale applied but the replacement stop is NOT confirmed live ({}) "
                               "\xe2\x80\x94 the position currently has NO verified resting stop; the next stop check "
                               "will verify/repair. VERIFY in TWS.",
                               symbol, placed.detail),
                   json{{"symbol", symbol}, {"alert_level", "important"}});
      }
    } else {
      // No level to rescale: the old stop (at the pre-split price) is gone and the stop
      // check places one from today's support.
      stop_note = old_id.empty() ? "no stop level to place (the stop check repairs it)"
                                 : "old stop cancelled; no stop level to place (the stop check repairs it)";
    }
    // Starts from the old record so that fields not set here carry over. Quantity and prices must
    // change together: 100 shares at 200 become 400 at 50, the same cost.
    V13ManagedPosition next = pos;
    next.quantity = broker_qty;
    next.entry_price = entry.to_string();
    next.structural_stop = new_stop.to_string();
    next.initial_stop = initial.to_string();
    next.zone_low = rescaled(pos.zone_low, split.ratio).to_string();
    next.zone_high = rescaled(pos.zone_high, split.ratio).to_string();
    next.zone_center = rescaled(pos.zone_center, split.ratio).to_string();
    next.stop_order_id = new_id;
    // Appended, not replaced, so markers of earlier splits keep working.
    next.notes = pos.notes.empty() ? marker : pos.notes + "; " + marker;
    book[symbol] = next;
    // Saved inside the loop, so a failure on a later symbol cannot lose this one, whose stop has
    // already been changed at the broker.
    save_v13_state(config.paths.state_path, book, clock);
    // Lets the monitors report this symbol again if its share count jumps another time.
    forget_split_suspect(symbol);
    rescaled_symbols.push_back(symbol);
    emit_event(config, clock, "risk_alert",
               fmt::format("SPLIT APPLIED {}: {}x on {} \xe2\x80\x94 position rescaled to {} sh, entry {}, stop {}; {}. "
                           "Management continues normally.",
                           symbol, ratio, iso_date(split.date), broker_qty, next.entry_price, next.structural_stop,
                           stop_note),
               json{{"symbol", symbol}, {"alert_level", "important"}});
    orvik::say(say, fmt::format("SPLIT {}: applied {}x \xe2\x80\x94 {}->{} sh, stop {}->{} ({}).", symbol, ratio,
                                pos.quantity, broker_qty, pos.structural_stop, next.structural_stop, stop_note));
  }
  return rescaled_symbols;
}

// Tells a price drop caused by a split from a genuine one by the share count alone. The comparison
// is exact, with no tolerance or ratio test: 101 held against 100 managed is already suspect. The
// string gives the reason for either answer.
std::pair<bool, std::string> corporate_action_suspected(broker::IBKRBroker& broker, const std::string& symbol,
                                                        std::int64_t managed_qty) {
  std::int64_t held = 0;
  try {
    held = whole(broker::ibkr_position_quantity(broker, symbol));
  } catch (const std::exception& e) {
    // An unreadable quantity counts as suspected, because a split cannot be ruled out.
    return {true, fmt::format("broker quantity unreadable ({})", describe(e))};
  }
  if (held > 0 && held != managed_qty)
    return {true, fmt::format("broker qty {} != managed {} (split signature)", held, managed_qty)};
  return {false, fmt::format("broker qty matches managed ({}) \xe2\x80\x94 genuine price move", managed_qty)};
}

}  // namespace orvik::live
