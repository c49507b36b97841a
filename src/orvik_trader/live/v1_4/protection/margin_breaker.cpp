#include "orvik_trader/live/v1_4/protection/margin_breaker.h"

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/book/fill_followup.h"
#include "orvik_trader/live/v1_4/book/price_history.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/price_checks.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/stop_repair.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/risk/excess_liquidity.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_base/broker_candle.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

// Rank of the deepest mode already mailed in the running low-margin episode; 0 outside one.
// Process memory of the engine thread.
int g_mailed_rank = 0;

// 1 for exits-only, 2 for hard de-risk, 3 for emergency; 0 for every other mode.
int low_margin_rank(const std::string& mode) {
  if (mode == EL_MODE_EMERGENCY) return 3;
  if (mode == EL_MODE_HARD_DERISK) return 2;
  if (mode == EL_MODE_EXITS_ONLY) return 1;
  return 0;
}

std::int64_t whole(const Decimal& d) {
  return d.is_finite() ? d.to_integral(Rounding::Down).to_int64().value_or(0) : 0;
}

std::string cents(const Decimal& d) { return money(d).to_string(); }

std::string whole_percent(const Decimal& fraction) { return percent_text(fraction, 0); }

std::string py_list(const std::vector<std::string>& symbols) {
  std::string out = "[";
  for (std::size_t i = 0; i < symbols.size(); ++i) out += (i ? ", '" : "'") + symbols[i] + "'";
  return out + "]";
}

std::chrono::seconds eastern_time_of_day(Clock& clock) {
  const auto local = to_eastern(clock.utc_now()).get_local_time();
  return std::chrono::duration_cast<std::chrono::seconds>(local - date::floor<date::days>(local));
}

void store_stop_state(const V13Config& config, Clock& clock, const std::string& symbol, const std::string& id,
                      const std::string& status) {
  ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  auto it = book.find(symbol);
  if (it == book.end()) return;
  it->second.stop_order_id = id;
  it->second.stop_status = status;
  it->second.last_stop_check_at = iso_eastern(clock.utc_now());
  save_v13_state(config.paths.state_path, book, clock);
}

struct Trim {
  broker::IBKRBroker& broker;
  const V13Config& config;
  const MarginBreakerInputs& in;
  const Status& say;
  Clock& clock;
  std::string tier;

  void alert(const std::string& symbol, const std::string& message) {
    emit_event(config, clock, "risk_alert", message, json{{"symbol", symbol}, {"alert_level", "important"}});
  }
  void line(const std::string& text) { orvik::say(say, text); }

  // True once the sell order went out.
  std::optional<V13ManagedPosition> restore_stop(const std::string& symbol, const V13ManagedPosition& rec,
                                                 std::int64_t qty);
  bool sell(const std::string& symbol, const V13ManagedPosition& pos, const std::optional<DailyCandle>& candle);
  void recover(const std::string& symbol, const V13ManagedPosition& pos, const std::string& failure);
};

bool Trim::sell(const std::string& symbol, const V13ManagedPosition& pos, const std::optional<DailyCandle>& candle) {
  SafeSellOptions o;
  o.context = "intraday " + tier + " trim";
  const SafeSell prep = _prepare_safe_sell(broker, config, symbol, pos, say, o, clock);
  if (prep.defer_reason || prep.shares <= 0) {
    line(fmt::format("Intraday {} trim {}: SKIPPED ({}).", tier, symbol,
                     prep.defer_reason ? *prep.defer_reason : std::string("already flat")));
    return false;
  }
  const std::int64_t shares = prep.shares;
  bool placed = false;
  try {
    Decimal price(0);
    if (candle)
      price = candle->close;
    else if (Decimal e = decimal_text(pos.entry_price); e.is_finite())
      price = e;
    const Decimal limit = money(price * (Decimal(1) - config.limits.sell_limit_offset_pct));
    const TradeSignal signal(BotType::SWING_TRADER, symbol, OrderSide::SELL, shares, OrderKind::LIMIT, limit, false,
                             TimeInForce::DAY, "intraday margin " + tier + " trim");
    const long long id = broker.place_signal_order(signal, true);
    placed = true;
    const broker::OrderReport report = broker.wait_for_order_report(id, TRIM_REPORT_WAIT_S);
    line(fmt::format("Intraday {} trim SELL {}; order {}: {}", tier, symbol, id, broker::describe_order_report(report)));
    // Judged in the bot's own shares: the investor's beside them are neither sold nor stopped.
    const broker::PositionTarget target = _wait_for_bot_sale(broker, symbol, prep, shares, TRIM_POSITION_WAIT_S, say);
    std::vector<long long> suspects;
    if (!target.position_confirmed) {
      const StopVerdict v = _cancel_stop_confirmed(broker, json(id));
      line(fmt::format("Intraday {} trim {}: order {} did not fully fill; cancel ({}/{}).", tier, symbol, id, v.verdict,
                       v.state));
      if (v.verdict != "terminal") {
        suspects.push_back(id);
        _record_pending_cancel(config, clock, symbol, json(id), say, CANCEL_KIND_ETH_CHILD);
        alert(symbol, fmt::format("{}: the {} trim order {} did not fill and could not be confirmed cancelled — queued "
                                  "for re-cancel. Verify it is not still resting.",
                                  symbol, tier, id));
      }
    }
    const PositionReport position_report = position_report_of(target);
    const SellFollowUp follow =
        _handle_filled_sell_v1_4(broker, symbol, pos, Decimal(static_cast<long long>(shares + prep.hand_kept)),
                                 position_report, config, in.settings, say, clock, suspects);
    std::optional<V13ManagedPosition> result = follow.position;
    if (result && _actual_filled_quantity(position_report) == 0) {
      result->stop_order_id = "";
      result->stop_status = "failed";
      result->last_stop_check_at = iso_eastern(clock.utc_now());
      // The trim's order is gone and sold nothing: the position goes back under its stop
      // now, not at the next check.
      if (suspects.empty())
        if (auto back = restore_stop(symbol, *result, shares)) result = *back;
    }
    ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
    if (result)
      book[symbol] = *result;
    else
      book.erase(symbol);
    save_v13_state(config.paths.state_path, book, clock);
    if (result && trim_view(result->stop_order_id).empty() && !_no_stop_episode_active(symbol, clock))
      alert(symbol, fmt::format("{}: after the {} trim the position still holds shares with NO confirmed protective "
                                "stop — the stop check will repair, but verify.",
                                symbol, tier));
  } catch (const std::exception& e) {
    recover(symbol, pos, describe(e));
  }
  return placed;
}

// The stop of a trim that sold nothing, placed again at the recorded level; none when it
// could not be confirmed (the record stays flagged for the stop check).
std::optional<V13ManagedPosition> Trim::restore_stop(const std::string& symbol, const V13ManagedPosition& rec,
                                                     std::int64_t qty) {
  try {
    const Decimal stop = decimal_text(rec.structural_stop);
    if (!(stop.is_finite() && stop > Decimal(0)) || qty <= 0) return std::nullopt;
    const RepairResult r =
        _repair_protective_stop(broker, config, symbol, rec, qty, stop, "terminal", in.settings, say, clock);
    if (r.outcome != "repaired" || !r.position) return std::nullopt;
    line(fmt::format("Intraday {} trim {}: nothing sold; the position is back under its stop (order {} at {}).", tier,
                     symbol, r.position->stop_order_id, stop.to_string()));
    return r.position;
  } catch (const std::exception& e) {
    line(fmt::format("Intraday {} trim {}: putting the stop back failed ({}); the stop check repairs it.", tier, symbol,
                     describe(e)));
    return std::nullopt;
  }
}

void Trim::recover(const std::string& symbol, const V13ManagedPosition& pos, const std::string& failure) {
  alert(symbol, fmt::format("{}: the {} trim FAILED mid-flight ({}) after its protective stop was cancelled — the "
                            "position may be UNPROTECTED. Verify now.",
                            symbol, tier, failure));
  line(fmt::format("Intraday {} trim {} failed ({}); attempting stop repair.", tier, symbol, failure));
  std::optional<std::int64_t> live;
  try {
    live = whole(broker::ibkr_position_quantity(broker, symbol));
  } catch (const std::exception& e) {
    line(fmt::format("Intraday {} trim {}: live qty re-read FAILED ({}); placing NO replacement stop.", tier, symbol,
                     describe(e)));
  }
  std::optional<V13ManagedPosition> repaired;
  if (live && *live > 0) {
    try {
      Decimal stop = decimal_text(pos.structural_stop);
      if (!stop.is_finite()) stop = Decimal(0);
      const RepairResult r = _repair_protective_stop(broker, config, symbol, pos, *live, stop, "unconfirmed",
                                                     in.settings, say, clock);
      repaired = r.position;
      if (r.outcome == "repaired" && r.position) {
        try {
          if (auto keep = order_id_of(json(r.position->stop_order_id)))
            _sweep_duplicate_stops(broker, config, symbol, *keep, say, clock);
        } catch (const std::exception& e) {
          line(fmt::format("Intraday {} trim {}: duplicate-stop sweep failed ({}); the pending-cancel queue is the "
                           "backstop.",
                           tier, symbol, describe(e)));
        }
      }
    } catch (const std::exception& e) {
      line(fmt::format("Intraday {} trim {}: stop repair also failed ({}).", tier, symbol, describe(e)));
    }
  } else if (live) {
    line(fmt::format("Intraday {} trim {}: the broker shows 0 sh -- nothing left to protect; no stop placed.", tier,
                     symbol));
  } else {
    alert(symbol, fmt::format("{}: the {} trim FAILED and the live quantity could NOT be read -- NO replacement stop "
                              "was placed (an oversized one could oversell the long into a SHORT). The position is "
                              "UNPROTECTED; the next stop check repairs it. Verify NOW.",
                              symbol, tier));
  }
  try {
    store_stop_state(config, clock, symbol, repaired ? repaired->stop_order_id : "",
                     repaired ? repaired->stop_status : "failed");
  } catch (const std::exception& e) {
    line(fmt::format("Intraday {} trim {}: stop-state save failed ({}); the next stop check re-verifies from the "
                     "broker.",
                     tier, symbol, describe(e)));
  }
}

}  // namespace

std::optional<DailyCandle> _intraday_candle(broker::IBKRBroker& broker, const std::string& symbol, Clock& clock,
                                            std::optional<Date> session_date) {
  try {
    broker::IBKRBroker::HistoricalRequest request;
    request.symbol = symbol;
    request.duration = "1 D";
    request.bar_size = "15 mins";
    request.use_regular_trading_hours = true;
    const auto bars = broker.historical_bars(request);
    if (session_date) return make_candle_from_ibkr_bars(symbol, bars, *session_date, std::nullopt, std::nullopt, clock);
    return make_candle_from_ibkr_bars(symbol, bars, eastern_date(clock.utc_now()), eastern_time_of_day(clock), 20,
                                      clock);
  } catch (...) {
    return std::nullopt;
  }
}

void reset_margin_breaker_memory_for_tests() noexcept { g_mailed_rank = 0; }

void run_intraday_margin_breaker(broker::IBKRBroker& broker, const V13Config& config, const MarginBreakerInputs& in,
                                 std::vector<V13StopCheck>& rows, const Status& say, Clock& clock) noexcept {
  try {
    const V13RiskRules& rules = config.risk_rules;
    const auto summary = broker.account_summary();
    const auto nlv = broker::account_net_liquidation(summary);
    auto el = account_excess_liquidity(summary);
    if (!el && nlv) el = derive_excess_liquidity(summary, &broker, nlv, true, say).value;
    if (!nlv || !(*nlv > Decimal(0)) || !el) return;
    const Decimal net = money(*nlv);
    const Decimal excess = money(*el);
    const Decimal ratio = excess / net;
    const std::string mode = classify_el_mode(ratio, rules);
    const std::string ratio_text = percent_text(ratio, 1);
    const auto funds = broker::account_available_funds(summary);
    const auto rate = broker::account_usd_exchange_rate_to_base(summary);
    emit_event(config, clock, "margin_status",
               fmt::format("Intraday ExcessLiquidity {} of NetLiq — mode {}.", ratio_text, mode),
               json{{"net_liquidation", net.to_string()},
                    {"available_funds", funds ? cents(*funds) : ""},
                    {"excess_liquidity", excess.to_string()},
                    {"excess_liquidity_ratio", ratio.to_string()},
                    {"el_mode", mode},
                    {"usd_to_cad", rate ? rate->to_string() : ""}});
    orvik::say(say, fmt::format("Intraday margin: ExcessLiquidity {} of NetLiq — mode {}.", ratio_text, mode));

    const int rank = low_margin_rank(mode);
    // The episode ends once the margin is back at "block" or better, also in a check that
    // may not act, so the next fall below exits-only mails again.
    if (rank == 0) g_mailed_rank = 0;
    if (!in.actions_allowed) return;
    const bool blocking = rank > 0 || mode == EL_MODE_BLOCK;
    if (!blocking) return;

    if (in.transmit) {
      const std::string prefix = in.settings ? order_ref_prefix(in.settings) + ":" : "";
      const auto cancelled = broker.cancel_open_buy_orders(prefix);
      if (!cancelled.empty()) {
        json list = json::array();
        for (const auto& c : cancelled)
          list.push_back(
              json{{"order_id", c.order_id}, {"symbol", c.symbol}, {"order_ref", c.order_ref}, {"status", c.status}});
        emit_event(config, clock, "risk_alert",
                   fmt::format("MARGIN: ExcessLiquidity {} < {} — cancelled {} open bot BUY order(s).", ratio_text,
                               whole_percent(rules.el_block_pct), cancelled.size()),
                   json{{"cancelled", list}, {"el_mode", mode}});
        orvik::say(say, fmt::format("MARGIN: cancelled {} open bot BUY order(s) (EL {}).", cancelled.size(), ratio_text));
      }
    } else {
      orvik::say(say, fmt::format("MARGIN (what-if): EL {} < {} — would cancel open bot BUY orders.", ratio_text,
                                  whole_percent(rules.el_block_pct)));
    }
    if (rank == 0) return;

    // One mail per episode: a check that finds the same or a milder low mode logs the
    // warning without mailing it again; a deeper mode is news and mails.
    const bool mail = rank > g_mailed_rank;
    if (mail) g_mailed_rank = rank;
    json exits_payload{{"el_mode", mode}};
    if (!mail) exits_payload["alert_level"] = "skip";
    emit_event(config, clock, "risk_alert",
               fmt::format("MARGIN EXITS-ONLY: ExcessLiquidity {} < {} of NetLiq.", ratio_text,
                           whole_percent(rules.el_exits_only_pct)),
               exits_payload);
    if (rank < 2 || in.managed.empty()) return;

    const std::string tier = mode == EL_MODE_EMERGENCY ? "EMERGENCY" : "HARD DE-RISK";
    const Decimal target = rules.el_block_pct * net;
    std::optional<DailyPriceTable> spy;
    try {
      spy = load_history_for_symbol(config, "SPY", clock);
    } catch (...) {
      spy.reset();
    }
    std::map<std::string, std::optional<DailyCandle>> candles;
    // Only a bar the live market confirms sizes or prices a trim: a bad bar would project
    // liquidity that does not exist and price a sell that never fills (or gives the shares
    // away), with the position's stop already cancelled.
    auto sound_candle = [&](const std::string& symbol) -> std::optional<DailyCandle> {
      std::optional<DailyCandle> candle = _intraday_candle(broker, symbol, clock, in.session_date);
      if (!candle) return candle;
      std::optional<std::string> why = candle_disagreement(*candle);
      if (!why) {
        const auto q = market_quote(broker, symbol);
        why = q ? price_disagreement("the intraday close", candle->close, *q)
                : std::optional<std::string>("no quote of the market to check the intraday close against");
      }
      if (!why) {
        sound_again("margin trim", symbol);
        return candle;
      }
      if (first_unsound("margin trim", symbol)) {
        orvik::say(say, fmt::format("Intraday {} trim {}: not planned or priced ({}); its stop stays.", tier, symbol,
                                    *why));
        emit_event(config, clock, "risk_alert",
                   fmt::format("MARGIN {}: {} is not trimmed while its price cannot be trusted ({}); its protective "
                               "stop stays in place.",
                               tier, symbol, *why),
                   json{{"symbol", symbol}, {"el_mode", mode}});
      }
      return std::nullopt;
    };
    auto candle_for = [&](const std::string& symbol) -> std::optional<DailyCandle> {
      auto it = candles.find(symbol);
      if (it == candles.end()) it = candles.emplace(symbol, sound_candle(symbol)).first;
      return it->second;
    };
    auto history_for = [&](const std::string& symbol) -> std::optional<DailyPriceTable> {
      try {
        return load_history_for_symbol(config, symbol, clock);
      } catch (...) {
        return std::nullopt;
      }
    };
    const TrimPlan plan = plan_el_derisk_trim(in.managed, candle_for, history_for, spy ? &*spy : nullptr, net, excess,
                                              target, rules.projection_maint_rate);
    if (plan.symbols.empty()) return;
    emit_event(config, clock, "risk_alert",
               fmt::format("MARGIN {} (intraday): trimming {} to restore ExcessLiquidity toward {} (projected {}).", tier,
                           py_list(plan.symbols), cents(target), cents(plan.projected_el)),
               json{{"el_mode", mode}, {"trimmed", plan.symbols}});
    orvik::say(say, fmt::format("MARGIN {} (intraday): trimming {} position(s): {}.", tier, plan.symbols.size(),
                                py_list(plan.symbols)));

    Trim trim{broker, config, in, say, clock, tier};
    std::vector<std::string> done, missed;
    for (const std::string& symbol : plan.symbols) {
      auto m = in.managed.find(symbol);
      std::int64_t qty = 0;
      if (in.held)
        if (auto h = in.held->find(symbol); h != in.held->end()) qty = whole(h->second.quantity);
      if (m == in.managed.end() || qty <= 0) {
        missed.push_back(symbol);
        continue;
      }
      V13StopCheck row;
      row.symbol = symbol;
      row.action = "SELL";
      row.approved = true;
      row.reason = "intraday margin " + tier + " trim — restore ExcessLiquidity";
      row.quantity = qty;
      rows.push_back(row);
      if (!in.transmit) continue;
      if (trim.sell(symbol, m->second, candle_for(symbol)))
        done.push_back(symbol);
      else
        missed.push_back(symbol);
    }
    if (!in.transmit) return;
    if (done.size() < plan.symbols.size())
      emit_event(config, clock, "risk_alert",
                 fmt::format("MARGIN {}: the de-risk trim completed only {} of {} planned symbol(s) — {} did not sell, "
                             "so the projected ExcessLiquidity recovery was NOT fully realized. The next cycle re-plans "
                             "against fresh EL; verify margin now.",
                             tier, done.size(), plan.symbols.size(), py_list(missed)),
                 json{{"el_mode", mode}, {"alert_level", "important"}});
    try {
      reconcile_positions(config, broker, true, say, eastern_date(clock.utc_now()), clock, in.build_zone);
    } catch (const std::exception& e) {
      orvik::say(say, fmt::format("Post-trim reconcile failed ({}); the next stop check will reconcile.", describe(e)));
    }
  } catch (const std::exception& e) {
    orvik::say(say, fmt::format("V1.4 intraday margin breaker check failed ({}); continuing.", describe(e)));
  } catch (...) {
    orvik::say(say, "V1.4 intraday margin breaker check failed (unknown failure); continuing.");
  }
}

}  // namespace orvik::live
