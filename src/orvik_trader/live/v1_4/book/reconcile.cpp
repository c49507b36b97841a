/*
 * Brings the book of managed positions in line with what the broker holds. The stock rows of a
 * positions read are compared with the book and sorted into closed, changed, adopted and short
 * names. Closings, and a rebuild of a set-aside book, must first be borne out by a second read;
 * otherwise the pass is held and the book stays as it was. Closings, resizes and adoptions then
 * run in that order on the book in memory, which is saved once near the end. Two mutex-guarded
 * process memories keep the short and held alerts from repeating on each pass.
 */
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/book/price_history.h"
#include "orvik_trader/live/v1_4/book/reconcile_resize.h"
#include "orvik_trader/live/v1_4/risk/stops.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"
#include "orvik_trader/live/v1_4_base/entry_zone.h"
#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

// Drops the fraction toward zero, so 10.9 gives 10 and both 0.7 and -0.7 give 0: less than one
// share counts as not held. A value that is not finite or does not fit 64 bits also gives 0.
std::int64_t whole(const Decimal& d) {
  if (!d.is_finite()) return 0;
  return d.to_integral(Rounding::Down).to_int64().value_or(0);
}

void say_line(const Status& say, const std::string& line) {
  if (say) say(line);
}


std::string or_text(const std::string& s, const char* fallback) { return s.empty() ? fallback : s; }

Decimal price_of(double v) { return decimal_from(v); }

// For each short symbol, the quantity last alerted and the monotonic time of that alert. Read and
// written only under the mutex.
struct ShortMemory {
  std::mutex mutex;
  std::map<std::string, std::pair<std::int64_t, double>> alerted;
};
// A function-local static is built on first use, and the language makes that first use
// thread-safe.
ShortMemory& short_memory() {
  static ShortMemory m;
  return m;
}

// A level goes into the payload and also puts the symbol in front of the event text. The status
// line carries the symbol either way.
void log_diff(const V13Config& config, Clock& clock, const Status& say, const ReconcileDiff& d,
              const char* level = nullptr) {
  json payload{{"symbol", d.symbol},
               {"kind", d.kind},
               {"broker_quantity", d.broker_quantity},
               {"logged_quantity", d.logged_quantity}};
  if (level) payload["alert_level"] = level;
  emit_event(config, clock, "reconcile", level ? d.symbol + ": " + d.detail : d.detail, payload);
  say_line(say, fmt::format("RECONCILE {}: {}", d.symbol, d.detail));
}

}  // namespace

std::vector<ReconcileDiff> ReconcilePlan::all_diffs() const {
  std::vector<ReconcileDiff> out;
  for (const auto* list : {&closed, &quantity_changed, &adopted, &shorts}) out.insert(out.end(), list->begin(), list->end());
  return out;
}

// Keys are normalized symbols, and a later row of the same key replaces the earlier one. Shorts
// stay in the map with their negative quantity, because the comparison with the book needs to see
// them.
std::map<std::string, PositionSnapshot> _all_positions_map(const std::vector<PositionSnapshot>& positions) {
  std::map<std::string, PositionSnapshot> out;
  for (const auto& p : positions) {
    if (whole(p.quantity) == 0) continue;
    out[normalize_symbol(p.symbol)] = p;
  }
  return out;
}

// Sorts by the sign of the broker's whole quantity. For a book entry of 100 shares, a broker
// quantity of 100 gives nothing, 60 gives quantity_changed, and 0, a missing row or -20 gives
// closed. Names are matched by exact key, so both maps must hold the same symbol form.
ReconcilePlan diff_broker_vs_state(const std::map<std::string, PositionSnapshot>& broker_positions,
                                   const ManagedBook& managed) {
  ReconcilePlan plan;
  for (const auto& [symbol, pos] : managed) {
    auto it = broker_positions.find(symbol);
    const std::int64_t qty = it == broker_positions.end() ? 0 : whole(it->second.quantity);
    if (qty > 0) continue;
    ReconcileDiff d{symbol, "closed", "", qty, pos.quantity, ""};
    d.detail = qty == 0 ? "in managed log but no live long position at broker \xe2\x80\x94 closed at the broker (stop "
                          "fill or manual sale)"
                        : fmt::format("in managed log but the broker now shows a SHORT position ({} sh) \xe2\x80\x94 the "
                                      "long is gone and MORE was sold than was held",
                                      qty);
    plan.closed.push_back(d);
  }
  for (const auto& [symbol, pos] : managed) {
    auto it = broker_positions.find(symbol);
    if (it == broker_positions.end()) continue;
    const std::int64_t qty = whole(it->second.quantity);
    // Zero and negative quantities were already listed as closed by the first loop; letting them
    // through here would put one symbol in two lists.
    if (qty <= 0 || qty == pos.quantity) continue;
    plan.quantity_changed.push_back({symbol, "quantity_changed",
                                     fmt::format("broker quantity {} != logged {} \xe2\x80\x94 syncing to broker", qty,
                                                 pos.quantity),
                                     qty, pos.quantity, it->second.average_cost.to_string()});
  }
  for (const auto& [symbol, pos] : broker_positions) {
    // A short in a name the book holds is therefore reported once, as closed, and does not appear
    // again under shorts.
    if (managed.count(symbol)) continue;
    const std::int64_t qty = whole(pos.quantity);
    const std::string cost = pos.average_cost.to_string();
    if (qty > 0) {
      plan.adopted.push_back({symbol, "adopted",
                              fmt::format("opened outside the bot ({} sh @ {}) \xe2\x80\x94 adopting under full "
                                          "management",
                                          qty, cost),
                              qty, 0, cost});
    } else if (qty < 0) {
      plan.shorts.push_back({symbol, "short_skipped",
                             fmt::format("short position ({} sh) is outside this long-only strategy \xe2\x80\x94 "
                                         "counting margin, not managing",
                                         qty),
                             qty, 0, cost});
    }
  }
  return plan;
}

// Works in two stages: under the lock it decides which shorts need an alert and which have ended,
// then it emits the events. It returns the symbols that are short now, whether or not they were
// alerted this time; a failure anywhere gives an empty set.
std::set<std::string> _flag_unexpected_shorts(const V13Config& config, Clock& clock,
                                              const std::vector<PositionSnapshot>& positions,
                                              const std::string& context, const ManagedBook* managed) noexcept {
  try {
    std::map<std::string, std::int64_t> shorts;
    for (const auto& p : positions) {
      const std::int64_t q = whole(p.quantity);
      // Several rows of one symbol are added up, so -30 and -20 are alerted as one short of 50
      // shares.
      if (q < 0) shorts[normalize_symbol(p.symbol)] += q;
    }
    const double now = clock.monotonic();
    std::set<std::string> out;
    std::vector<std::pair<std::string, std::int64_t>> to_alert;
    std::vector<std::string> gone;
    {
      // The lock covers the memory alone and is released before events are emitted, so emitting
      // never happens with the mutex held.
      std::lock_guard lock(short_memory().mutex);
      auto& mem = short_memory().alerted;
      for (const auto& [sym, qty] : shorts) {
        out.insert(sym);
        auto it = mem.find(sym);
        // Silence needs both the same quantity and a recent alert. A short of 50 seen again at 50
        // within the reminder time stays quiet; at 70 it is alerted at once, and at 50 again once
        // the reminder time has passed.
        if (it != mem.end() && it->second.first == qty && now - it->second.second < UNEXPECTED_SHORT_REMINDER_SECONDS)
          continue;
        mem[sym] = {qty, now};
        to_alert.emplace_back(sym, qty);
      }
      // erase returns the next valid iterator; stepping an iterator whose element was just erased
      // would be undefined. Removing the entry here also makes the closing message go out once,
      // and a new short in that name alerts afresh.
      for (auto it = mem.begin(); it != mem.end();) {
        if (!shorts.count(it->first)) {
          gone.push_back(it->first);
          it = mem.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& [sym, qty] : to_alert) {
      std::string was = " It is not in the bot's records -- verify who opened it.";
      if (managed) {
        auto it = managed->find(sym);
        if (it != managed->end())
          was = fmt::format(" The bot held {} sh LONG with stop order {}: more was sold than was held -- most likely "
                            "two sell stops filled.",
                            it->second.quantity, or_text(it->second.stop_order_id, "n/a"));
      }
      // Shorts are kept negative, and the alert tells the operator how many shares to buy: -50
      // becomes BUY 50.
      const std::int64_t shares = -qty;
      emit_event(config, clock, "risk_alert",
                 fmt::format("UNEXPECTED SHORT: the account is SHORT {0} {1}.{2} This bot holds only longs: the short "
                             "has NO stop and is NOT managed, and the loss grows if {1} rises. ACTION: BUY {0} {1} in "
                             "TWS to close it, then check TWS for any other open SELL order on {1}. The bot opens no "
                             "new {1} position until it is gone. (seen by: {3})",
                             shares, sym, was, context),
                 json{{"symbol", sym},
                      {"alert_level", "important"},
                      {"alert_subject", fmt::format("SHORT POSITION: {} {} sh -- the bot is long-only, close it", sym, qty)}});
    }
    for (const auto& sym : gone)
      emit_event(config, clock, "risk_alert", fmt::format("{}: the short position is closed (seen by: {}).", sym, context),
                 json{{"symbol", sym}, {"alert_level", "detail"}});
    return out;
  } catch (...) {
    return {};
  }
}

void reset_short_alert_memory_for_tests() noexcept {
  std::lock_guard lock(short_memory().mutex);
  short_memory().alerted.clear();
}

// Puts a ticker on the list while protecting held names. A ticker already present returns the
// normalized list with `changed` false. Otherwise it is appended, after the unheld name nearest
// the end has been removed if the list is full. Example with a maximum of 3: for A, B, C with C
// held and D new, the scan passes over C, evicts B and returns A, C, D.
WatchlistEvictionResult apply_watchlist_eviction(const std::vector<std::string>& watchlist,
                                                 const std::string& new_ticker, const std::set<std::string>& held,
                                                 std::size_t max_watchlist) {
  WatchlistEvictionResult r;
  for (const auto& t : watchlist) r.watchlist.push_back(normalize_symbol(t));
  const std::string ticker = normalize_symbol(new_ticker);
  // Held names and list names in one form: the book keeps "BRK.B" or the broker's "BRK B",
  // the list "BRK-B".
  std::set<std::string> held_names;
  for (const auto& h : held) held_names.insert(do_not_manage_form(h));
  if (std::find(r.watchlist.begin(), r.watchlist.end(), ticker) != r.watchlist.end()) return r;
  r.changed = true;
  if (r.watchlist.size() < max_watchlist) {
    r.watchlist.push_back(ticker);
    return r;
  }
  // The index is unsigned, so the test runs before the decrement: the body sees size - 1 down to
  // 0, and the loop ends without wrapping.
  for (auto i = r.watchlist.size(); i-- > 0;) {
    if (!held_names.count(do_not_manage_form(r.watchlist[i]))) {
      r.evicted = r.watchlist[i];
      r.watchlist.erase(r.watchlist.begin() + static_cast<std::ptrdiff_t>(i));
      r.watchlist.push_back(ticker);
      return r;
    }
  }
  // Each name is held, so the list grows past its maximum rather than losing one; `overflow` lets
  // the caller report it.
  r.watchlist.push_back(ticker);
  r.overflow = true;
  return r;
}

// Picks the closest zone below the price in two passes. First comes the zone with the highest top
// at or under the price: at 100, with zones 90-95, 97-99 and 98-103, that is 97-99. If no zone
// lies wholly below, it takes the one with the highest bottom under the price, so 98-103 beats
// 85-101. A price under all the zones gives none.
std::optional<SupportZone> select_support_zone(const ZoneTable& snapshot, const Decimal& reference_price) {
  if (snapshot.empty()) return std::nullopt;
  ZoneTable pool;
  try {
    pool = eligible_zones(snapshot);
  } catch (...) {
  }
  // If the eligibility filter throws or leaves nothing, the whole snapshot is used, so an adopted
  // position still gets a zone level where one exists.
  if (pool.empty()) pool = snapshot;
  const double price = std::stod(reference_price.to_string());
  const auto low_c = pool.require("low");
  const auto high_c = pool.require("high");
  const auto center_c = pool.column("center");
  const auto id_c = pool.column("zone_id");
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const double h = pool.number(i, high_c);
    // Written as a negated comparison so that a NaN, which compares false with everything, is
    // skipped as well; `h > price` would let it through.
    if (!(h <= price)) continue;
    if (!best || h > pool.number(*best, high_c)) best = i;
  }
  if (!best) {
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const double l = pool.number(i, low_c);
      if (!(l < price)) continue;
      if (!best || l > pool.number(*best, low_c)) best = i;
    }
  }
  if (!best) return std::nullopt;
  SupportZone z;
  z.low = pool.number(*best, low_c);
  z.high = pool.number(*best, high_c);
  // Without a center column the midpoint stands in, for example 98 for a zone of 97-99.
  z.center = center_c ? pool.number(*best, *center_c) : (z.low + z.high) / 2;
  z.zone_id = id_c ? pool.text(*best, *id_c) : "adopted";
  return z;
}

// Builds the record and its stop without touching the broker or the book. The zone is chosen
// against the candle's close, not the entry cost, so an old cheap purchase still gets a level near
// today's market. The stop is also returned as a number, so that the caller can compare and place
// it without parsing the record's text.
std::pair<V13ManagedPosition, Decimal> build_adopted_position(const std::string& symbol, std::int64_t quantity,
                                                              const Decimal& average_cost, const Date& session_date,
                                                              const DailyCandle& candle,
                                                              const DailyPriceTable& history,
                                                              const ZoneTable& zone_snapshot, const V13Config& config) {
  // Zone levels are rounded to cents with halves going up, so 97.125 becomes 97.13, before the
  // stop is derived from the low.
  auto cents = [](const Decimal& d) { return d.round_places(2, Rounding::HalfUp); };
  Decimal low, high, center;
  std::string zone_id;
  if (auto z = select_support_zone(zone_snapshot, candle.close)) {
    low = cents(price_of(z->low));
    high = cents(price_of(z->high));
    center = cents(price_of(z->center));
    zone_id = z->zone_id;
  } else {
    // With no zone below the price the close serves as all three levels, and the zone id marks the
    // record as having none.
    low = high = center = cents(candle.close);
    zone_id = "adopted_no_zone";
  }
  const Decimal stop = structural_stop_price(candle, low, history, config);
  V13ManagedPosition p;
  p.symbol = normalize_symbol(symbol);
  p.quantity = quantity;
  p.entry_date = iso_date(session_date);
  p.entry_price = money(average_cost).to_string();
  p.zone_id = zone_id;
  p.zone_low = low.to_string();
  p.zone_high = high.to_string();
  p.zone_center = center.to_string();
  p.structural_stop = stop.to_string();
  p.initial_stop = stop.to_string();
  p.status = "open";
  p.notes = fmt::format("adopted {}: opened outside the bot; full management; soft stop {} (low of closest zone "
                        "below), hard stop {}",
                        iso_date(session_date), low.to_string(), stop.to_string());
  return {p, stop};
}

// The second path is returned without checking that it exists; a missing file then surfaces as the
// loader's error, which the adoption step answers with a backfill.
std::filesystem::path _daily_source_path(const V13Config& config, const std::string& symbol) {
  const auto week_file = _source_price_csv_path(config, symbol);
  std::error_code ec;
  if (std::filesystem::exists(week_file, ec)) return week_file;
  return historical_daily_path(config.paths.data_dir, symbol);
}

namespace {

// Held-book episodes by book path: the alert goes out when one opens; a pass that reconciles
// normally closes it. Process memory, like the short alert's.
struct HeldMemory {
  std::mutex mutex;
  std::set<std::string> open;
  std::set<std::string> named_other_types;  // contracts other than stock already named
};
HeldMemory& held_memory() {
  static HeldMemory m;
  return m;
}

// Symbols alone are compared between two reads, so a quantity that moves in between does not count
// as a disagreement.
std::set<std::string> long_symbols(const std::map<std::string, PositionSnapshot>& held) {
  std::set<std::string> out;
  for (const auto& [sym, p] : held)
    if (whole(p.quantity) > 0) out.insert(sym);
  return out;
}

// A listing that throws is treated like an incomplete one: either way it cannot support removing a
// position.
bool listing_complete(broker::IBKRBroker& broker) {
  try {
    return broker.open_orders_snapshot().complete;
  } catch (...) {
    return false;
  }
}

// Marks the pass as held and says so each time, but raises the alert once per episode. It changes
// neither the book nor an order; the caller returns right after it.
void hold_book(const V13Config& config, Clock& clock, const Status& say, ReconcileResult& result,
               const std::string& why, bool rebuild) {
  result.held = true;
  std::string list;
  for (const auto& d : result.plan.closed) list += (list.empty() ? "" : ", ") + d.symbol;
  const std::string kept =
      rebuild ? std::string("The set-aside book stays set aside (no queued order is cancelled, nothing is sold or "
                            "removed on it) until two complete positions reads and open-order listings a moment "
                            "apart agree")
              : fmt::format("Missing reports are not taken as sales: {} position(s) ({}) stay in the book with their "
                            "stops until a complete positions read and a complete open-order listing, confirmed a "
                            "moment later, show them gone",
                            result.plan.closed.size(), list);
  say_line(say, fmt::format("RECONCILE HELD: {} -- nothing closed, no stop cancelled this pass.", why));
  {
    std::lock_guard lock(held_memory().mutex);
    // insert reports false when this book's episode is already open, which ends the call before a
    // second alert. The state path is the key, so two books in one process have separate episodes.
    if (!held_memory().open.insert(config.paths.state_path.string()).second) return;
  }
  emit_event(config, clock, "risk_alert",
             fmt::format("RECONCILE HELD: {}. {}. The bot closed nothing and cancelled no stop. ACTION: check that "
                         "TWS is fully started and logged into the right account. This is the only e-mail until the "
                         "broker's reads are whole again.",
                         why, kept),
             json{{"alert_level", "important"},
                  {"alert_subject", "RECONCILE HELD: the broker's reads are incomplete -- nothing closed"}});
}

// Called when a pass goes through normally. erase returns 0 if no episode was open, so ordinary
// passes stay silent and the all-clear follows only a held alert.
void end_held_episode(const V13Config& config, Clock& clock) {
  {
    std::lock_guard lock(held_memory().mutex);
    if (held_memory().open.erase(config.paths.state_path.string()) == 0) return;
  }
  emit_event(config, clock, "risk_alert", "RECONCILE: the broker's reads are whole again; reconciliation resumed.",
             json{{"alert_level", "detail"}});
}

}  // namespace

// Reads in a fixed order: an open-order listing, a wait, the positions, then a listing again, so
// the positions read lies between two complete listings. An empty `why` is the sign of success,
// and callers must test it before using the positions, because a failed second listing still
// leaves them filled in.
ConfirmingRead _confirming_positions_read(broker::IBKRBroker& broker, Clock& clock) noexcept {
  ConfirmingRead out;
  try {
    if (!listing_complete(broker)) {
      out.why = "the broker's open-order listing was incomplete";
      return out;
    }
    // The wait gives a broker session that is still loading time to show more; two reads back to
    // back could share the same gap.
    clock.sleep(Seconds(RECONCILE_CONFIRM_WAIT_S));
    try {
      out.positions = broker.positions();
    } catch (const std::exception& e) {
      out.why = fmt::format("the confirming positions read failed ({})", describe(e));
      return out;
    }
    if (!listing_complete(broker)) out.why = "the confirming open-order listing was incomplete";
  } catch (...) {
    // Partial results are dropped, and `why` must not stay empty here, since an empty reason would
    // be taken as a confirmed read.
    out.positions.clear();
    if (out.why.empty()) out.why = "the confirming reads failed";
  }
  return out;
}

// Besides the open episodes and the contracts already named, this clears the broker layer's memory
// of traded contracts, so one test does not affect the next.
void reset_reconcile_held_memory_for_tests() noexcept {
  std::lock_guard lock(held_memory().mutex);
  held_memory().open.clear();
  held_memory().named_other_types.clear();
  broker::reset_traded_contracts_for_tests();
}

// For a name that is both on the do-not-manage list and in the book, the quantity is cut to the
// bot's own shares: 150 at the broker against a record of 100 gives 100, while 70 stays 70. Listed
// names missing from the book keep their rows as they are; dropping those is done in the reconcile
// pass, not here.
broker::PositionMap _bot_held_positions(broker::PositionMap held, const ManagedBook& book) {
  const std::set<std::string> dnm = _load_do_not_manage();
  if (dnm.empty()) return held;
  for (auto& [symbol, row] : held) {
    const auto rec = book.find(symbol);
    if (rec == book.end() || !_is_do_not_manage(dnm, symbol)) continue;
    if (whole(row.quantity) > rec->second.quantity) row.quantity = Decimal(static_cast<long long>(rec->second.quantity));
  }
  return held;
}

// Returns the stock rows and names the other contracts once per process. The rows are collected
// first, so if reporting fails the caller still gets them.
std::vector<PositionSnapshot> _stock_rows(const V13Config& config, Clock& clock,
                                          const std::vector<PositionSnapshot>& rows, const Status& say) noexcept {
  std::vector<PositionSnapshot> out;
  try {
    out = broker::stock_positions(rows);
    for (const PositionSnapshot& p : broker::other_contract_positions(rows)) {
      const std::string symbol = normalize_symbol(p.symbol);
      const std::string type = normalize_symbol(p.sec_type);
      const std::string currency = normalize_symbol(p.currency);
      // The contract id is the key when there is one; without it, symbol, type and currency
      // together tell two holdings under the same symbol apart.
      const std::string key = p.con_id > 0 ? std::to_string(p.con_id) : symbol + " " + type + " " + currency;
      {
        std::lock_guard lock(held_memory().mutex);
        if (!held_memory().named_other_types.insert(key).second) continue;
      }
      // A row can be stock and still be left out, for example shares in another currency, and then
      // needs different wording from an option or a future.
      const bool shares = type.empty() || type == "STK";
      const std::string text =
          shares ? fmt::format("{}: the account holds {} of another contract under {} (stock in {}, contract id {}) "
                               "\xe2\x80\x94 not the US stock the bot trades; left alone (never counted, stopped or "
                               "sold).",
                               symbol, p.quantity.to_string(), symbol, currency.empty() ? "USD" : currency, p.con_id)
                 : fmt::format("{}: the account holds {} of a {} contract on {} (contract id {}) \xe2\x80\x94 not "
                               "shares; left alone (the bot counts, stops and sells stock only).",
                               symbol, p.quantity.to_string(), type, symbol, p.con_id);
      say_line(say, "RECONCILE " + text);
      emit_event(config, clock, "reconcile", text, json{{"symbol", symbol}, {"alert_level", "skip"}});
    }
  } catch (...) {
  }
  return out;
}

// With `transmit` false no order is placed or cancelled, yet the book is still updated and saved
// and stops of vanished positions are still queued for cancel. An error from the first positions
// read is not caught here, so it leaves the function before a position is judged.
ReconcileResult reconcile_positions(const V13Config& config, broker::IBKRBroker& broker, bool transmit,
                                    const Status& say, const Date& session_date, Clock& clock,
                                    const ZoneBuildFn& build_zone) {
  BookForRebuild loaded = load_v13_state_for_rebuild(config.paths.state_path, clock, state_alert_for(config, clock));
  ManagedBook book = std::move(loaded.book);
  const bool rebuild = loaded.set_aside;
  if (rebuild)
    say_line(say, "RECONCILE: the managed-position book is set aside; rebuilding it from the broker.");
  std::vector<std::string> watchlist;
  if (!config.paths.watchlist_path.empty() && std::filesystem::exists(config.paths.watchlist_path))
    watchlist = load_watchlist(config.paths.watchlist_path);

  const std::vector<PositionSnapshot> positions = _stock_rows(config, clock, broker.positions(), say);
  // Runs on the unfiltered stock rows, so a short in a do-not-manage name is alerted too, and
  // before closings are applied, while the book can still tell how many shares were held and under
  // which stop.
  _flag_unexpected_shorts(config, clock, positions, "reconcile", &book);
  std::map<std::string, PositionSnapshot> held = _all_positions_map(positions);

  // The list holds the investor's forms ("BRK.B"); the broker writes "BRK B".
  const std::set<std::string> dnm = _load_do_not_manage();
  for (const auto& [sym, _] : held)
    if (_is_do_not_manage(dnm, sym) && !book.count(sym))
      say_line(say, fmt::format("RECONCILE {}: on the DoNotManage list \xe2\x80\x94 ignored (not adopted, not touched).", sym));
  // A listed name the book already holds keeps being managed, but only for the bot's own
  // shares: what the broker holds beyond the record is the investor's and is never folded
  // into it (a resize would put the bot's stop, and later its exit, on those shares too).
  auto managed_view = [&](const std::vector<PositionSnapshot>& rows, bool announce) {
    std::map<std::string, PositionSnapshot> out = _all_positions_map(rows);
    for (auto it = out.begin(); it != out.end();) {
      if (!_is_do_not_manage(dnm, it->first)) {
        ++it;
        continue;
      }
      const auto rec = book.find(it->first);
      if (rec == book.end()) {
        // A listed name without a record is removed from the view, so the comparison can neither
        // adopt it nor report it as a short.
        it = out.erase(it);
        continue;
      }
      // Only the excess is hidden. With a record of 100, a broker quantity of 160 is shown as 100
      // and causes no change, but 70 stays 70 and is handled as a real reduction.
      const std::int64_t broker_qty = whole(it->second.quantity);
      if (broker_qty > rec->second.quantity) {
        if (announce)
          say_line(say, fmt::format("RECONCILE {}: on the DoNotManage list \xe2\x80\x94 the bot manages only its own "
                                    "{} sh; the other {} sh the broker holds are left alone.",
                                    it->first, rec->second.quantity, broker_qty - rec->second.quantity));
        it->second.quantity = Decimal(static_cast<long long>(rec->second.quantity));
      }
      ++it;
    }
    return out;
  };
  held = managed_view(positions, true);

  ReconcileResult result;
  result.plan = diff_broker_vs_state(held, book);
  result.position_count = static_cast<std::int64_t>(book.size());
  // A rebuild goes on even without differences, because the book still has to be saved and its
  // set-aside mark cleared.
  if (!rebuild && !result.plan.has_changes()) {
    end_held_episode(config, clock);
    return result;
  }

  // Invariant 4: a position leaves the book only on whole reads that say so twice.
  if (rebuild || !result.plan.closed.empty()) {
    // Closings and rebuilds pay for the wait and the extra reads. A plan with only quantity
    // changes, adoptions or shorts acts on the first read.
    ConfirmingRead again = _confirming_positions_read(broker, clock);
    std::string why = std::move(again.why);
    const std::vector<PositionSnapshot> confirming = broker::stock_positions(again.positions);
    std::map<std::string, PositionSnapshot> held_again;
    if (why.empty()) {
      held_again = managed_view(confirming, false);
      // In a rebuild the book cannot vouch for a name, so both reads must show the same set of
      // long symbols; otherwise one left out of a partial read would be missing from the new book.
      if (rebuild && long_symbols(held) != long_symbols(held_again))
        why = "two positions reads a moment apart disagree";
    }
    if (!why.empty()) {
      // The return comes before the plan is applied, so the adoptions and resizes of this pass
      // wait as well.
      hold_book(config, clock, say, result, why, rebuild);
      return result;
    }
    // The plan is made anew from the second read, and a closing survives only if both reads show
    // it. If A is missing from both, it closes. If B is missing from the first alone, it is kept
    // and reported. If C is missing from the second alone, it stays in the book, and a later pass
    // judges it again.
    ReconcilePlan confirmed = diff_broker_vs_state(held_again, book);
    std::set<std::string> first_closed, still_closed;
    for (const auto& d : result.plan.closed) first_closed.insert(d.symbol);
    std::vector<ReconcileDiff> closes;
    for (const auto& d : confirmed.closed) {
      still_closed.insert(d.symbol);
      if (first_closed.count(d.symbol)) closes.push_back(d);
    }
    for (const auto& sym : first_closed)
      if (!still_closed.count(sym))
        say_line(say, fmt::format("RECONCILE {}: the broker shows it again a moment later (the first positions read "
                                  "was partial) -- kept.",
                                  sym));
    confirmed.closed = closes;
    result.plan = confirmed;
    // Adoptions look up their average cost here, so it must come from the same read as the plan.
    held = held_again;
    // The closings may have been the only differences; once the second read withdraws them there
    // is nothing to apply or save.
    if (!rebuild && !result.plan.has_changes()) {
      end_held_episode(config, clock);
      return result;
    }
  }
  end_held_episode(config, clock);

  const bool consumer = v13_is_consumer_deployment();
  const std::string now_text = iso_eastern(clock.utc_now());

  // Closed positions.
  for (const ReconcileDiff& d : result.plan.closed) {
    log_diff(config, clock, say, d, "skip");
    const bool went_short = d.broker_quantity < 0;
    if (went_short)
      say_line(say, fmt::format("RECONCILE {}: the account is SHORT {} sh -- operator must close it.", d.symbol,
                                d.broker_quantity));
    // A copy, because the entry is erased on the next line while its stop ids, prices and quantity
    // are still needed for the cancels and messages below.
    const V13ManagedPosition pos = book[d.symbol];
    book.erase(d.symbol);
    const std::string stop_id = trim(pos.stop_order_id);
    // The bot's own stop beside a stop typed in TWS goes with the position.
    if (const std::string gap = trim(pos.gap_stop_order_id); !gap.empty()) {
      // The short circuit means no cancel is sent in what-if mode. Without a confirmed end the
      // order is queued, because a sell stop left behind a closed position could open a short.
      if (!transmit || _cancel_stop_confirmed(broker, json(gap)).verdict != "terminal")
        _record_pending_cancel(config, clock, d.symbol, json(gap), say);
    }
    json payload{{"symbol", d.symbol},
                 {"quantity", pos.quantity},
                 {"entry_price", pos.entry_price},
                 {"stop_price", pos.structural_stop}};
    // Copies the shared payload for each event and adds how the position closed, so the branches
    // below differ only in kind and text.
    auto closed_event = [&](const std::string& kind, const std::string& message) {
      json p = payload;
      p["close_kind"] = kind;
      emit_event(config, clock, "position_closed", message, p);
    };
    // The order of the cases matters. A short comes first, so that overselling is not reported as
    // a normal stop-out. A fill comes next, ahead of the general terminal case, which would
    // otherwise call a filled stop a manual sale. What remains is a stop that was cancelled, or
    // one whose fate is unknown.
    if (transmit && !stop_id.empty()) {
      const StopVerdict v = _cancel_stop_confirmed(broker, json(stop_id));
      const bool confirmed = v.verdict == "terminal";
      if (went_short) {
        // The position leaves the book either way; an unconfirmed stop must be queued here, since
        // after the erase no record points to it any longer.
        if (!confirmed) _record_pending_cancel(config, clock, d.symbol, json(stop_id), say);
        closed_event("went_short",
                     fmt::format("{}: removed from the bot's longs -- the account is now SHORT {} sh (see the "
                                 "UNEXPECTED SHORT alert); its last stop order {} is {}{}.",
                                 d.symbol, -d.broker_quantity, stop_id, or_text(v.state, "unknown"),
                                 confirmed ? "" : " and is being cancelled automatically"));
      } else if (_stop_report_filled(v)) {
        closed_event("stopped_out",
                     fmt::format("{}: STOPPED OUT \xe2\x80\x94 the broker's protective stop {} (at {}) filled; position "
                                 "closed and removed from the managed log; no leftover stop remains.",
                                 d.symbol, stop_id, pos.structural_stop));
        say_line(say, fmt::format("RECONCILE {}: stopped out (stop {} filled); removed from the log.", d.symbol, stop_id));
      } else if (confirmed) {
        closed_event("manual", fmt::format("{}: closed at the broker outside the bot (manual sale?); the resting "
                                           "protective stop {} was cancelled; removed from the managed log.",
                                           d.symbol, stop_id));
        say_line(say, fmt::format("RECONCILE {}: closed outside the bot; cancelled resting stop {}.", d.symbol, stop_id));
      } else {
        // No fill and no cancel could be confirmed, so the order may still be working. It is
        // queued, and the close is recorded as unknown instead of guessed.
        _record_pending_cancel(config, clock, d.symbol, json(stop_id), say);
        closed_event("unknown", fmt::format("{}: position closed at the broker (most likely its protective stop filled) "
                                            "and removed from the managed log; the old stop order {} is being "
                                            "verified/removed automatically.",
                                            d.symbol, stop_id));
      }
    } else {
      // Reached when there is no stop id or no orders may be sent, so the broker is not asked. The
      // stored stop status can still prove a stop-out. Otherwise the kind is unknown if an
      // unchecked stop exists, and manual if none was recorded.
      if (!stop_id.empty()) _record_pending_cancel(config, clock, d.symbol, json(stop_id), say);
      if (went_short) {
        closed_event("went_short", fmt::format("{}: removed from the bot's longs -- the account is now SHORT {} sh (see "
                                               "the UNEXPECTED SHORT alert).",
                                               d.symbol, -d.broker_quantity));
      } else if (pos.stop_status == "filled") {
        closed_event("stopped_out", fmt::format("{}: STOPPED OUT -- its protective stop filled; position closed and "
                                                "removed from the managed log.",
                                                d.symbol));
      } else {
        closed_event(!stop_id.empty() && !transmit ? "unknown" : "manual",
                     fmt::format("{}: position closed at the broker (outside the bot); removed from the managed log{}",
                                 d.symbol,
                                 stop_id.empty() ? "."
                                                 : fmt::format("; its resting stop {} was queued for verify/cancel.",
                                                               stop_id)));
      }
    }
  }
  // One vanished position is ordinary; several at once can also mean the wrong account or a
  // half-started TWS, even after two matching reads, so the operator is asked to look.
  if (result.plan.closed.size() >= 2) {
    emit_event(config, clock, "risk_alert",
               fmt::format("RECONCILE closed {} positions in one pass because the broker no longer shows them long. "
                           "Check in TWS that they really were sold (right account, TWS fully started).",
                           result.plan.closed.size()),
               json{{"alert_level", "important"}});
  }

  // Quantity changes.
  for (const ReconcileDiff& d : result.plan.quantity_changed) {
    log_diff(config, clock, say, d);
    // A working copy that already carries the new quantity; each path below has to store it back,
    // or the change is lost.
    V13ManagedPosition pos = book[d.symbol];
    const std::int64_t new_qty = d.broker_quantity;
    const std::string old_id = trim(pos.stop_order_id);
    pos.quantity = new_qty;
    // An order id of 0 stands for a stop typed in TWS, which would not be cancelled and replaced,
    // so the what-if text must not announce that.
    if (!transmit && old_id == "0") {
      say_line(say, fmt::format("RECONCILE {} (what-if): the stop typed in TWS stays as it is; the stop check judges "
                                "it against {} sh (no orders sent).",
                                d.symbol, new_qty));
      book[d.symbol] = pos;
      continue;
    }
    if (!transmit) {
      say_line(say, fmt::format("RECONCILE {} (what-if): would cancel stop {} and place a new {}-share GTC stop at {} "
                                "(no orders sent).",
                                d.symbol, or_text(old_id, "n/a"), new_qty, or_text(pos.structural_stop, "n/a")));
      // What-if mode stores the broker's quantity although the resting stop keeps its old size, so
      // the same difference is not reported again on the next pass.
      book[d.symbol] = pos;
      continue;
    }
    // The record goes in with the new quantity and the diff brings the logged one, so the resize
    // knows both. What it returns, stop fields included, becomes the book entry.
    book[d.symbol] = _resize_stop_after_quantity_change(config, broker, d, pos, say, clock);
  }

  // Shorts: reported, never managed.
  for (const ReconcileDiff& d : result.plan.shorts) log_diff(config, clock, say, d, "skip");

  // Adoptions.
  std::set<std::string> held_set;
  // Holds the book's names and all names about to be adopted. With only the ones processed so far,
  // the first adoption could evict a later one from the watchlist.
  for (const auto& [sym, p] : book) held_set.insert(sym);
  for (const auto& d : result.plan.adopted) held_set.insert(d.symbol);
  bool watchlist_written = false;
  for (const ReconcileDiff& d : result.plan.adopted) {
    log_diff(config, clock, say, d);
    const std::string& symbol = d.symbol;
    // The symbol becomes part of file names below. One that is not a valid ticker skips zones,
    // history and snapshot, and so ends up on the average-cost path.
    const bool path_safe = materials::is_valid_ticker(symbol);
    // Zones are built only when none are on disk and never in a consumer deployment. A failed
    // build does not stop the adoption, which then goes on without a fresh zone.
    if (path_safe && build_zone && !consumer && !std::filesystem::exists(daily_zones_path(config.paths.zones_dir, symbol))) {
      say_line(say, fmt::format("RECONCILE {}: building 1d zone for adopted ticker.", symbol));
      try {
        build_zone(symbol);
      } catch (const std::exception& e) {
        say_line(say, fmt::format("RECONCILE {}: zone build failed ({}); adopting with fallback stop.", symbol, describe(e)));
      }
    }
    std::optional<DailyPriceTable> history;
    std::optional<DailyCandle> candle;
    if (path_safe) {
      // Set to the week file first, so that the backfill has a path to write even if choosing the
      // source throws.
      std::filesystem::path target = _source_price_csv_path(config, symbol);
      try {
        target = _daily_source_path(config, symbol);
        history = load_daily_price_csv(target, symbol);
        candle = make_candle_from_daily_csv(target, symbol, session_date);
      } catch (const std::exception& e) {
        // The history may have loaded before the candle failed. Both are cleared, because the code
        // below tests only the candle to tell whether real prices exist.
        history.reset();
        candle.reset();
        say_line(say, fmt::format("RECONCILE {}: daily data unavailable ({}); backfilling from IBKR before pricing a stop.",
                                  symbol, describe(e)));
        // Writes to the very path that failed to load, and both tables are then read again from
        // it. No last day is passed, so unlike the prefetch for held names today's bar may be
        // included.
        if (_ibkr_backfill_daily_history(broker, target, symbol, say)) {
          try {
            history = load_daily_price_csv(target, symbol);
            candle = make_candle_from_daily_csv(target, symbol, session_date);
          } catch (const std::exception& e2) {
            history.reset();
            candle.reset();
            say_line(say, fmt::format("RECONCILE {}: IBKR daily backfill failed ({}).", symbol, describe(e2)));
          }
        } else {
          say_line(say, fmt::format("RECONCILE {}: IBKR daily backfill failed (no bars written).", symbol));
        }
      }
    }
    const Decimal avg_cost = held.count(symbol) ? held[symbol].average_cost : Decimal(0);
    // From here on this marks that no real price was found. A flat candle at the average cost is
    // made up so that the builder can run; the stop derived from it is withheld further down.
    const bool cost_only = !candle;
    if (cost_only) {
      DailyCandle c;
      c.symbol = symbol;
      c.session_date = session_date;
      // A cost that is not finite becomes 0, so the derived numbers stay usable.
      const Decimal px = avg_cost.is_finite() ? avg_cost : Decimal(0);
      c.open = c.high = c.low = c.close = px;
      c.source = "average_cost";
      candle = c;
      history = DailyPriceTable{};
    }
    ZoneTable snapshot;
    if (path_safe) {
      try {
        snapshot = load_zone_snapshot(config.paths.zones_dir, symbol, session_date);
      } catch (...) {
        // An unreadable snapshot counts as no zones: the adoption continues, and the close takes
        // the place of the zone levels.
        snapshot = ZoneTable{};
      }
    }
    // The entry price is the broker's average cost; if that is zero or not finite, the candle's
    // close is recorded instead.
    const Decimal cost = avg_cost.is_finite() && !avg_cost.is_zero() ? avg_cost : candle->close;
    auto [pos, stop] = build_adopted_position(symbol, d.broker_quantity, cost, session_date, *candle, *history, snapshot,
                                              config);
    bool linked = false;
    // Existing stops are looked for before one is placed, since two full-size sell stops could
    // both fill and turn the position short. One match is linked, several are left for the
    // operator, and with none a new stop is placed, but only at a level based on real prices.
    if (transmit && stop > Decimal(0)) {
      const StopMatch match = _find_linkable_broker_stop(broker, symbol);
      if (match.verdict == "one") {
        const auto& row = match.rows[0];
        const Decimal linked_price = decimal_text(row.stop_price);
        // The resting stop may be smaller than the position: 60 of 100 shares raises the alert
        // below. A quantity read as 0 raises none, since it says nothing about the coverage.
        const std::int64_t linked_qty = _int_or_zero(json(row.total_quantity));
        pos.stop_order_id = std::to_string(row.order_id);
        pos.stop_status = "linked";
        pos.last_stop_check_at = now_text;
        // A level at or above the market is no structural stop: the backstop would sell on it.
        if (linked_price.is_finite() && linked_price > Decimal(0) && !(candle->close > Decimal(0) &&
                                                                        linked_price >= candle->close))
          pos.structural_stop = linked_price.to_string();
        linked = true;
        say_line(say, fmt::format("RECONCILE {}: LINKED an existing broker stop {} @ {} ({} sh) instead of placing a "
                                  "duplicate.",
                                  symbol, row.order_id, row.stop_price, row.total_quantity));
        emit_event(config, clock, "stop_check",
                   fmt::format("{}: adopted with an existing broker stop {} @ {} ({} sh) \xe2\x80\x94 linked, not "
                               "duplicated.",
                               symbol, row.order_id, row.stop_price, row.total_quantity),
                   json{{"symbol", symbol}});
        if (linked_qty > 0 && linked_qty < d.broker_quantity)
          emit_event(config, clock, "risk_alert",
                     fmt::format("{}: the linked broker stop covers {} of {} sh \xe2\x80\x94 only PARTIALLY protected; "
                                 "the stop check will {}.",
                                 symbol, linked_qty, d.broker_quantity,
                                 _is_hand_stop(row) ? "put a stop of the bot's own on the other shares" : "resize it"),
                     json{{"symbol", symbol}});
      } else if (match.verdict == "ambiguous") {
        // Choosing one of several stops could leave the others untracked, so none is linked and
        // the record is marked failed.
        pos.stop_status = "failed";
        emit_event(config, clock, "risk_alert",
                   fmt::format("Adopted {}: {} live SELL stops already rest at the broker \xe2\x80\x94 NOT placing "
                               "another (that would be a third). Link or cancel them manually.",
                               symbol, match.rows.size()),
                   json{{"symbol", symbol}});
        say_line(say, fmt::format("RECONCILE {}: {} existing broker stops \xe2\x80\x94 refusing to add a duplicate.", symbol,
                                  match.rows.size()));
      } else if (!cost_only) {
        // Success means the stop was seen live, not merely sent. The order id is read only in that
        // case; otherwise the record is marked failed and the alert carries the reason.
        const StopPlacement placed =
            _place_stop_confirmed(broker, symbol, d.broker_quantity, stop, "", say, clock, STOP_PLACE_TIMEOUT_S, {}, &config);
        if (placed.live) {
          pos.stop_order_id = std::to_string(*placed.order_id);
          pos.stop_status = "submitted";
          pos.last_stop_check_at = now_text;
          say_line(say, fmt::format("RECONCILE {}: protective stop placed at {}; order {} (confirmed live).", symbol,
                                    stop.to_string(), pos.stop_order_id));
        } else {
          pos.stop_status = "failed";
          emit_event(config, clock, "risk_alert",
                     fmt::format("Adopted {}: protective stop not confirmed live ({}) \xe2\x80\x94 manual stop needed.",
                                 symbol, placed.detail),
                     json{{"symbol", symbol}});
          say_line(say, fmt::format("RECONCILE {}: protective stop not confirmed ({}).", symbol, placed.detail));
        }
      }
    }
    // The level reported in the opening event. It is reset to 0 when withheld, and 0 is written
    // there as an empty text.
    Decimal stop_level = stop;
    // Withholds only a level that still equals the one derived from cost. If cost gave 47.50 and a
    // linked stop at 45 replaced it, the texts differ and the broker's real level stays.
    if (cost_only && pos.structural_stop == stop.to_string()) {
      pos.structural_stop = "";
      pos.initial_stop = "";
      // A linked stop does protect the shares, so its status stands; without one the position is
      // marked failed because nothing covers it.
      if (!linked) pos.stop_status = "failed";
      stop_level = Decimal(0);
      emit_event(config, clock, "risk_alert",
                 fmt::format("Adopted {}: NO daily price history available (IBKR backfill also failed), so a stop could "
                             "only be derived from the broker average cost \xe2\x80\x94 level WITHHELD (it can sit above "
                             "the market and sell instantly).{}",
                             symbol,
                             linked ? fmt::format(" The linked broker stop {} remains the protection.", pos.stop_order_id)
                                    : std::string(" No stop placed: the position is UNPROTECTED until the stop check "
                                                  "derives a support-anchored one from live data \xe2\x80\x94 verify.")),
                 json{{"symbol", symbol}, {"alert_level", "important"}});
      say_line(say, fmt::format("RECONCILE {}: no real price history; withholding the average-cost-derived stop level.",
                                symbol));
    }
    // Stored once the stop's outcome is in the record, so the entry already carries the right id,
    // status and level.
    book[symbol] = pos;
    result.adopted_symbols.push_back(symbol);
    emit_event(config, clock, "position_opened",
               fmt::format("Adopted {} {} sh @ {} (opened outside the bot)", symbol, d.broker_quantity, d.average_cost),
               json{{"symbol", symbol},
                    {"quantity", d.broker_quantity},
                    {"entry_price", d.average_cost},
                    {"stop", stop_level.is_zero() ? "" : stop_level.to_string()},
                    {"adopted", true},
                    {"alert_level", "skip"}});
    const bool listed = std::any_of(watchlist.begin(), watchlist.end(),
                                    [&](const std::string& t) { return normalize_symbol(t) == symbol; });
    if (consumer) {
      if (!listed)
        say_line(say, fmt::format("RECONCILE {}: adopted OFF-watchlist (consumer deployment \xe2\x80\x94 shared watchlist "
                                  "untouched; position fully managed, no zones).",
                                  symbol));
    } else if (!listed) {
      // The result becomes the working list, so several adoptions in one pass build on each other
      // and the file is written once at the end.
      const WatchlistEvictionResult ev = apply_watchlist_eviction(watchlist, symbol, held_set);
      watchlist = ev.watchlist;
      result.new_watchlist_tickers.push_back(symbol);
      watchlist_written = true;
      if (ev.evicted) {
        say_line(say, fmt::format("RECONCILE: watchlist evicted least-important unheld name {} for {}.", *ev.evicted, symbol));
      } else if (ev.overflow) {
        emit_event(config, clock, "risk_alert",
                   fmt::format("Watchlist full and every name held \xe2\x80\x94 {} added as a 16th slot.", symbol),
                   json{{"symbol", symbol}});
        say_line(say, fmt::format("RECONCILE: watchlist full (all held) \xe2\x80\x94 {} added as a 16th slot.", symbol));
      }
    }
  }

  // This function writes the book here alone, after the closings, resizes and adoptions. An
  // exception earlier in the pass therefore gets out before this save.
  save_v13_state(config.paths.state_path, book, clock);
  if (rebuild) {
    try {
      // The mark is cleared only after the rebuilt book is on disk. If the save throws, the mark
      // remains and the next pass rebuilds again; if only the clearing fails, the pass still
      // succeeds and the next one repeats the confirmation.
      clear_book_set_aside(config.paths.state_path);
      say_line(say, fmt::format("RECONCILE: the set-aside book is rebuilt from the broker ({} position(s)).", book.size()));
    } catch (const std::exception& e) {
      say_line(say, fmt::format("RECONCILE: the book is rebuilt but still marked set aside ({}); the next reconcile "
                                "confirms it again.",
                                describe(e)));
    }
  }
  // Written after the book, so a failure here cannot cost the saved positions. The file holds one
  // symbol per line.
  if (watchlist_written && !config.paths.watchlist_path.empty()) {
    std::string text;
    for (const auto& t : watchlist) text += t + "\n";
    std::filesystem::create_directories(config.paths.watchlist_path.parent_path());
    _atomic_write_text(config.paths.watchlist_path, text, clock);
    result.watchlist_changed = true;
  }
  // Replaces the count taken before closings and adoptions, so the limit below is tested against
  // the final book.
  result.position_count = static_cast<std::int64_t>(book.size());
  // Adoption takes in whatever the broker holds, whatever the limit. With a limit of 15, a book of
  // 15 passes and 16 sets the flag that asks the caller to block new entries; no position is sold
  // to get back under it.
  if (result.position_count > config.risk_rules.max_open_positions) {
    emit_event(config, clock, "risk_alert",
               fmt::format("Position count {} exceeds max_open_positions {} after reconcile \xe2\x80\x94 blocking new "
                           "entries.",
                           result.position_count, config.risk_rules.max_open_positions),
               json{{"position_count", result.position_count}});
    say_line(say, fmt::format("RECONCILE: {} positions > cap {}; new entries blocked.", result.position_count,
                              config.risk_rules.max_open_positions));
    result.breach_block_new_entries = true;
  }
  return result;
}

}  // namespace orvik::live
