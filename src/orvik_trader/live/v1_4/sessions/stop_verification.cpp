#include "orvik_trader/live/v1_4/sessions/stop_verification.h"

#include <memory>
#include <set>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/protection/hand_stops.h"
#include "orvik_trader/live/v1_4/protection/broker_session.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/stop_repair.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

constexpr double STOP_REPORT_WAIT_S = 10.0;

std::int64_t long_quantity(const broker::PositionMap& held, const std::string& symbol) {
  const auto it = held.find(symbol);
  if (it == held.end()) return 0;
  return it->second.quantity.to_integral(Rounding::Down).to_int64().value_or(0);
}

// One pass over the book on one broker session.
class Verifier {
 public:
  Verifier(const V13Config& config, broker::IBKRBroker& broker, const Settings& settings, bool transmit, Clock& clock,
           const Status& status, ManagedBook updated)
      : config_(config),
        broker_(broker),
        settings_(settings),
        transmit_(transmit),
        clock_(clock),
        status_(status),
        updated_(std::move(updated)) {}

  const ManagedBook& updated() const { return updated_; }
  std::vector<V13StopCheck>& rows() { return rows_; }

  // Passes the line on and records it as a stop_check event.
  void line(const std::string& text) {
    orvik::say(status_, text);
    emit_event(config_, clock_, "stop_check", text);
  }
  Status line_status() {
    return [this](std::string_view text) { line(std::string(text)); };
  }

  void row(const std::string& symbol, const std::string& action, const std::string& reason, std::int64_t qty,
           const std::optional<Decimal>& stop, const std::string& order_id) {
    V13StopCheck r;
    r.symbol = symbol;
    r.action = action;
    r.reason = reason;
    r.quantity = qty;
    r.stop_price = stop;
    r.order_id = order_id;
    rows_.push_back(std::move(r));
  }

  void remove_gone(const std::string& symbol, const V13ManagedPosition& position) {
    line("V1.4 after-close: " + symbol + " not in IBKR positions; removing from managed state.");
    const std::string& id = position.stop_order_id;
    if (!id.empty()) {
      if (transmit_) {
        const StopVerdict v = _cancel_stop_confirmed(broker_, json(id));
        if (v.verdict == "terminal") {
          line("V1.4 after-close: cancelled orphaned stop " + id + " for closed " + symbol + ".");
        } else {
          _record_pending_cancel(config_, clock_, symbol, json(id), line_status());
          emit_event(config_, clock_, "risk_alert",
                     fmt::format("After-close: {} closed but stop {} cancel UNCONFIRMED (verdict={},state={}) \xe2\x80\x94 "
                                 "queued for re-cancel (orphan-stop guard).",
                                 symbol, id, v.verdict, v.state),
                     json{{"symbol", symbol}, {"alert_level", "skip"}});
        }
      } else {
        line("V1.4 after-close (what-if): would cancel orphaned stop " + id + " for closed " + symbol + ".");
      }
    }
    row(symbol, "REMOVE", "position not found in IBKR after close", 0, std::nullopt, id);
    updated_.erase(symbol);
  }

  void check_unrecorded(const std::string& symbol, const V13ManagedPosition& position, std::int64_t live,
                        const Decimal& stop) {
    const StopMatch match = _find_linkable_broker_stop(broker_, symbol);
    // A stop typed in TWS counts for what it covers, and is never resized by the bot.
    bool has_hand = false;
    for (const auto& r : match.rows) has_hand = has_hand || _is_hand_stop(r);
    const std::optional<Decimal> market = has_hand ? _latest_price(broker_, symbol) : std::nullopt;
    const HandStopCover hand = _cover_beside_hand_stop(broker_, config_, symbol, match, live, stop, market,
                                                       transmit_, &settings_, line_status(), clock_);
    if (hand.outcome != "none" && hand.outcome != "ambiguous") {
      V13ManagedPosition& rec = updated_[symbol];
      // Without a price to prove it below the market, the hand stop's level is not taken.
      const std::string level = rec.structural_stop;
      _record_hand_stop_cover(rec, hand, clock_);
      if (!market) rec.structural_stop = level;
      interim_save("linking the stop typed in TWS for " + symbol);
      line(fmt::format("V1.4 after-close{}: {} {}.", hand.protects() ? "" : " ALERT", symbol, hand.message));
      row(symbol, hand.protects() ? "OK" : "ALERT",
          hand.fix.empty() ? hand.message : hand.message + " \xe2\x80\x94 ACTION: " + hand.fix, live, stop, "0");
      if (hand.protects())
        _no_stop_cleared(config_, clock_, symbol);
      else
        _alert_hand_stop(config_, clock_, symbol, hand, "after-close verification");
      return;
    }
    if (match.verdict == "one") {
      const broker::OpenOrderListRow& s = match.rows.front();
      const std::string id = std::to_string(s.order_id);
      const std::int64_t stop_qty = _int_or_zero(json(s.total_quantity));
      V13ManagedPosition& rec = updated_[symbol];
      rec.stop_order_id = id;
      rec.stop_status = "linked";
      rec.last_stop_check_at = iso_eastern(clock_.utc_now());
      rec.gap_stop_order_id.clear();
      // The linked stop is the position's protection: its level is the structural stop, when
      // it is not above the book's own (which, without a price here, could put it above the
      // market, where the backstop would sell at once).
      if (const Decimal price = decimal_text(json(s.stop_price), Decimal::from_string("NaN"));
          price.is_finite() && price > Decimal(0) && (!(stop > Decimal(0)) || price <= stop))
        rec.structural_stop = price.to_string();
      interim_save("linking broker stop " + id + " for " + symbol);
      const std::string text =
          fmt::format("linked existing broker stop {} (SELL {} @ {}, {} sh)", id, s.order_type, s.stop_price, stop_qty);
      if (stop_qty > live) {
        // Too big for the long: it can sell shares that are not held, so it is no OK.
        const bool resizable = s.order_id > 0;
        line(fmt::format("V1.4 after-close ALERT: {} {}; OVERSIZED for {} sh held.", symbol, text, live));
        row(symbol, "ALERT",
            fmt::format("stop OVERSIZED: covers {} sh vs position {} sh \xe2\x80\x94 {}", stop_qty, live,
                        resizable ? "resizing" : "resize it in TWS"),
            live, stop, id);
        json payload{{"symbol", symbol}};
        if (_no_stop_episode_active(symbol, clock_, NO_STOP_VERIFY_QUIET_SECONDS)) payload["alert_level"] = "detail";
        emit_event(config_, clock_, "risk_alert",
                   fmt::format("STOP SIZE MISMATCH (OVERSIZED) after close: {} stop {} covers {} sh but the position "
                               "is {} sh \xe2\x80\x94 {}",
                               symbol, id, stop_qty, live,
                               resizable ? std::string("repairing to the correct size.")
                                         : fmt::format("it was placed by hand in TWS, so the bot cannot resize it: "
                                                       "reduce it in TWS to {} sh.",
                                                       live)),
                   payload);
        if (resizable) {
          V13ManagedPosition linked = position;
          linked.stop_order_id = id;
          repair(symbol, linked, live, stop, "unconfirmed");
        }
        return;
      }
      line("V1.4 after-close: " + symbol + " " + text + ".");
      row(symbol, "OK", text, live, stop, id);
      if (stop_qty > 0 && stop_qty < live) {
        emit_event(config_, clock_, "risk_alert",
                   fmt::format("{}: linked broker stop covers {} of {} sh \xe2\x80\x94 only PARTIALLY protected.", symbol,
                               stop_qty, live),
                   json{{"symbol", symbol}});
      } else {
        _no_stop_cleared(config_, clock_, symbol);
      }
      return;
    }
    if (match.verdict == "ambiguous") {
      const std::size_t n = match.rows.size();
      line(fmt::format("V1.4 after-close ALERT: {} has {} live SELL stops at broker, none recorded.", symbol, n));
      row(symbol, "ALERT", fmt::format("{} live broker stops, none recorded \xe2\x80\x94 link manually", n), live, stop,
          "");
      emit_event(config_, clock_, "risk_alert",
                 symbol + ": multiple broker stops found after close, none recorded \xe2\x80\x94 link manually.",
                 json{{"symbol", symbol}});
      return;
    }
    line("V1.4 after-close ALERT: " + symbol + " has no recorded stop_order_id.");
    row(symbol, "ALERT", "no stop_order_id recorded after close and no matching broker stop found", live, stop, "");
    emit_event(config_, clock_, "risk_alert", "STOP MISSING after close: " + symbol + " has no stop order recorded");
    try {
      repair(symbol, position, live, stop, "");
    } catch (const std::exception& e) {
      const std::string error = describe(e);
      row(symbol, "ERROR", "auto-repair failed: " + error, live, stop, "");
      emit_event(config_, clock_, "risk_alert",
                 fmt::format("After-close auto-repair FAILED for {} ({}) \xe2\x80\x94 the remaining symbols are still "
                             "verified, but {} may be left with NO protective stop. VERIFY {} in TWS.",
                             symbol, error, symbol, symbol),
                 json{{"symbol", symbol}, {"alert_level", "important"}});
      line("V1.4 after-close: auto-repair failed for " + symbol + ": " + error);
    }
  }

  void check_recorded(const std::string& symbol, const V13ManagedPosition& position, std::int64_t live,
                      const Decimal& stop) {
    const std::string& id = position.stop_order_id;
    try {
      broker_.request_open_orders();
      std::optional<broker::OrderReport> report;
      if (const auto numeric = order_id_of(json(id))) report = broker_.wait_for_order_report(*numeric, STOP_REPORT_WAIT_S);
      const StopVerdict v = _classify_stop_report(report);
      const bool seen = report && (report->status_seen || report->open_order_seen);
      const bool quiet = _no_stop_episode_active(symbol, clock_, NO_STOP_VERIFY_QUIET_SECONDS);

      if (_stop_report_filled(v)) {
        line("V1.4 after-close: " + symbol + " stop order " + id +
             " FILLED -- the stop sold the position; placing nothing (next check reconciles).");
        row(symbol, "SKIP", "protective stop " + id + " FILLED -- no replacement placed", live, stop, id);
        emit_event(config_, clock_, "stop_check",
                   symbol + ": protective stop " + id +
                       " FILLED after close -- the stop sold the position; no replacement stop is placed. The next "
                       "stop check reconciles it.",
                   json{{"symbol", symbol}, {"order_id", id}});
        V13ManagedPosition& rec = updated_[symbol];
        rec.stop_order_id = "";
        rec.stop_status = "filled";
        rec.last_stop_check_at = iso_eastern(clock_.utc_now());
        return;
      }
      if (v.verdict == "terminal") {
        line("V1.4 after-close ALERT: " + symbol + " stop order " + id + " is '" + v.state + "' (terminal).");
        row(symbol, "ALERT", "stop order in terminal state: " + v.state, live, stop, id);
        emit_event(config_, clock_, "risk_alert",
                   "STOP ORDER TERMINAL after close: " + symbol + " order " + id + " state=" + v.state);
        repair(symbol, position, live, stop, "terminal");
        return;
      }
      if (v.verdict == "live") {
        const std::int64_t covered = _stop_covered_qty(*report);
        if (covered > 0 && covered != live) {
          const std::string kind = covered > live ? "OVERSIZED" : "UNDERSIZED";
          line(fmt::format("V1.4 after-close ALERT: {} stop {} is {} ({} sh vs position {} sh).", symbol, id, kind,
                           covered, live));
          row(symbol, "ALERT",
              fmt::format("stop {}: covers {} sh vs position {} sh \xe2\x80\x94 resizing", kind, covered, live), live,
              stop, id);
          json payload{{"symbol", symbol}};
          if (quiet) payload["alert_level"] = "detail";
          emit_event(config_, clock_, "risk_alert",
                     fmt::format("STOP SIZE MISMATCH ({}) after close: {} stop {} covers {} sh but the position is {} "
                                 "sh \xe2\x80\x94 repairing to the correct size.",
                                 kind, symbol, id, covered, live),
                     payload);
          repair(symbol, position, live, stop, "unconfirmed");
          return;
        }
        line("V1.4 after-close: " + symbol + " stop order " + id + " status='" + v.state + "' \xe2\x80\x94 OK.");
        _no_stop_cleared(config_, clock_, symbol);
        row(symbol, "OK", "GTC stop confirmed status=" + v.state, live, stop, id);
        return;
      }
      const std::string seen_text = seen ? "True" : "False";
      line("V1.4 after-close ALERT: " + symbol + " stop order " + id + " NOT confirmed live (seen=" + seen_text +
           ", status='" + v.state + "').");
      row(symbol, "ALERT", "stop NOT confirmed live (seen=" + seen_text + ", status=" + v.state + "); verify manually",
          live, stop, id);
      emit_event(config_, clock_, "risk_alert",
                 "STOP UNVERIFIED after close: " + symbol + " order " + id + " seen=" + seen_text + " status=" + v.state,
                 quiet ? json{{"alert_level", "detail"}} : json(nullptr));
      repair(symbol, position, live, stop, "unconfirmed");
    } catch (const std::exception& e) {
      const std::string error = describe(e);
      line("V1.4 after-close: stop verify failed for " + symbol + " (order " + id + "): " + error);
      row(symbol, "ERROR", "stop verification failed: " + error, live, stop, id);
    }
  }

  void interim_save(const std::string& what) {
    try {
      save_v13_state(config_.paths.state_path, updated_, clock_);
    } catch (const std::exception& e) {
      emit_event(config_, clock_, "risk_alert",
                 fmt::format("After-close stop verify: interim state save FAILED after {} ({}). The pass CONTINUES; "
                             "the authoritative save at the end retries and will raise if it also fails.",
                             what, describe(e)),
                 json{{"alert_level", "detail"}});
    }
  }

 private:
  void repair(const std::string& symbol, const V13ManagedPosition& position, std::int64_t live, const Decimal& stop,
              std::string_view existing_verdict) {
    if (!transmit_ || !(stop > Decimal(0)) || !config_.risk_rules.auto_repair_missing_stop) return;
    const RepairResult r = _repair_protective_stop(broker_, config_, symbol, position, live, stop, existing_verdict,
                                                   &settings_, line_status(), clock_);
    if (!r.position) return;
    V13ManagedPosition& rec = updated_[symbol];
    rec.stop_order_id = r.position->stop_order_id;
    rec.stop_status = r.position->stop_status;
    rec.last_stop_check_at = r.position->last_stop_check_at;
    const std::string new_id = r.position->stop_order_id.empty() ? "n/a" : r.position->stop_order_id;
    interim_save("repairing " + symbol + " (stop " + new_id + ")");
    row(symbol, "REPAIR", "after-close auto-repair: " + r.outcome + " (order " + new_id + ")", live, stop,
        r.position->stop_order_id);
    const std::optional<long long> kept = order_id_of(json(r.position->stop_order_id));
    if (r.outcome != "repaired" || !kept) return;
    const SweepResult swept = _sweep_duplicate_stops(broker_, config_, symbol, *kept, line_status(), clock_);
    if (swept.duplicates > 0)
      row(symbol, "REPAIR",
          fmt::format("swept {} duplicate/orphan stop(s) after repair (kept {})", swept.duplicates, *kept), live, stop,
          r.position->stop_order_id);
  }

  const V13Config& config_;
  broker::IBKRBroker& broker_;
  const Settings& settings_;
  bool transmit_;
  Clock& clock_;
  const Status& status_;
  ManagedBook updated_;
  std::vector<V13StopCheck> rows_;
};

}  // namespace

std::vector<V13StopCheck> verify_v13_stops_after_close(const V13Config& config, const StopVerifyOptions& options) {
  Clock& clock = options.clock ? *options.clock : real_clock();
  auto plain = [&](const std::string& text) {
    orvik::say(options.status, text);
    emit_event(config, clock, "stop_check", text);
  };
  const ManagedBook managed = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  if (managed.empty()) {
    plain("V1.4 after-close stop verify: no managed positions.");
    return {};
  }
  if (!options.use_ibkr) {
    plain("V1.4 after-close stop verify: IBKR disabled; skipping.");
    return {};
  }

  const Settings settings = options.settings ? *options.settings : Settings::from_env(env_file());
  BrokerSession own;
  broker::IBKRBroker* broker = options.broker;
  if (!broker) {
    broker::IBKRBrokerOptions broker_options;
    broker_options.clock = &clock;
    own = BrokerSession(std::make_unique<broker::IBKRBroker>(settings, broker_options));
    broker = own.get();
    broker::connect_ibkr_or_raise(*broker, settings, options.status, "V1.4 after-close stop verify");
  }
  emit_event(config, clock, "broker_status", "IBKR connected \xe2\x80\x94 after-close stop verification");

  Verifier v(config, *broker, settings, options.transmit, clock, options.status, managed);
  const broker::PositionMap first = _bot_held_positions(broker::ibkr_position_map(broker->positions()), managed);

  // A position one read lacks is gone only when the reconciliation's confirming reads agree;
  // a read taken while TWS is still loading must not drop a held position.
  std::set<std::string> missing;
  for (const auto& [symbol, p] : managed)
    if (long_quantity(first, symbol) <= 0) missing.insert(symbol);
  std::optional<broker::PositionMap> second;
  std::string unconfirmed_why;
  if (!missing.empty()) {
    ConfirmingRead again = _confirming_positions_read(*broker, clock);
    if (again.why.empty())
      second = _bot_held_positions(broker::ibkr_position_map(again.positions), managed);
    else
      unconfirmed_why = again.why;
  }

  for (const auto& [symbol, position] : managed) {
    std::int64_t live = long_quantity(first, symbol);
    const Decimal stop = decimal_text(position.structural_stop);
    if (live <= 0) {
      if (!second) {
        v.line("V1.4 after-close ALERT: " + symbol + " missing from the IBKR positions read, but " + unconfirmed_why +
               "; kept in managed state.");
        v.row(symbol, "ALERT", "position missing from one IBKR read, not confirmed gone (" + unconfirmed_why + "); kept",
              0, stop, position.stop_order_id);
        continue;
      }
      live = long_quantity(*second, symbol);
      if (live <= 0) {
        v.remove_gone(symbol, position);
        continue;
      }
      v.line("V1.4 after-close: " + symbol + " is in IBKR positions again on the confirming read (the first read was "
             "partial); kept.");
    }
    // A linked stop typed in TWS is recorded with id 0: no report can be asked for by that id,
    // so it is found again among the broker's stops like an unrecorded one.
    const auto recorded_id = order_id_of(json(trim(position.stop_order_id)));
    if (trim(position.stop_order_id).empty() || (recorded_id && *recorded_id <= 0))
      v.check_unrecorded(symbol, position, live, stop);
    else
      v.check_recorded(symbol, position, live, stop);
  }

  save_v13_state(config.paths.state_path, v.updated(), clock);
  emit_event(config, clock, "broker_status", "IBKR disconnected after after-close stop verification");
  return std::move(v.rows());
}

}  // namespace orvik::live
