/*
 * Sends the decision cycle's orders to the broker and returns one JSON row per decision. `run`
 * places the orders in sequence, then waits on the exits, then on the entries, and finally follows
 * unfinished entries until the order window ends. The planned book is edited in place along the
 * way, so on return it reflects what was bought, sold or left without a stop. Transmission can
 * drop to what-if in the middle of a run and does not come back. A broker failure on one order is
 * caught and reported in that order's row, and the remaining orders go on.
 */
#include "orvik_trader/live/v1_4/cycle/submission.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/v1_4/book/fill_followup.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/stop_repair.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/risk/decisions.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4_base/trade_signal.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// The result is dropped into the middle of an alert sentence, so an empty build value yields a
// phrase that still reads well there instead of a blank.
std::string setup_guide_address() {
  const std::string url = build_value("SUPPORT_URL");
  return url.empty() ? std::string("on the product's support site") : url;
}

namespace {

// Minutes are taken modulo 60 after dividing the whole count, so 34205 s gives 9 h, 570 % 60 = 30
// min and 5 s: "09:30:05".
std::string hh_mm_ss(std::chrono::seconds t) {
  const auto s = t.count();
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

// Subtracts local midnight from the Eastern wall-clock time, so the result compares directly with
// the window bounds in the config, also on days when the clocks change. The cast drops fractions
// of a second.
std::chrono::seconds time_of_day(Clock& clock) {
  const auto local = to_eastern(clock.utc_now()).get_local_time();
  return std::chrono::duration_cast<std::chrono::seconds>(local - date::floor<date::days>(local));
}

// Both bounds count as inside the window. Because the time is cut to whole seconds, an order at
// 0.9 s past the end second is still inside.
bool outside_window(const V13Config& config, Clock& clock) {
  const auto now = time_of_day(clock);
  return now < config.order_window_start || now > config.order_window_end;
}

// Today's order-window end as an instant.
SysTime window_end_at(const V13Config& config, Clock& clock) {
  // The bound is added to the local midnight and then converted as a local time, so the UTC offset
  // in force at that hour is applied.
  const date::local_days today{eastern_date(clock.utc_now())};
  return from_eastern(date::local_seconds(today) + config.order_window_end);
}

// An absent value becomes JSON null, which keeps it distinct from a price of zero. Present values
// are written as text so no decimal digits are lost to a floating-point number.
json opt_text(const std::optional<Decimal>& v) { return v ? json(v->to_string()) : json(nullptr); }

// Row for an order that did not get as far as monitoring. It carries `submit_error` where a
// monitored row carries `monitor_error`; the order id and stop id are blank and the reports null.
json skipped_row(const SignalDecision& d, bool transmit, const std::string& error, const json& snapshot) {
  json row = decision_fields(d);
  row["order_id"] = "";
  row["transmit"] = transmit;
  row["submit_error"] = error;
  row["ibkr_order_report"] = nullptr;
  row["ibkr_position_report"] = nullptr;
  row["stop_order_id"] = "";
  row["stop_order_report"] = nullptr;
  row["ibkr_account_snapshot"] = snapshot;
  return row;
}

// Renders the errors in the style of a Python list of dicts for the alert text; no errors give
// "[]".
std::string error_rows_text(const std::vector<broker::ErrorRow>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{{'request_id': {}, 'code': {}, 'message': '{}'}}", errors[i].request_id, errors[i].code,
                       errors[i].message);
  }
  return out + "]";
}

// A stop id as the number the broker gave, "" without one.
json id_or_blank(std::string_view id) {
  // Text that is not a finite number, or has no 64-bit integer value, ends as "" in the row
  // instead of raising an error.
  const auto n = Decimal::parse(trim_view(id));
  if (!n || !n->is_finite()) return "";
  const auto v = n->to_int64();
  return v ? json(*v) : json("");
}

// A quantity that is not finite or does not fit 64 bits counts as 0 shares, so callers can
// subtract and compare without a further check.
std::int64_t whole(const Decimal& d) {
  if (!d.is_finite()) return 0;
  return d.to_integral().to_int64().value_or(0);
}

// The sell follow-up and the fill count take their report in this keyed form, with the
// confirmation flag as the words "True" and "False". The row in the result uses
// `position_report_json` instead, where the flag stays as it is in the target.
PositionReport as_position_report(const broker::PositionTarget& t) {
  return {{"starting_quantity", t.starting_quantity},
          {"target_quantity", t.target_quantity},
          {"final_quantity", t.final_quantity},
          {"filled_delta_by_position", t.filled_delta_by_position},
          {"position_confirmed", t.position_confirmed ? "True" : "False"}};
}

void alert(const V13Config& config, Clock& clock, const std::string& text, json payload) {
  emit_event(config, clock, "risk_alert", text, payload);
}

// Adds the level to whatever payload is passed in, so a symbol or quantity already there is kept.
json important(json payload = json::object()) {
  payload["alert_level"] = "important";
  return payload;
}

// An order the broker call accepted, carried from `place` to `monitor`. It holds its own copy of
// the transmit flag because the submission's flag may drop after this order went out.
struct Placed {
  SignalDecision decision;
  long long order_id = 0;
  // Has two meanings. For a prepared exit it is the number of shares being sold; otherwise it is
  // the broker's position before the order, or 0 in what-if.
  std::int64_t starting_qty = 0;
  bool transmit = false;
  // True when the exit went through `_prepare_safe_sell`. From then on the old stop counts as
  // cancelled, so an exit that does not sell has to put a stop back or flag the position.
  bool safe_sold = false;
  // A safe sell's preparation: the shares beside the sale that are not sold.
  SafeSell prep;
};

// A transmitted BUY still followed after its first look: `protected_qty` shares are under
// the stop the record in the working book names.
struct EntryFollow {
  // An index into the monitored rows and not a pointer, because that vector still grows while
  // later orders are monitored.
  std::size_t row = 0;
  Placed placed;
  std::int64_t protected_qty = 0;
  // Set once the full quantity is bought, the order has ended, or the closing pass has dealt with
  // it. Polling skips it from then on.
  bool done = false;
};

// Holds the state of a single submission. The constructor stores references, so its arguments have
// to outlive the object, and `run` moves its result rows out, so an instance serves one call.
class Submission {
 public:
  Submission(broker::IBKRBroker& broker, bool transmit, const ManagedBook& open_positions, ManagedBook& planned,
             const V13Config& config, const Settings* settings, const broker::AccountSnapshot& snapshot,
             const Status& say, Clock& clock)
      : broker_(broker),
        transmit_(transmit),
        open_(open_positions),
        planned_(planned),
        config_(config),
        settings_(settings),
        snapshot_(snapshot),
        say_(say),
        clock_(clock) {}

  // Checks the window once up front, places everything, and only then starts waiting. Placing
  // first means a slow fill on one order does not hold back the sending of the next.
  std::vector<json> run(const std::vector<SignalDecision>& orders) {
    if (transmit_ && outside_window(config_, clock_)) {
      const std::string now = hh_mm_ss(time_of_day(clock_));
      alert(config_, clock_,
            "Order window closed by submission time (ET " + now + " > " + hh_mm_ss(config_.order_window_end) +
                "); pre-submission work (earnings/HMDS) overran \xe2\x80\x94 NOT transmitting this cycle (decision "
                "computed in what-if). Positions remain protected by resting GTC stops.",
            important());
      orvik::say(say_, "V1.4 ORDER WINDOW CLOSED at submission (ET " + now +
                           "); downgrading to what-if \xe2\x80\x94 no orders sent.");
      // The cycle still runs to its end in what-if, so the caller gets a row per decision even
      // though nothing is sent.
      transmit_ = false;
    }
    // Written before the first order goes out, so the day stays marked even if the process ends
    // during submission. What-if runs and empty order lists leave the mark alone.
    if (transmit_ && !orders.empty())
      _record_decision_day(LAST_DECISION_SUBMIT_DATE, eastern_date(clock_.utc_now()));
    // Cancel-confirm retries for exits stop 20 seconds before the window ends, which leaves time
    // to send the sale itself. An end of 15:50:00 gives a deadline of 15:49:40.
    retry_deadline_ = window_end_at(config_, clock_) - std::chrono::seconds(20);

    // Sequence matters here: `place` may find the window closed partway through, and then the
    // orders later in this list are the ones that become what-if.
    for (const SignalDecision& d : _ordered_for_submission(orders)) place(d);
    // Exits first: a position whose stop was cancelled for its exit is settled before any
    // entry is waited on.
    for (const Placed& p : placed_)
      if (p.decision.action == "SELL") monitor(p);
    for (const Placed& p : placed_)
      if (p.decision.action != "SELL") monitor(p);
    follow_entries();
    // A transmitted entry that bought nothing (or whose follow-up failed before it
    // protected anything) must not reach the state file as its planned record.
    for (const Placed& p : placed_)
      if (p.transmit && p.decision.action == "BUY" && !protected_.count(p.decision.symbol))
        planned_.erase(p.decision.symbol);
    // Skipped rows come first and monitored rows after them, so the result does not follow the
    // order of submission. Look rows up by symbol, not by position.
    std::vector<json> out = std::move(skipped_);
    for (auto& r : monitored_) out.push_back(std::move(r));
    return out;
  }

 private:
  // Ends an order before it reaches `placed_`, so it is neither monitored nor followed. In what-if
  // the planned record of a BUY is kept, because the plan itself is the result there.
  void skip(const SignalDecision& d, bool transmit, const std::string& error) {
    skipped_.push_back(skipped_row(d, transmit, error, json(snapshot_)));
    // A transmitted entry that was never placed bought nothing.
    if (transmit && d.action == "BUY") planned_.erase(d.symbol);
  }

  // Takes one decision through conversion, the window check, the checks for its side and the
  // broker call. A return before the last line leaves a skipped row behind; reaching the last line
  // hands the order to `monitor`.
  void place(const SignalDecision& d) {
    const std::string& symbol = d.symbol;
    std::optional<TradeSignal> signal;
    try {
      signal = signal_to_trade_signal(d);
    } catch (const std::exception& e) {
      skip(d, transmit_, describe(e));
      return;
    }
    // With delayed paper data a BUY limit is multiplied by the cushion and rounded to cents. Only
    // the signal changes; the decision, and so the result row, keeps the original limit.
    if (d.action == "BUY" && signal->limit_price && broker_.paper_trial_delayed_active())
      signal->limit_price = money(*signal->limit_price * decimal_from(PAPER_DELAYED_BUY_LIMIT_CUSHION));

    // Repeated for each order because preparing an earlier exit can take long enough to pass the
    // window's end. Once the flag has dropped, this branch is not entered again, so the alert goes
    // out a single time.
    if (transmit_ && outside_window(config_, clock_)) {
      const std::string now = hh_mm_ss(time_of_day(clock_));
      alert(config_, clock_,
            "Order window closed MID-SUBMISSION (ET " + now +
                "); earlier cancel-confirm retries overran \xe2\x80\x94 remaining orders (from " + symbol +
                ") are computed what-if only, NOT transmitted. Positions remain protected by resting GTC stops.",
            important());
      orvik::say(say_, "V1.4 ORDER WINDOW CLOSED mid-submission (ET " + now +
                           "); remaining orders downgraded to what-if.");
      transmit_ = false;
    }

    Placed p;
    p.decision = d;
    p.transmit = transmit_;
    const auto held = open_.find(symbol);
    // The preparation needs the position's record from the open book. A SELL without one, or one
    // in what-if, takes the plain path below.
    if (transmit_ && d.action == "SELL" && held != open_.end()) {
      SafeSell prep;
      try {
        SafeSellOptions opts;
        opts.context = "decision-cycle exit";
        opts.cancel_confirm_retries = EXIT_CANCEL_CONFIRM_RETRIES;
        opts.retry_deadline = retry_deadline_;
        prep = _prepare_safe_sell(broker_, config_, symbol, held->second, say_, opts, clock_);
      } catch (const std::exception& e) {
        // An exception is turned into a deferral with 0 shares, so the check below handles it like
        // an ordinary refusal and the sale is not sent.
        prep = {0, "safe-sell preparation raised " + describe(e)};
      }
      // Two ways to stop: a stated reason to defer, or no reason but nothing left to sell, which
      // is reported as already flat.
      if (prep.defer_reason || prep.shares <= 0) {
        const std::string why = prep.defer_reason ? *prep.defer_reason : "already flat at the broker";
        orvik::say(say_, symbol + ": exit NOT submitted (" + why + ").");
        skip(d, transmit_, "safe-sell skipped: " + why);
        return;
      }
      // The size comes from the preparation, not from the decision. If the decision says 100 and
      // the preparation finds 60, the order is for 60 and its fill is later judged against 60.
      signal->quantity = prep.shares;
      p.starting_qty = prep.shares;
      p.safe_sold = true;
      p.prep = prep;
    } else {
      if (transmit_ && d.action == "BUY") {
        // A leftover SELL of the symbol whose cancel is not proven could sell the new
        // shares beside their stop: no entry until the queue has let it go.
        const std::vector<long long> queued = _queued_cancel_ids(config_, symbol, clock_);
        // Nonempty means a cancel is still unproven. The ids are listed in the row and the message
        // so the orders can be found at the broker.
        if (!queued.empty()) {
          std::string ids;
          for (long long id : queued) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
          const std::string why = "order(s) " + ids + " of " + symbol + " still queued for cancel, not proven gone";
          orvik::say(say_, symbol + ": entry NOT submitted (" + why + ").");
          skip(d, transmit_, "entry skipped: " + why);
          return;
        }
        // An earlier run's BUY still resting (a run killed after its entries went out) would
        // buy the name twice beside this one.
        if (const std::optional<std::string> why = working_bot_buy(symbol)) {
          orvik::say(say_, symbol + ": entry NOT submitted (" + *why + ").");
          skip(d, transmit_, "entry skipped: " + *why);
          return;
        }
      }
      try {
        // Fills are measured as the change from this number, so it has to be read before the order
        // goes out. Starting at 50 and later holding 150 means 100 bought. If it cannot be read,
        // the order is skipped, as its fill could not be told.
        p.starting_qty = transmit_ ? whole(broker::ibkr_position_quantity(broker_, symbol)) : 0;
      } catch (const std::exception& e) {
        const std::string why = e.what();
        alert(config_, clock_,
              symbol + ": could not read the broker position before submitting " + d.action + " (" + why +
                  ") \xe2\x80\x94 this order SKIPPED; the remaining orders are still submitted and monitored.",
              json{{"symbol", symbol}});
        orvik::say(say_, symbol + ": starting-position read FAILED (" + why + "); skipping this order.");
        skip(d, transmit_, "starting-qty read failed: " + why);
        return;
      }
    }
    try {
      // Passes the current flag, so after a mid-run downgrade the order is still placed as what-if
      // and gets a report.
      p.order_id = broker_.place_signal_order(*signal, transmit_);
    } catch (const std::exception& e) {
      const std::string why = e.what();
      alert(config_, clock_,
            symbol + ": " + d.action + " order FAILED to submit (" + why +
                ") \xe2\x80\x94 skipped; other orders still submitted + monitored.",
            json{{"symbol", symbol}});
      orvik::say(say_, symbol + ": " + d.action + " submit FAILED (" + why + "); continuing with the remaining orders.");
      skip(d, transmit_, why);
      return;
    }
    // Only orders whose broker call returned an id get here; the passes in `run` work through this
    // list.
    placed_.push_back(std::move(p));
  }

  // Why no BUY may go out for the symbol because of the bot's own working BUY orders: one
  // of them works on it, or the open-order list (read once per submission) did not complete
  // and cannot rule one out. None when the way is clear.
  std::optional<std::string> working_bot_buy(const std::string& symbol) {
    // The first transmitted BUY that gets this far pays for the read and later ones reuse it. A
    // read that throws is kept as an empty listing plus its reason, so it is not tried again for
    // the next symbol.
    if (!listing_) {
      try {
        listing_ = broker_.open_orders_listing();
      } catch (const std::exception& e) {
        listing_ = broker::OpenOrdersSnapshot{};
        listing_failure_ = describe(e);
      }
    }
    // The colon closes the prefix: with a prefix of "bot", the reference "bot:x" matches and
    // "bot2:x" does not.
    const std::string own = order_ref_prefix(settings_) + ":";
    for (const auto& r : listing_->rows) {
      if (ascii_upper(trim_view(r.action)) != "BUY" || normalize_symbol(r.symbol) != normalize_symbol(symbol)) continue;
      // What-if orders and orders without the bot's reference do not block an entry, so a BUY the
      // investor placed by hand is left out of account.
      if (r.what_if || !trim_view(r.order_ref).starts_with(own) || trim_view(r.order_ref).ends_with("-whatif")) continue;
      // Compared in lower case, and both spellings of cancelled are accepted. A blank or
      // unfamiliar status is treated as still working, which errs toward not buying twice.
      const std::string status = ascii_lower(trim_view(r.status));
      if (status == "filled" || status == "cancelled" || status == "canceled" || status == "apicancelled" ||
          status == "inactive" || status == ascii_lower(broker::NOT_OPEN_STATUS))
        continue;
      return fmt::format("the bot's BUY order {} of {} is still working ({} sh, {})", r.order_id, symbol,
                         r.total_quantity, r.status.empty() ? std::string("status unknown") : r.status);
    }
    // Tested after the rows, so a working order that was found gives the more precise reason. An
    // incomplete list blocks the entry even when no row matched.
    if (!listing_->complete)
      return "the open-order list " +
             (listing_failure_.empty() ? std::string("did not complete") : "failed (" + listing_failure_ + ")") +
             ", so a working BUY of the bot's for " + symbol + " cannot be ruled out";
    return std::nullopt;
  }

  // Waits for the order's report and, for a transmitted order, runs the follow-up. An exception
  // ends up in the row and in `_phase2_monitor_failed`, so the caller's loop carries on with the
  // next order.
  void monitor(const Placed& p) {
    const SignalDecision& d = p.decision;
    const std::string& symbol = d.symbol;
    json row = decision_fields(d);
    row["order_id"] = p.order_id;
    row["transmit"] = p.transmit;
    // Filled in before the first broker call. If that call throws, the row still has its usual
    // shape and says that monitoring did not complete.
    row["ibkr_order_report"] = json{{"status", "unknown"}, {"errors", json::array({"post-submit monitoring did not complete"})}};
    row["ibkr_position_report"] = nullptr;
    row["stop_order_id"] = "";
    row["stop_order_report"] = nullptr;
    row["monitor_error"] = "";
    row["ibkr_account_snapshot"] = json(snapshot_);
    std::optional<EntryFollow> follow;
    try {
      // What-if orders have their own wait time, and nothing further is done for them once the
      // report is in.
      const broker::OrderReport report = broker_.wait_for_order_report(
          p.order_id, p.transmit ? ORDER_REPORT_WAIT_TRANSMIT_S : ORDER_REPORT_WAIT_WHATIF_S);
      row["ibkr_order_report"] = order_report_json(report);
      // Errors in the report do not end the monitoring, because an order that drew a warning may
      // still have filled and would then need its stop.
      if (p.transmit && !report.errors.empty()) {
        alert(config_, clock_,
              symbol + ": " + d.action + " order report carried warning(s)/error(s) (" + error_rows_text(report.errors) +
                  ") \xe2\x80\x94 verifying the broker position and protecting any fill anyway.",
              important());
      }
      if (p.transmit) follow = follow_up(p, report, row);
    } catch (const std::exception& e) {
      row["monitor_error"] = describe(e);
      _phase2_monitor_failed(config_, symbol, d.action, planned_, p.safe_sold, e, say_, clock_);
    }
    // Outside the try, so a placed order gets its row even when its monitoring failed. If the
    // follow-up threw, `follow` is empty and the order is not watched any further.
    monitored_.push_back(std::move(row));
    if (follow) {
      // Can be set only now, since the row has just received its place in the vector.
      follow->row = monitored_.size() - 1;
      follows_.push_back(std::move(*follow));
    }
  }

  // Steps after the report of a transmitted order; a BUY that may still buy shares comes
  // back to be followed.
  std::optional<EntryFollow> follow_up(const Placed& p, const broker::OrderReport& report, json& row) {
    const SignalDecision& d = p.decision;
    const std::string& symbol = d.symbol;
    const Decimal start(static_cast<long long>(p.starting_qty));
    // For a prepared exit the order was sized from the preparation, so that size is the target and
    // not the decision's quantity.
    const Decimal order_qty(static_cast<long long>(p.safe_sold ? p.starting_qty : d.quantity));
    // An exit is judged in the bot's own shares, never by the investor's beside them.
    const broker::PositionTarget target =
        p.safe_sold ? _wait_for_bot_sale(broker_, symbol, p.prep, p.starting_qty, POSITION_CONFIRM_WAIT_S, say_)
                    : broker::wait_for_position_target(broker_, symbol, d.action, start, order_qty,
                                                       POSITION_CONFIRM_WAIT_S, say_);
    row["ibkr_position_report"] = position_report_json(target);
    const PositionReport position_report = as_position_report(target);

    // Orders that may still be working after a failed cancel. While one is listed, no stop is put
    // back here, since the stop and the order could both sell the same shares.
    std::vector<long long> suspects;
    if (p.safe_sold && !target.position_confirmed) {
      // A rest of the exit must not keep working while the position gets its stop back or a
      // resized one, so it is cancelled before the fill is judged.
      const StopVerdict v = _cancel_stop_confirmed(broker_, json(p.order_id));
      orvik::say(say_, fmt::format("{}: exit order {} did not fully fill; cancel ({}/{}).", symbol, p.order_id,
                                   v.verdict, v.state));
      if (v.verdict != "terminal") {
        suspects.push_back(p.order_id);
        // Queued with the extended-hours kind, unlike an entry's cancel in `follow_entries`, which
        // uses the plain stop kind.
        _record_pending_cancel(config_, clock_, symbol, json(p.order_id), say_, CANCEL_KIND_ETH_CHILD);
        alert(config_, clock_,
              fmt::format("{}: the exit order {} did not fill and could not be confirmed cancelled \xe2\x80\x94 it is "
                          "queued for re-cancel. Verify it is not still resting.",
                          symbol, p.order_id),
              important());
      }
    }

    std::int64_t filled = _actual_filled_quantity(position_report);
    if (d.action == "BUY") {
      if (target.position_confirmed) {
        // A confirmed position whose report counts no fill is measured again at the broker.
        // Holding 130 after starting at 30 gives 100; a drop below the start counts as 0.
        if (filled <= 0) filled = std::max<std::int64_t>(0, whole(broker::ibkr_position_quantity(broker_, symbol)) - p.starting_qty);
        if (filled <= 0) {
          orvik::say(say_, "WARNING: " + symbol + " BUY confirmed but 0 shares measured as filled; not placing a stop.");
          return std::nullopt;
        }
        if (!planned_.count(symbol)) return std::nullopt;
        EntryFollow f;
        f.placed = p;
        // The first shares get their stop before the rest of the order is waited for. With 40 of
        // 100 bought, 40 are protected now and the entry stays on the follow list.
        protect(f, filled, row);
        f.done = filled >= d.quantity;
        return f;
      }
      // Asked only when no share was bought; a fill proves that the order was accepted.
      if (filled <= 0 && _order_not_accepted_by_tws(report)) {
        held_by_tws(p, report);
        // Nothing was bought unless the cancel met a fill: the follow-up measures that.
      }
      // Returned with nothing protected yet, so the first fill seen while following gets the
      // initial stop and the opened event.
      EntryFollow f;
      f.placed = p;
      return f;
    }

    // A partial sale is settled like a full one: `sold` works out what remains and which stop
    // covers it.
    if (target.position_confirmed || filled > 0) {
      const auto prior = open_.find(symbol);
      if (prior != open_.end()) sold(p, prior->second, position_report, filled, target.position_confirmed, suspects, row);
      return std::nullopt;
    }
    if (p.safe_sold) {
      const auto prior = open_.find(symbol);
      if (prior != open_.end()) {
        // Works on a copy of the open record. The old stop was cancelled for the exit, so its id
        // is blanked and the status set to failed until a new stop is confirmed.
        V13ManagedPosition rec = prior->second;
        rec.stop_order_id = "";
        rec.stop_status = "failed";
        rec.last_stop_check_at = iso_eastern(clock_.utc_now());
        // The exit's fate is known and its order is gone: the position goes back under its
        // stop now, not after the entries have been followed to the window's end.
        if (suspects.empty())
          if (auto back = restore_exit_stop(symbol, rec, p.starting_qty)) rec = *back;
        planned_[symbol] = rec;
        // The stop is live again, so the alert about an unprotected position below would be wrong.
        if (rec.stop_status == "submitted") return std::nullopt;
      }
      alert(config_, clock_,
            symbol + ": the exit order did not fill and its protective stop was already cancelled \xe2\x80\x94 the "
                     "position is UNPROTECTED until the stop check repairs it (flagged for immediate repair).",
            important());
    }
    return std::nullopt;
  }

  // The stop of an exit that sold nothing, placed again at the recorded level; none when it
  // could not be confirmed (the record stays flagged for the repair pass).
  std::optional<V13ManagedPosition> restore_exit_stop(const std::string& symbol, const V13ManagedPosition& rec,
                                                      std::int64_t qty) {
    try {
      const Decimal stop = decimal_text(rec.structural_stop);
      // A level that is not finite or not above zero, or a quantity of zero, cannot make a stop;
      // the record then keeps its failed status.
      if (!(stop.is_finite() && stop > Decimal(0)) || qty <= 0) return std::nullopt;
      const RepairResult r = _repair_protective_stop(broker_, config_, symbol, rec, qty, stop, "terminal", settings_,
                                                     say_, clock_);
      // Both are needed: the outcome has to say repaired and a new record has to come with it.
      // Otherwise the caller keeps its flagged copy.
      if (r.outcome != "repaired" || !r.position) return std::nullopt;
      orvik::say(say_, fmt::format("{}: exit did not fill; the position is back under its stop (order {} at {}).",
                                   symbol, r.position->stop_order_id, stop.to_string()));
      return r.position;
    } catch (const std::exception& e) {
      orvik::say(say_, fmt::format("{}: putting the unfilled exit's stop back failed ({}); the stop check repairs it.",
                                   symbol, describe(e)));
      // Swallowed on purpose: the caller still has to store the flagged record and send its alert,
      // which an exception here would cut short.
      return std::nullopt;
    }
  }

  void held_by_tws(const Placed& p, const broker::OrderReport& report) {
    const std::string& symbol = p.decision.symbol;
    // Cancels first, so the alert can say what became of the order and a later click on the pop-up
    // does not buy at an old limit.
    const StopVerdict v = _cancel_stop_confirmed(broker_, json(p.order_id));
    std::string outcome;
    const std::string state = ascii_lower(v.state);
    // The cancel can meet a fill, succeed, or stay open. A terminal state other than filled or
    // cancelled, such as inactive, falls to the last text, which asks for a check in TWS.
    if (v.verdict == "terminal" && state == "filled")
      outcome = "It FILLED just as the bot cancelled it (someone answered the pop-up); the stop check at the end of "
                "this cycle puts a protective stop on it. ";
    else if (v.verdict == "terminal" && (state == "cancelled" || state == "apicancelled"))
      outcome = "It has been cancelled so it cannot go out later at a stale price. ";
    else
      outcome = "Cancel it in TWS if it is still there (the cancel was not confirmed). ";
    const std::string status = report.status.empty() ? "none" : report.status;
    alert(config_, clock_,
          fmt::format("{}: the BUY order {} was not accepted by TWS (status '{}') \xe2\x80\x94 TWS most likely held it "
                      "behind an 'are you sure?' precaution pop-up that nobody was there to click. {}FIX: in TWS open "
                      "Global Configuration \xe2\x86\x92 API \xe2\x86\x92 Precautions and tick 'Bypass Order Precautions "
                      "for API Orders' (setup guide, {}, part 3).",
                      symbol, p.order_id, status, outcome, setup_guide_address()),
          important(json{{"symbol", symbol}}));
    orvik::say(say_, fmt::format("{}: BUY {} held by TWS (not accepted); cancel {}/{}.", symbol, p.order_id, v.verdict,
                                 v.state));
  }

  void sold(const Placed& p, const V13ManagedPosition& prior, const PositionReport& report, std::int64_t filled,
            bool confirmed, const std::vector<long long>& suspects, json& row) {
    const SignalDecision& d = p.decision;
    const std::string& symbol = d.symbol;
    // The starting quantity handed over is the shares being sold plus those kept beside them: 60
    // to sell and 40 kept make 100. That lets the follow-up compare it with the broker's whole
    // position.
    const SellFollowUp after = _handle_filled_sell_v1_4(broker_, symbol, prior,
                                                        Decimal(static_cast<long long>(p.starting_qty + p.prep.hand_kept)),
                                                        report,
                                                        config_, settings_, say_, clock_, suspects);
    row["stop_order_id"] = after.new_stop_id ? json(*after.new_stop_id) : json("");
    // A returned position means shares are left. Its record replaces the planned one; without it
    // the symbol is taken out of the book further down.
    const bool remains = after.position.has_value();
    if (remains) {
      const V13ManagedPosition& rest = *after.position;
      planned_[symbol] = rest;
      if (!confirmed) {
        json payload{{"symbol", symbol}, {"sold_quantity", filled}, {"remaining_quantity", rest.quantity}};
        std::string tail;
        const bool has_stop = !trim_view(rest.stop_order_id).empty();
        // Tested before the stop id, because a filled stop may still have its id on record and
        // would otherwise be described as unconfirmed.
        if (rest.stop_status == "filled") {
          tail = "Its protective stop had FILLED as well -- the next stop check reconciles the position from the "
                 "broker.";
        } else if (has_stop && rest.stop_status == "submitted") {
          tail = "The protective stop was resized to the remainder \xe2\x80\x94 VERIFY it is live and correctly sized.";
        } else if (has_stop) {
          tail = "The protective stop for the remainder is NOT confirmed (the old stop's cancel or the resized stop "
                 "did not confirm) \xe2\x80\x94 the stop check repairs it; VERIFY in TWS.";
        } else if (!_no_stop_episode_active(symbol, clock_, 1800)) {
          tail = "NO protective stop could be confirmed for the remainder \xe2\x80\x94 the stop check repairs it; "
                 "VERIFY in TWS.";
        } else {
          tail = fmt::format("NO protective stop was placed for the remainder: the unsold part of exit order {} may "
                             "still be working, and a stop on top of it could sell the same shares twice (see the "
                             "'NO STOP' e-mail).",
                             p.order_id);
          // Lowered because a no-stop alert for the symbol is already active and carries the
          // warning; this one only adds the share counts.
          payload["alert_level"] = "detail";
        }
        const std::int64_t ordered = p.safe_sold ? p.starting_qty : d.quantity;
        alert(config_, clock_,
              fmt::format("PARTIAL EXIT {}: sold {} of {} sh; {} sh REMAIN. {}", symbol, filled, ordered, rest.quantity,
                          tail),
              payload);
      }
    } else {
      planned_.erase(symbol);
    }
    // A sale can be confirmed by position while the counted fill is 0; the event then reports the
    // decision's quantity.
    const std::int64_t sold_qty = filled > 0 ? filled : d.quantity;
    const std::string reason = d.reason.empty() ? "exit" : d.reason;
    // Taken from the decision, limit first and reference second, so this is the planned price and
    // not the average fill price. Without either it is blank.
    const std::string close_price =
        d.limit_price ? d.limit_price->to_string() : (d.reference_price ? d.reference_price->to_string() : "");
    emit_event(config_, clock_, "position_closed",
               fmt::format("Closed {} {} sh ({}){}", symbol, sold_qty, reason, remains ? " \xe2\x80\x94 partial" : ""),
               json{{"symbol", symbol},
                    {"quantity", sold_qty},
                    {"reason", reason},
                    {"partial", remains},
                    {"close_kind", "bot_exit"},
                    {"close_price", close_price},
                    {"entry_price", prior.entry_price},
                    {"stop_price", prior.structural_stop}});
  }

  // Puts `filled` bought shares under the stop: the first protective stop, or a confirmed
  // replacement sized to every share bought so far.
  void protect(EntryFollow& f, std::int64_t filled, json& row) {
    const SignalDecision& d = f.placed.decision;
    const std::string& symbol = d.symbol;
    const auto planned = planned_.find(symbol);
    // Does nothing unless more shares are held than the stop already covers, so repeated polls
    // with the same count do not touch the stop.
    if (planned == planned_.end() || filled <= f.protected_qty) return;
    if (f.protected_qty == 0) {
      const BuyProtection prot = _protect_filled_buy_v1_4(broker_, symbol, planned->second, filled, d.quantity, config_,
                                                          settings_, say_, clock_);
      planned->second = prot.position;
      // Marks the symbol as bought, which keeps `run` from erasing its planned record at the end.
      protected_.insert(symbol);
      // Set only after the stop helper has returned. If the helper throws during a poll, the count
      // stays 0 and the next poll tries the first protection again.
      f.protected_qty = filled;
      row["stop_order_id"] = id_or_blank(prot.position.stop_order_id);
      row["stop_order_report"] = prot.stop_report ? order_report_json(*prot.stop_report) : json(nullptr);
      const V13ManagedPosition& rec = prot.position;
      std::string text = fmt::format("Opened {} {} sh @ {}", symbol, filled, rec.entry_price);
      const auto stop = Decimal::parse(trim_view(rec.structural_stop));
      // Without a usable level the opened event still goes out, with a null stop, so the purchase
      // is reported either way.
      const bool has_stop = stop && stop->is_finite() && *stop > Decimal(0);
      if (has_stop) text += ", stop " + rec.structural_stop;
      emit_event(config_, clock_, "position_opened", text,
                 json{{"symbol", symbol},
                      {"quantity", filled},
                      {"entry_price", rec.entry_price},
                      {"stop", has_stop ? json(rec.structural_stop) : json(nullptr)},
                      {"entry_path", rec.entry_path}});
      return;
    }
    V13ManagedPosition& rec = planned->second;
    const auto stop = Decimal::parse(trim_view(rec.structural_stop));
    // The record takes the new share count before the broker is asked, so it stays right even if
    // replacing the stop throws.
    rec.quantity = filled;
    rec.last_stop_check_at = iso_eastern(clock_.utc_now());
    // Also set before the replacement, so a failed resize is not repeated at the same count; the
    // alert below flags it for repair. With 40 covered and 100 held, it moves to 100.
    f.protected_qty = filled;
    if (!stop || !stop->is_finite() || *stop <= Decimal(0)) {
      rec.stop_status = "missing";
      alert(config_, clock_, fmt::format("{} bought {} sh in all but no structural stop available \xe2\x80\x94 UNPROTECTED.", symbol, filled),
            important(json{{"symbol", symbol}, {"filled_quantity", filled}}));
      return;
    }
    const ReplaceResult r = _replace_gtc_stop_confirmed(broker_, symbol, filled, rec.stop_order_id, *stop, *stop,
                                                        stop_order_ref(settings_), say_, clock_, STOP_PLACE_TIMEOUT_S,
                                                        &config_);
    const bool live = r.order_id && (r.outcome == "raised" || r.outcome == "raised_dup" || r.outcome == "restored");
    // An id that came back is kept even when the outcome is not live, so the repair has an order
    // to look for. Without one the field is blanked.
    rec.stop_order_id = r.order_id ? std::to_string(*r.order_id) : "";
    rec.stop_status = live ? "submitted" : "failed";
    row["stop_order_id"] = id_or_blank(rec.stop_order_id);
    orvik::say(say_, fmt::format("{}: BUY {} filled further, {} sh in all; protective stop resized ({}{}).", symbol,
                                 f.placed.order_id, filled, r.outcome, r.detail.empty() ? "" : ": " + r.detail));
    if (!live) {
      alert(config_, clock_,
            fmt::format("{}: the BUY filled further ({} sh in all) but the protective stop for every share is NOT "
                        "confirmed ({}) \xe2\x80\x94 flagged for immediate repair; VERIFY in TWS.",
                        symbol, filled, r.outcome),
            important(json{{"symbol", symbol}, {"filled_quantity", filled}}));
    }
  }

  // Shares the entry bought so far, by the broker's position; none when unreadable.
  std::optional<std::int64_t> bought(const EntryFollow& f) {
    // Zero and unreadable are kept apart: 0 means the broker shows no new shares, while an empty
    // result means nothing is known and the caller leaves the record alone.
    try {
      return std::max<std::int64_t>(
          0, whole(broker::ibkr_position_quantity(broker_, f.placed.decision.symbol)) - f.placed.starting_qty);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void record_fill(EntryFollow& f, std::int64_t filled) {
    json& row = monitored_[f.row];
    // Only growth is acted on. If the position shrinks while the entry is followed, the record and
    // the stop stay as they are.
    if (filled > f.protected_qty) {
      if (!planned_.count(f.placed.decision.symbol)) return;
      protect(f, filled, row);
      json& pos = row["ibkr_position_report"];
      // The row was written at the first look, so its counts are brought up to the new fill.
      // Starting at 30 with 100 bought gives a final quantity of 130.
      if (pos.is_object()) {
        pos["final_quantity"] = std::to_string(f.placed.starting_qty + filled);
        pos["filled_delta_by_position"] = std::to_string(filled);
        pos["position_confirmed"] = true;
      }
    }
  }

  // Every transmitted entry that may still buy is watched until it is complete or the
  // order window ends; what is still resting then is cancelled and its last fills protected.
  void follow_entries() {
    // Fixed once before polling. If the window has already ended, the loop does not run and open
    // entries go straight to the closing pass.
    const SysTime end = window_end_at(config_, clock_);
    auto open = [&] {
      return std::any_of(follows_.begin(), follows_.end(), [](const EntryFollow& f) { return !f.done; });
    };
    while (open() && clock_.utc_now() < end) {
      clock_.sleep(Seconds(ENTRY_FOLLOW_POLL_S));
      for (EntryFollow& f : follows_) {
        if (f.done) continue;
        try {
          // The zero timeout takes what is known now without waiting, so one quiet order does not
          // delay the look at the others.
          const broker::OrderReport report = broker_.wait_for_order_report(f.placed.order_id, 0.0);
          const auto filled = bought(f);
          // Protected before the order's state is judged, so shares from a part fill get their
          // stop while the rest of the order is still working.
          if (filled) record_fill(f, *filled);
          const bool terminal = report.status == "Filled" || report.status == "Cancelled" ||
                                report.status == "ApiCancelled" || report.status == "Inactive";
          // Either sign is enough: the order has ended, or the position shows the full quantity
          // even though the report lags behind.
          if (terminal || (filled && *filled >= f.placed.decision.quantity)) {
            f.done = true;
            monitored_[f.row]["ibkr_order_report"] = order_report_json(report);
          }
        } catch (const std::exception& e) {
          // The entry stays open after a failed read, so the next poll tries it again and the
          // window's end still cancels it.
          orvik::say(say_, f.placed.decision.symbol + ": entry follow-up read failed (" + describe(e) + ").");
        }
      }
    }
    // Goes over finished entries as well, because their position may have caught up since the last
    // poll.
    for (EntryFollow& f : follows_) {
      if (f.done) {
        // A last look: the position may show a fill the order's report already had.
        if (const auto filled = bought(f)) record_fill(f, *filled);
        continue;
      }
      const std::string& symbol = f.placed.decision.symbol;
      try {
        // Cancelled before the last position read, so that a fill arriving during the cancel is
        // still counted and protected.
        const StopVerdict v = _cancel_stop_confirmed(broker_, json(f.placed.order_id));
        orvik::say(say_, fmt::format("{}: BUY {} still resting at the end of the order window; cancel ({}/{}).", symbol,
                                     f.placed.order_id, v.verdict, v.state));
        if (v.verdict != "terminal") {
          // The plain kind: the extended-hours kind would try to release an exit guard.
          _record_pending_cancel(config_, clock_, symbol, json(f.placed.order_id), say_, CANCEL_KIND_STOP);
          alert(config_, clock_,
                fmt::format("{}: the BUY order {} could not be confirmed cancelled at the end of the order window "
                            "\xe2\x80\x94 it is queued for re-cancel; a later fill is protected by the stop check. "
                            "VERIFY in TWS.",
                            symbol, f.placed.order_id),
                important(json{{"symbol", symbol}}));
        }
        // Runs whether or not the cancel was confirmed, since shares already bought need their
        // stop in both cases.
        if (const auto filled = bought(f)) record_fill(f, *filled);
        monitored_[f.row]["ibkr_order_report"] = order_report_json(broker_.wait_for_order_report(f.placed.order_id, 0.0));
      } catch (const std::exception& e) {
        monitored_[f.row]["monitor_error"] = describe(e);
        // Passes false for the exit flag, so the entry's stop record is left as it is and the
        // alert calls the fill and stop status unknown.
        _phase2_monitor_failed(config_, symbol, "BUY", planned_, false, e, say_, clock_);
      }
      f.done = true;
    }
  }

  broker::IBKRBroker& broker_;
  bool transmit_;
  // The book as the caller passed it in. It is only read here, so an exit that sold nothing can be
  // rebuilt from its original record.
  const ManagedBook& open_;
  // Belongs to the caller and is changed in place: entries that bought nothing are erased, while
  // sold and unprotected positions get their new records.
  ManagedBook& planned_;
  const V13Config& config_;
  const Settings* settings_;
  const broker::AccountSnapshot& snapshot_;
  const Status& say_;
  Clock& clock_;
  SysTime retry_deadline_{};
  std::vector<json> skipped_;
  std::vector<Placed> placed_;
  std::vector<json> monitored_;
  std::vector<EntryFollow> follows_;
  std::set<std::string> protected_;  // entries whose bought shares have a record of their own
  std::optional<broker::OpenOrdersSnapshot> listing_;  // read at the first transmitted BUY
  // Empty when the read returned but was incomplete; otherwise the text of its exception, which
  // goes into the reason for skipping.
  std::string listing_failure_;
};

}  // namespace

// The part shared by skipped and monitored rows. Both callers add their own keys to the returned
// object, so a field added here shows up in both.
json decision_fields(const SignalDecision& d) {
  json row = json::object();
  row["symbol"] = d.symbol;
  row["action"] = d.action;
  row["approved"] = d.approved;
  row["reason"] = d.reason;
  row["quantity"] = d.quantity;
  row["reference_price"] = opt_text(d.reference_price);
  row["limit_price"] = opt_text(d.limit_price);
  row["zone_id"] = d.zone_id ? json(*d.zone_id) : json(nullptr);
  row["zone_low"] = opt_text(d.zone_low);
  row["zone_high"] = opt_text(d.zone_high);
  row["zone_center"] = opt_text(d.zone_center);
  return row;
}

// Errors and executions are built as arrays first, so a report without them gives empty lists and
// not null.
json order_report_json(const broker::OrderReport& r) {
  json errors = json::array();
  for (const auto& e : r.errors) errors.push_back(json{{"request_id", e.request_id}, {"code", e.code}, {"message", e.message}});
  json executions = json::array();
  for (const auto& x : r.executions)
    executions.push_back(json{{"request_id", x.request_id}, {"order_id", x.order_id}, {"exec_id", x.exec_id},
                              {"symbol", x.symbol}, {"side", x.side}, {"shares", x.shares}, {"price", x.price},
                              {"average_price", x.average_price}, {"time", x.time}, {"account", x.account},
                              {"exchange", x.exchange}});
  return json{{"order_id", r.order_id},
              {"observed_update", r.observed_update},
              {"status_seen", r.status_seen},
              {"open_order_seen", r.open_order_seen},
              {"status", r.status},
              {"filled", r.filled},
              {"remaining", r.remaining},
              {"average_fill_price", r.average_fill_price},
              {"last_fill_price", r.last_fill_price},
              {"why_held", r.why_held},
              {"market_cap_price", r.market_cap_price},
              {"perm_id", r.perm_id},
              {"parent_id", r.parent_id},
              {"client_id", r.client_id},
              {"symbol", r.symbol},
              {"action", r.action},
              {"order_type", r.order_type},
              {"total_quantity", r.total_quantity},
              {"limit_price", r.limit_price},
              {"stop_price", r.stop_price},
              {"time_in_force", r.time_in_force},
              {"outside_regular_trading_hours", r.outside_regular_trading_hours},
              {"transmit", r.transmit},
              {"order_ref", r.order_ref},
              {"state_status", r.state_status},
              {"state_warning", r.state_warning},
              {"errors", errors},
              {"executions", executions}};
}

json position_report_json(const broker::PositionTarget& t) {
  return json{{"symbol", t.symbol},
              {"action", t.action},
              {"starting_quantity", t.starting_quantity},
              {"target_quantity", t.target_quantity},
              {"final_quantity", t.final_quantity},
              {"filled_delta_by_position", t.filled_delta_by_position},
              {"position_confirmed", t.position_confirmed},
              {"timeout_seconds", t.timeout_seconds}};
}

// An error row means the broker did answer, so the pop-up explanation is ruled out. Without one,
// an order counts as held if no status was seen or the last one is in the set; "PreSubmitted", for
// example, counts as accepted.
bool _order_not_accepted_by_tws(const broker::OrderReport& report) {
  if (!report.errors.empty()) return false;
  if (!report.status_seen) return true;
  static const std::set<std::string> held{"", "Inactive", "ApiPending", "PendingSubmit"};
  return held.count(report.status) > 0;
}

std::vector<json> _submit_and_monitor_orders_v1_4(broker::IBKRBroker& broker, const std::vector<SignalDecision>& orders,
                                                  bool transmit, const ManagedBook& open_positions,
                                                  ManagedBook& planned_positions, const V13Config& config,
                                                  const Settings* settings,
                                                  const broker::AccountSnapshot& account_snapshot, const Status& say,
                                                  Clock& clock) {
  // A new object per call, so the open-order listing and the follow lists do not carry over into
  // the next cycle.
  Submission s(broker, transmit, open_positions, planned_positions, config, settings, account_snapshot, say, clock);
  return s.run(orders);
}

// Called from catch blocks, so it must not throw. The record, the state file, the event and the
// message are handled in separate steps, and a failure in one does not stop the next.
void _phase2_monitor_failed(const V13Config& config, const std::string& symbol, const std::string& action,
                            ManagedBook& planned_positions, bool was_safe_sold, const std::exception& exc,
                            const Status& say, Clock& clock) noexcept {
  std::string form;
  try {
    form = describe(exc);
  } catch (...) {
  }
  bool cleared = false, persisted = false;
  try {
    const auto it = planned_positions.find(symbol);
    // Only a prepared exit has lost its stop by this point. For other orders the stored stop may
    // still be live, so the record is left untouched.
    if (was_safe_sold && it != planned_positions.end()) {
      V13ManagedPosition rec = it->second;
      rec.stop_order_id = "";
      rec.stop_status = "failed";
      rec.last_stop_check_at = "";
      it->second = rec;
      cleared = true;
      // Loads the saved book and replaces this one symbol. Saving the planned book instead would
      // write entries to disk before it is known whether they bought anything.
      ManagedBook book = load_v13_state(config.paths.state_path, clock);
      book[normalize_symbol(symbol)] = rec;
      save_v13_state(config.paths.state_path, book, clock);
      // Reached only if the save did not throw. Cleared but not persisted therefore means memory
      // is right and the disk is not, and the alert then asks for a manual check.
      persisted = true;
    }
  } catch (...) {
  }
  notice(fmt::format("WARNING: {} {}: post-submit monitoring FAILED ({}); stop record cleared={} persisted={}.", symbol,
                     action, form, cleared ? "True" : "False", persisted ? "True" : "False"));
  try {
    std::string text = symbol + ": the " + action + " was submitted but post-submit monitoring FAILED (" + form + "). ";
    if (cleared)
      text += std::string("Its protective stop was already cancelled this cycle, so the position is UNPROTECTED until "
                          "the repair pass replaces it \xe2\x80\x94 the state record was cleared") +
              (persisted ? " and saved." : ", but the DISK write FAILED; VERIFY MANUALLY.");
    else
      text += "Fill and stop status are UNKNOWN for this symbol \xe2\x80\x94 verify the position and its protective stop.";
    text += " The remaining orders were still monitored and stopped.";
    emit_event(config, clock, "risk_alert", text, json{{"symbol", symbol}, {"alert_level", "important"}});
  } catch (...) {
  }
  try {
    orvik::say(say, symbol + ": post-submit monitoring failed (" + form + "); continuing with the remaining orders.");
  } catch (...) {
  }
}

// Failures are swallowed because a lost date mark must not stop orders from going out, and nothing
// is written when running under test.
void _record_decision_day(std::string_view key, Date day) noexcept {
  try {
    if (_running_under_test()) return;
    _write_runtime(json{{std::string(key), iso_date(day)}});
  } catch (...) {
  }
}

void record_transmitted_decision_cycle(Date active_date, bool transmit) noexcept {
  // A what-if cycle leaves the date alone, so it does not pass for a transmitted one.
  if (transmit) _record_decision_day(LAST_DECISION_CYCLE_DATE, active_date);
}

}  // namespace orvik::live
