/*
 * Reduces broker order reports and open-order listings to cautious verdicts about SELL stops, and
 * places or cancels stops on the strength of them. A report becomes live, terminal or unconfirmed,
 * and the cancel, the fate probe and the placement all build on that one reduction. A placement
 * asks first whether other SELL orders can already sell the shares, then reads the held quantity,
 * shrinks the stop to fit it, and after that sends the order and waits for its report. Orders
 * whose cancel is not yet proven travel along as suspects: they block a new stop until a report or
 * repeated listings show them gone.
 */
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

// Compared against trimmed, lower-cased text, so new entries must be lower case. A status missing
// from both sets, such as a pending cancel, still counts as able to sell in the cover check, yet
// does not classify as live.
const std::set<std::string> kGoneRowStates = {"filled", "canceled", "inactive", "cancelled", "apicancelled"};
const std::set<std::string> kLiveStates = {"active", "submitted", "presubmitted", "pendingsubmit"};

// The keyword is searched for in lower-cased error text, so it must be lower case itself.
struct RejectHint {
  std::string_view keyword;
  std::string_view hint;
};
// The order matters: the first keyword found in the joined errors decides the hint, and later
// entries are not tried.
constexpr RejectHint kStopRejectHints[] = {
    {"read-only",
     "TWS is in READ-ONLY API mode: TWS > File > Global Configuration > API > Settings, untick 'Read-Only API', "
     "then restart the bot"},
    {"precaution",
     "TWS blocked the price as a precaution: TWS > Global Configuration > API > Precautions, tick 'Bypass Order "
     "Precautions for API Orders'"},
    {"not allowed",
     "this account/user is not permitted to place this order: check trading permissions in IBKR Client Portal"},
    {"no trading permission", "this account has no trading permission for US stocks: request it in IBKR Client Portal"},
    {"shortable", "IBKR treated the sell as a short: the position may already be gone \xe2\x80\x94 check TWS"},
};

std::string status_word(std::string_view s) { return ascii_lower(trim_view(s)); }

bool same_symbol(std::string_view a, std::string_view b) { return normalize_symbol(a) == normalize_symbol(b); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string join_ids(const std::vector<long long>& ids, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += sep;
    out += std::to_string(ids[i]);
  }
  return out;
}

std::string failure_text(const std::exception& e) { return describe(e); }

// The ids of every listed row that still works, of any symbol.
std::set<long long> listed_ids(const broker::OpenOrdersSnapshot& snap) {
  // Rows with an id of zero or less are left out because suspects are tracked by positive id, so
  // such a row could not be matched to one.
  std::set<long long> ids;
  for (const auto& r : snap.rows)
    if (!kGoneRowStates.count(status_word(r.status)) && r.order_id > 0) ids.insert(r.order_id);
  return ids;
}

// The final state a 10148 refusal names ("... cannot be cancelled, state: Cancelled."), or "".
std::string refused_cancel_state(const broker::OrderReport& report) {
  // Walks from the newest error backwards and lets the latest 10148 decide: if that one names no
  // known final state, older refusals are not consulted.
  for (auto it = report.errors.rbegin(); it != report.errors.rend(); ++it) {
    if (it->code != 10148) continue;
    const std::string text = ascii_lower(it->message);
    const std::size_t at = text.rfind("state:");
    if (at == std::string::npos) return "";
    // Skips anything that is not a letter, then collects letters up to the next other character.
    // With "state: Cancelled." the text after the colon is " cancelled.", which gives "cancelled".
    std::string word;
    for (char c : text.substr(at + 6)) {
      if (std::isalpha(static_cast<unsigned char>(c))) word += c;
      else if (!word.empty()) break;
    }
    // Folds the one-l spelling into the two-l one, so that callers compare against a single form.
    if (word == "canceled") word = "cancelled";
    if (word == "cancelled" || word == "apicancelled" || word == "inactive" || word == "filled") return word;
    return "";
  }
  return "";
}

// The SELL rows of the symbol that could sell its shares among the orders this session
// placed or saw, by their last known status: what the session knows works, whatever a
// listing that did not complete leaves out. Suspects are left out.
std::vector<broker::OpenOrderListRow> known_working_sells(broker::IBKRBroker& broker, std::string_view symbol,
                                                          const std::vector<long long>& suspect_ids) {
  std::vector<broker::OpenOrderListRow> rows;
  if (!broker.app()) return rows;
  try {
    const auto statuses = broker.app()->order_statuses();
    for (const auto& [key, r] : broker.app()->open_orders()) {
      if (r.order_id > 0 && std::find(suspect_ids.begin(), suspect_ids.end(), r.order_id) != suspect_ids.end())
        continue;
      std::string status = r.state_status;
      // A non-empty status from the status reports replaces the state stored with the order,
      // because the stored one may date from when the order was opened.
      if (auto s = statuses.find(key); s != statuses.end() && !s->second.status.empty()) status = s->second.status;
      broker::OpenOrderListRow row;
      row.order_id = r.order_id;
      row.symbol = r.symbol;
      row.action = r.action;
      row.order_type = r.order_type;
      row.total_quantity = r.total_quantity;
      row.stop_price = r.stop_price;
      row.status = status;
      row.order_ref = r.order_ref;
      row.perm_id = r.perm_id;
      row.what_if = r.what_if;
      row.client_id = r.client_id;
      rows.push_back(std::move(row));
    }
  } catch (...) {
    return {};
  }
  // The same filter as for broker listings decides here, so both sources agree on what counts as a
  // selling order.
  return _sell_cover_rows(rows, symbol);
}

// An empty optional means the listing itself raised, which callers can tell apart from a listing
// that came back but did not complete.
std::optional<broker::OpenOrdersSnapshot> take_snapshot(broker::IBKRBroker& broker) {
  try {
    return broker.open_orders_snapshot();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Falls back to the built-in prefix both for null settings and for an empty configured prefix, so
// a reference built from it does not begin with a bare colon.
std::string order_ref_prefix(const Settings* settings) {
  return settings && !settings->order_ref_prefix.empty() ? settings->order_ref_prefix : "sivra";
}

std::string stop_order_ref(const Settings* settings, std::string_view suffix) {
  return order_ref_prefix(settings) + ":" + std::string(suffix);
}

// Final states are tested before live ones, and in both status fields, so a lagging field cannot
// hide an ending: "Submitted" in one and "Filled" in the other gives terminal, filled. "Filled"
// also wins over a cancelled state, because shares were sold. A missing report is judged as an
// empty one and comes out as unconfirmed, unknown.
StopVerdict _classify_stop_report(const std::optional<broker::OrderReport>& report) {
  const broker::OrderReport empty;
  const broker::OrderReport& r = report ? *report : empty;
  const std::string state_status = status_word(r.state_status);
  const std::string status = status_word(r.status);
  if (state_status == "filled" || status == "filled") return {"terminal", "filled"};
  for (const std::string* s : {&state_status, &status})
    if (*s == "inactive" || *s == "cancelled" || *s == "apicancelled") return {"terminal", *s};
  // IBKR's code 202 reports a cancelled order, so it proves the end even when neither status field
  // has caught up.
  for (const auto& e : r.errors)
    if (e.code == 202) return {"terminal", "cancelled"};
  std::string state = !state_status.empty() ? state_status : !status.empty() ? status : "unknown";
  // A live-sounding state counts only when the broker actually sent a status or an open order for
  // it; otherwise it stays unconfirmed.
  if ((r.status_seen || r.open_order_seen) && kLiveStates.count(state)) return {"live", state};
  return {"unconfirmed", state};
}

bool _stop_report_filled(const StopVerdict& v) { return v.verdict == "terminal" && status_word(v.state) == "filled"; }

// Cuts the fraction toward zero, so 12.9 shares become 12 and a size is not overstated. NaN,
// infinite values and numbers too large for 64 bits give 0, which means that 0 can also stand for
// "not readable".
std::int64_t _int_or_zero(const json& value) {
  Decimal d = decimal_text(value, Decimal::from_string("NaN"));
  if (!d.is_finite()) return 0;
  return d.to_integral(Rounding::Down).to_int64().value_or(0);
}

std::optional<long long> order_id_of(const json& value) {
  auto id = as_int(value);
  if (!id) return std::nullopt;
  return static_cast<long long>(*id);
}

// Terminal is the one verdict that proves the order gone. The ended_before mark separates an order
// that had already ended from one this cancel took off the shares, which matters to a caller
// deciding whether it must put a stop back.
StopVerdict _cancel_stop_confirmed(broker::IBKRBroker& broker, const json& order_id, double timeout) {
  const auto id = order_id_of(order_id);
  if (!id) return {"unconfirmed", "bad-id"};
  // What this session already knew: an order it saw end is not taken off the shares now.
  bool ended_already = false;
  // Must be read before the cancel is sent: afterwards, an order that had ended earlier and one
  // ended by this cancel would show the same status. A failure here merely leaves the flag false.
  try {
    if (broker.app())
      if (auto s = broker.app()->order_status(broker.app()->own_key(*id)))
        ended_already = kGoneRowStates.count(status_word(s->status)) > 0;
  } catch (...) {
  }
  broker::OrderReport report;
  try {
    report = broker.cancel_order(*id, timeout);
  } catch (const std::exception& e) {
    // A raised cancel is unconfirmed, not failed: the request may have reached the broker before
    // the error, so the order can be neither counted on nor treated as gone.
    return {"unconfirmed", "cancel raised " + failure_text(e)};
  } catch (...) {
    return {"unconfirmed", "cancel raised unknown failure"};
  }
  StopVerdict v = _classify_stop_report(report);
  // A cancel that comes after the order ended (an earlier session's cancel took effect, the
  // answer was lost) is refused with the order's final state: that proves it gone, but not
  // that this cancel took it off the shares.
  if (std::string ended = refused_cancel_state(report); !ended.empty()) {
    // The refusal upgrades an unconfirmed verdict to terminal, with ended_before set by the last
    // field.
    if (v.verdict != "terminal") return {"terminal", ended, true};
    v.ended_before = true;
  }
  if (ended_already && v.verdict == "terminal") v.ended_before = true;
  // Appends the codes of at most the last four errors; with six errors the loop starts at index 2.
  // The state is then no longer a plain status word, so a comparison with one will not match.
  if (v.verdict != "terminal" && !report.errors.empty()) {
    std::string codes;
    const std::size_t from = report.errors.size() > 4 ? report.errors.size() - 4 : 0;
    for (std::size_t i = from; i < report.errors.size(); ++i) {
      if (i > from) codes += ",";
      codes += std::to_string(report.errors[i].code);
    }
    v.state += ";err=" + codes;
  }
  return v;
}

// Picks the rows that could sell the symbol's shares, erring toward counting: an unfamiliar status
// counts as working, since dropping it could let a second SELL rest over the same shares.
std::vector<broker::OpenOrderListRow> _sell_cover_rows(const std::vector<broker::OpenOrderListRow>& rows,
                                                       std::string_view symbol) {
  std::vector<broker::OpenOrderListRow> out;
  for (const auto& r : rows) {
    if (!same_symbol(r.symbol, symbol)) continue;
    if (ascii_upper(trim_view(r.action)) != "SELL") continue;
    if (kGoneRowStates.count(status_word(r.status))) continue;
    // Previews are not working orders, so they must not block a real stop.
    if (r.what_if || ends_with(trim_view(r.order_ref), "-whatif")) continue;
    const std::string type = ascii_upper(trim_view(r.order_type));
    // Matches by part of the type, so "STP", "STP LMT", "TRAIL" and "TRAIL LIMIT" all count.
    const bool stop_like = type.find("STP") != std::string::npos || type.rfind("TRAIL", 0) == 0;
    // An order with a reference counts whatever its type, so a referenced limit exit blocks a stop
    // too. A plain limit SELL without a reference does not count.
    if (stop_like || !trim_view(r.order_ref).empty()) out.push_back(r);
  }
  return out;
}

std::string _describe_cover(const std::vector<broker::OpenOrderListRow>& rows) {
  if (rows.empty()) return "none";
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (i) out += ", ";
    out += fmt::format("order {} ({} {} sh{})", r.order_id, r.order_type, r.total_quantity,
                       trim_view(r.order_ref).empty() ? ", placed by hand in TWS" : "");
  }
  return out;
}

// Gives "filled", "gone", or an empty string when the report proves nothing. The empty answer must
// not be read as gone; the cover check then falls back to the listings.
std::string _reported_fate(broker::IBKRBroker& broker, long long order_id) {
  try {
    const broker::OrderReport report = broker.wait_for_order_report(order_id, FATE_PROBE_WAIT_S);
    const StopVerdict v = _classify_stop_report(report);
    if (v.verdict != "terminal") {
      // A cancel refused because the order had already ended names its final state.
      const std::string ended = refused_cancel_state(report);
      if (ended.empty()) return "";
      return ended == "filled" ? "filled" : "gone";
    }
    // A partial fill counts as filled even if the rest was cancelled: an order of 100 that sold 30
    // and was then cancelled changed the position, so the caller has to let the held quantity
    // settle.
    if (v.state == "filled" || _int_or_zero(json(report.filled)) > 0) return "filled";
    return "gone";
  } catch (...) {
    return "";
  }
}

// All three signs are required: no positive order id, a stop or trailing type, and an empty
// reference. A stop that carries a reference is not taken for one typed by hand.
bool _is_hand_stop(const broker::OpenOrderListRow& row) {
  const std::string type = ascii_upper(trim_view(row.order_type));
  const bool stop_like = type.find("STP") != std::string::npos || type.rfind("TRAIL", 0) == 0;
  return row.order_id <= 0 && stop_like && trim_view(row.order_ref).empty();
}

namespace {

// `hand_cover`: when given, stops typed in TWS do not count as covering; the shares they
// cover (in the last listing) are written there instead.
SellCoverAnswer sell_cover_check(broker::IBKRBroker& broker, std::string_view symbol,
                                 const std::vector<long long>& suspect_ids, Clock& clock,
                                 std::int64_t* hand_cover) {
  // Holds the suspects not yet proven gone. Ids of zero or less are dropped because no report
  // could be asked for them.
  std::set<long long> pending;
  for (long long id : suspect_ids)
    if (id > 0) pending.insert(id);
  // Counts complete listings in a row that lacked each suspect.
  std::map<long long, int> absences;
  SellCoverAnswer out;
  broker::OpenOrdersSnapshot last;
  const int polls = 1 + SELL_COVER_POLLS;
  for (int poll = 0; poll < polls; ++poll) {
    auto snap = take_snapshot(broker);
    last = snap ? *snap : broker::OpenOrdersSnapshot{};
    std::vector<broker::OpenOrderListRow> covering = _sell_cover_rows(last.rows, symbol);
    // Recounted from zero on each poll, otherwise the same stop of 40 shares would add up to 80
    // after two listings.
    if (hand_cover) {
      *hand_cover = 0;
      for (const auto& r : covering)
        if (_is_hand_stop(r)) *hand_cover += _int_or_zero(json(r.total_quantity));
      std::erase_if(covering, [](const auto& r) { return _is_hand_stop(r); });
    }
    // Uses the full suspect list rather than the shrinking pending set: a suspect already proven
    // gone may linger in a lagging listing and must not then be taken for a different order.
    const std::set<long long> suspects_given(suspect_ids.begin(), suspect_ids.end());
    bool other = false;
    for (const auto& r : covering)
      if (!(r.order_id > 0 && suspects_given.count(r.order_id))) other = true;
    // Returns at once, since more polling is meant to let cancels take effect and no cancel is
    // awaited for this order. The ids and the description include any suspects listed beside it.
    if (other) {
      std::vector<long long> ids;
      for (const auto& r : covering) ids.push_back(r.order_id);
      std::sort(ids.begin(), ids.end());
      return {"covered", ids, _describe_cover(covering), out.suspect_filled};
    }
    const std::set<long long> listed = listed_ids(last);
    // The iterator moves on through erase or next at the bottom of the loop, so an erased entry is
    // not touched again.
    for (auto it = pending.begin(); it != pending.end();) {
      const long long id = *it;
      bool gone = false;
      // The order's own terminal report proves it gone, whatever the listing (which can lag
      // a cancel, or not complete) shows.
      const std::string fate = _reported_fate(broker, id);
      if (fate == "filled" || fate == "gone") {
        gone = true;
        if (fate == "filled") out.suspect_filled = true;
      } else if (listed.count(id)) {
        absences[id] = 0;
      } else if (last.complete) {
        // One absence is not enough, because a listing can miss an order for a moment; two
        // complete listings in a row are needed.
        gone = ++absences[id] >= 2;
      } else {
        // An incomplete listing breaks the run. Absent, incomplete, absent counts 1, 0, 1, which
        // leaves the suspect pending.
        absences[id] = 0;
      }
      it = gone ? pending.erase(it) : std::next(it);
    }
    // A listing that did not complete cannot show that nothing else sells the shares.
    if (pending.empty() && last.complete) return {"clear", {}, "", out.suspect_filled};
    // No pause after the last poll, as no further listing follows it.
    if (poll + 1 < polls) clock.sleep(Seconds(SELL_COVER_PAUSE_S));
  }
  // Every suspect is proven gone and just the listing is in doubt. The final true marks this case,
  // the one form of "unknown" that a put-back may go past.
  if (pending.empty()) {
    return {"unknown", {},
            "the open-order list did not complete (IBKR's end of the list was missing or an order in it could not "
            "be read), so no other working SELL order can be ruled out",
            out.suspect_filled, true};
  }
  // Suspects that the last listing still shows as working are reported as "covered", which names a
  // concrete order and is stronger than "unknown".
  const std::set<long long> listed = listed_ids(last);
  std::vector<broker::OpenOrderListRow> still;
  for (const auto& r : last.rows)
    if (pending.count(r.order_id) && listed.count(r.order_id)) still.push_back(r);
  if (!still.empty()) {
    std::vector<long long> ids;
    for (const auto& r : still) ids.push_back(r.order_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return {"covered", ids, _describe_cover(still) + ", whose cancel has not taken effect yet,", out.suspect_filled};
  }
  // What remains are suspects neither proven gone nor shown as working. The listing_incomplete
  // mark is not set here, so a put-back is refused as well.
  std::vector<long long> ids(pending.begin(), pending.end());
  return {"unknown", ids,
          fmt::format("order(s) {} were sent a cancel that IBKR has not confirmed, and the open-order list {}",
                      join_ids(ids, ", "), last.complete ? "cannot yet prove them gone" : "did not complete"),
          out.suspect_filled};
}

}  // namespace

// The null pointer keeps stops typed in TWS among the covering orders, so they block a placement
// made through this check.
SellCoverAnswer _sell_cover_check(broker::IBKRBroker& broker, std::string_view symbol,
                                  const std::vector<long long>& suspect_ids, Clock& clock) {
  return sell_cover_check(broker, symbol, suspect_ids, clock, nullptr);
}

// Reads the cancels still queued in the risk state, so that orders from an earlier run count as
// suspects too. Entries without a text symbol, for another symbol or without a positive id are
// skipped one by one, while a failed load or parse gives an empty list.
std::vector<long long> _queued_cancel_ids(const V13Config& config, std::string_view symbol, Clock& clock) {
  std::vector<long long> out;
  try {
    const V13RiskState state = load_risk_state(config.paths.risk_state_path, clock);
    const std::string text = trim(state.pending_stop_cancels);
    if (text.empty()) return out;
    const json list = json::parse(text);
    if (!list.is_array()) return out;
    for (const auto& entry : list) {
      if (!entry.is_object()) continue;
      if (!entry.contains("symbol") || !entry["symbol"].is_string()) continue;
      if (!same_symbol(entry["symbol"].get<std::string>(), symbol)) continue;
      auto id = entry.contains("stop_order_id") ? order_id_of(entry["stop_order_id"]) : std::nullopt;
      if (id && *id > 0) out.push_back(*id);
    }
  } catch (...) {
    return {};
  }
  return out;
}

namespace {

// Every refusal before the send returns no order id. Once the order is sent the id is returned
// even if nothing confirmed it, so a caller must look at both the id and the confirmed flag.
StopPlacement place_stop_confirmed(broker::IBKRBroker& broker, std::string_view symbol_in, std::int64_t qty,
                                   const Decimal& stop_price, const std::string& order_ref, const Status& say,
                                   Clock& clock, double place_timeout, const std::vector<long long>& suspect_ids,
                                   const V13Config* config, bool puts_back_cancelled, bool beside_hand_stops) {
  const std::string symbol(symbol_in);
  try {
    // The queued cancels are merged in without duplicates, so the caller need not know about them.
    std::vector<long long> suspects = suspect_ids;
    if (config) {
      for (long long id : _queued_cancel_ids(*config, symbol, clock))
        if (std::find(suspects.begin(), suspects.end(), id) == suspects.end()) suspects.push_back(id);
    }
    std::int64_t by_hand = 0;
    const SellCoverAnswer cover =
        sell_cover_check(broker, symbol, suspects, clock, beside_hand_stops ? &by_hand : nullptr);
    // A suspect's fill may not yet show in the broker's positions. Without this pause the stop
    // could be sized for shares that were just sold.
    if (cover.suspect_filled) clock.sleep(Seconds(SUSPECT_FILL_SETTLE_S));

    // Adds up all stock rows of the symbol and is read after the cover check, so that fills seen
    // there can be reflected in it. An unreadable position refuses the stop instead of trusting
    // the requested size.
    Decimal held_total(0);
    try {
      for (const auto& p : broker::stock_positions(broker.positions()))
        if (same_symbol(p.symbol, symbol)) held_total += p.quantity;
    } catch (const std::exception& e) {
      return {std::nullopt, false,
              "live position unreadable (" + failure_text(e) + ") -- NO stop placed; the next stop check retries"};
    }
    // Part shares are cut off, so 10.7 held becomes 10. A non-finite total becomes 0, and that or
    // a short position is refused just below.
    const std::int64_t held = held_total.is_finite() ? held_total.to_integral(Rounding::Down).to_int64().value_or(0) : 0;
    if (held <= 0) {
      return {std::nullopt, false,
              fmt::format("{}: the account holds no {} long (broker quantity {}) -- NO stop placed", NO_LONG_HELD,
                          symbol, held)};
    }
    std::int64_t quantity = qty;
    // The request is lowered to the holding but not raised to it: asked for 100 with 80 held gives
    // 80, asked for 50 with 80 held stays 50.
    if (held < qty) {
      if (say) say(fmt::format("stop placement: {} holds {} sh now (not {}); the stop covers {}.", symbol, held, qty, held));
      quantity = held;
    }
    // Beside a stop typed in TWS only the shares it leaves uncovered get a stop: the two
    // together never exceed the long.
    if (by_hand > 0) {
      if (held - by_hand <= 0) {
        return {std::nullopt, false,
                fmt::format("{}: {} holds {} sh and the stop(s) typed in TWS already cover {} sh -- NO stop placed",
                            SELL_COVERED, symbol, held, by_hand)};
      }
      // With 100 held, 40 of them under a hand-typed stop and 100 requested, the new stop covers
      // 60. A request of 50 fits within those 60 and is left alone.
      if (quantity > held - by_hand) {
        if (say)
          say(fmt::format("stop placement: {} holds {} sh, {} of them under the stop typed in TWS; the stop covers {}.",
                          symbol, held, by_hand, held - by_hand));
        quantity = held - by_hand;
      }
    }
    // Tested after the position is read, so an empty account is reported as no long held rather
    // than as covered.
    if (cover.answer == "covered") {
      return {std::nullopt, false,
              fmt::format("{}: {} holds {} sh and {} still works -- NO stop placed [orders: {}]", SELL_COVERED, symbol,
                          held, cover.detail, join_ids(cover.order_ids, ","))};
    }
    // Both conditions are needed to go on: the caller is putting back a stop it cancelled, and the
    // listing is all that is in doubt. A suspect with an unproven cancel still refuses, since it
    // might sell the same shares.
    if (cover.answer == "unknown" && !(puts_back_cancelled && cover.listing_incomplete)) {
      return {std::nullopt, false,
              fmt::format("{}: {} holds {} sh; {} -- NO stop placed [orders: {}]", SELL_COVER_UNKNOWN, symbol, held,
                          cover.detail, join_ids(cover.order_ids, ",")),
              cover.listing_incomplete};
    }
    if (cover.answer == "unknown") {
      // The put-back leaves the account as it was only when nothing sells beside the old
      // stop's place: a SELL this session knows to work (an exit resting in a halt) refuses it.
      const std::vector<broker::OpenOrderListRow> known = known_working_sells(broker, symbol, suspects);
      if (!known.empty()) {
        std::vector<long long> ids;
        for (const auto& r : known) ids.push_back(r.order_id);
        return {std::nullopt, false,
                fmt::format("{}: {} holds {} sh and {} still works (the open-order list did not complete, this "
                            "session knows it) -- NO stop placed [orders: {}]",
                            SELL_COVERED, symbol, held, _describe_cover(known), join_ids(ids, ","))};
      }
    }
    if (cover.answer == "unknown" && say)
      say(fmt::format("stop placement: {}: the open-order list did not complete; placing anyway, because this stop "
                      "puts back the one just cancelled ({} sh) and leaves nothing more able to sell than before.",
                      symbol, quantity));
    long long order_id = 0;
    try {
      order_id = broker.place_stock_stop_order(symbol, quantity, stop_price, true, order_ref, false);
    } catch (const std::exception& e) {
      // No id was returned by the call, so there is none to pass on to the caller.
      return {std::nullopt, false, "place raised " + failure_text(e)};
    }
    broker::OrderReport report;
    try {
      report = broker.wait_for_order_report(order_id, place_timeout);
    } catch (const std::exception& e) {
      // The order was already sent and may be working at the broker. The id is returned so that
      // the caller can follow it up and not treat it as an order that was never placed.
      return {order_id, false, "verdict=unconfirmed,state=unknown — report wait raised " + failure_text(e)};
    }
    const StopVerdict v = _classify_stop_report(report);
    std::string detail = "verdict=" + v.verdict + ",state=" + v.state;
    // The hint is added for unconfirmed verdicts too, as a report may carry errors before it
    // carries a final state.
    if (v.verdict != "live") detail += _stop_rejection_hint(report);
    return {order_id, v.verdict == "live", detail};
  } catch (const std::exception& e) {
    return {std::nullopt, false, "stop placement failed (" + failure_text(e) + ") -- NO stop placed"};
  } catch (...) {
    return {std::nullopt, false, "stop placement failed -- NO stop placed"};
  }
}

}  // namespace

// Stops typed in TWS count as cover here, so one of them refuses the placement whatever its size.
StopPlacement _place_stop_confirmed(broker::IBKRBroker& broker, std::string_view symbol, std::int64_t qty,
                                    const Decimal& stop_price, const std::string& order_ref, const Status& say,
                                    Clock& clock, double place_timeout, const std::vector<long long>& suspect_ids,
                                    const V13Config* config, bool puts_back_cancelled) {
  return place_stop_confirmed(broker, symbol, qty, stop_price, order_ref, say, clock, place_timeout, suspect_ids,
                              config, puts_back_cancelled, false);
}

// The one entry that sizes the stop around hand-typed stops. It does not act as a put-back, so an
// incomplete listing refuses the placement.
StopPlacement _place_stop_beside_hand_stops(broker::IBKRBroker& broker, std::string_view symbol, std::int64_t qty,
                                            const Decimal& stop_price, const std::string& order_ref,
                                            const Status& say, Clock& clock, const std::vector<long long>& suspect_ids,
                                            const V13Config* config, double place_timeout) {
  return place_stop_confirmed(broker, symbol, qty, stop_price, order_ref, say, clock, place_timeout, suspect_ids,
                              config, false, true);
}

// Lists the orders that would still sell the symbol's shares if the replaced stop were cancelled.
// A listing that raised also gives an empty result, so empty is not proof that nothing else sells.
std::vector<broker::OpenOrderListRow> _cover_besides(broker::IBKRBroker& broker, std::string_view symbol,
                                                     std::optional<long long> replaced,
                                                     const std::vector<long long>& suspect_ids) {
  std::vector<broker::OpenOrderListRow> out;
  auto snap = take_snapshot(broker);
  if (!snap) return out;
  const auto rows = _sell_cover_rows(snap->rows, symbol);
  // A stop that no longer works protects nothing by being kept.
  if (replaced && std::none_of(rows.begin(), rows.end(), [&](const auto& r) { return r.order_id == *replaced; }))
    return out;
  for (const auto& r : rows) {
    if (replaced && r.order_id == *replaced) continue;
    if (r.order_id > 0 && std::find(suspect_ids.begin(), suspect_ids.end(), r.order_id) != suspect_ids.end()) continue;
    out.push_back(r);
  }
  return out;
}

// True when every selling row is a stop without an order reference and together they reach the
// held size: 60 and 40 cover 100, while 60 and 30 do not. A failed or incomplete listing, no rows
// or nothing held gives false.
bool _own_stops_cover_fully(broker::IBKRBroker& broker, std::string_view symbol, std::int64_t held) {
  auto snap = take_snapshot(broker);
  if (!snap || !snap->complete || held <= 0) return false;
  const auto rows = _sell_cover_rows(snap->rows, symbol);
  if (rows.empty()) return false;
  std::int64_t total = 0;
  for (const auto& r : rows) {
    const std::string type = ascii_upper(trim_view(r.order_type));
    const bool stop_like = type.find("STP") != std::string::npos || type.rfind("TRAIL", 0) == 0;
    // A single row of another kind spoils the answer, because its shares may not be protected by a
    // stop at all.
    if (!trim_view(r.order_ref).empty() || !stop_like) return false;
    total += _int_or_zero(json(r.total_quantity));
  }
  return total >= held;
}

// Uses the last two errors, each cut to 140 bytes, and adds an instruction when a known keyword
// appears. It gives an empty text on failure, so building the hint cannot turn a placement result
// into an exception.
std::string _stop_rejection_hint(const broker::OrderReport& report) {
  try {
    if (report.errors.empty()) return "";
    const std::size_t from = report.errors.size() > 2 ? report.errors.size() - 2 : 0;
    std::string errors;
    for (std::size_t i = from; i < report.errors.size(); ++i) {
      if (i > from) errors += "; ";
      std::string msg = report.errors[i].message.substr(0, 140);
      errors += fmt::format("IBKR {}: {}", report.errors[i].code, msg);
    }
    const std::string lower = ascii_lower(errors);
    for (const auto& h : kStopRejectHints)
      if (lower.find(h.keyword) != std::string::npos)
        return fmt::format(" \xe2\x80\x94 {} \xe2\x80\x94 WHAT TO DO: {}", errors, h.hint);
    return " \xe2\x80\x94 " + errors;
  } catch (...) {
    return "";
  }
}

// Three answers: true when the id is listed, even in an incomplete listing; false when a complete
// listing lacks it; none when the listing failed or did not complete.
std::optional<bool> _order_in_open_orders(broker::IBKRBroker& broker, long long order_id) {
  auto snap = take_snapshot(broker);
  if (!snap) return std::nullopt;
  for (const auto& r : snap->rows)
    if (r.order_id == order_id) return true;
  if (snap->complete) return false;
  return std::nullopt;
}

// Stricter than the cover filter, because a match here may be adopted as the position's
// protection: the type must be exactly a stop or stop limit, so trailing stops are left out, and
// the status must be live.
StopMatch _match_protective_stops(const std::vector<broker::OpenOrderListRow>& rows, std::string_view symbol) {
  StopMatch out{"none", {}};
  for (const auto& r : rows) {
    if (!same_symbol(r.symbol, symbol)) continue;
    if (ascii_upper(trim_view(r.action)) != "SELL") continue;
    // A preview never rests at the broker, so it protects nothing.
    if (r.what_if || ends_with(trim_view(r.order_ref), "-whatif")) continue;
    const std::string type = ascii_upper(trim_view(r.order_type));
    if (type != "STP" && type != "STP LMT") continue;
    // Wraps the row's status in a report so that the shared classification judges it. The seen
    // flag has to be set, or a submitted row would come out as unconfirmed.
    broker::OrderReport seen;
    seen.open_order_seen = true;
    seen.state_status = r.status;
    if (_classify_stop_report(seen).verdict != "live") continue;
    out.rows.push_back(r);
  }
  // The caller can link a stop on "one"; two or more are ambiguous, since nothing in the rows
  // tells which is the intended one.
  out.verdict = out.rows.empty() ? "none" : out.rows.size() == 1 ? "one" : "ambiguous";
  return out;
}

StopMatch _find_linkable_broker_stop(broker::IBKRBroker& broker, std::string_view symbol) {
  try {
    return _match_protective_stops(broker.list_open_orders(), symbol);
  } catch (...) {
    // A failed listing gives the same "none" as a listing without a match, so this answer alone
    // does not prove that no stop rests at the broker.
    return {"none", {}};
  }
}

// Prefers the shares still open: a stop of 100 with 60 remaining covers 60. When remaining is zero
// or unreadable, the total quantity is used, and 0 comes back if that is empty as well.
std::int64_t _stop_covered_qty(const broker::OrderReport& report) {
  const std::int64_t remaining = _int_or_zero(json(report.remaining));
  if (remaining != 0) return remaining;
  const std::int64_t total = _int_or_zero(json(report.total_quantity));
  if (total != 0) return total;
  return 0;
}

}  // namespace orvik::live
