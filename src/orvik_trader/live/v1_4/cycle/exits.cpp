/*
 * Decides what the held book sells in a cycle, in two passes. The first judges each open position
 * against its candle and price history and returns the decisions with the histories used. The
 * second acts only under margin pressure: it rewrites rows of an existing decision list in place,
 * turning further positions into full SELLs until the projected ExcessLiquidity nears its target.
 * It reads the SELL rows already present as margin about to be freed, so the exit decisions have
 * to be settled before it runs.
 */
#include "orvik_trader/live/v1_4/cycle/exits.h"

#include <algorithm>
#include <optional>
#include <set>

#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/book/price_history.h"
#include "orvik_trader/live/v1_4/cycle/plan_text.h"
#include "orvik_trader/live/v1_4/risk/decisions.h"
#include "orvik_trader/live/v1_4/risk/excess_liquidity.h"
#include "orvik_trader/live/v1_4/risk/load_day.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"

namespace orvik::live {

namespace {

using plan_text::cents;

// Matches on the kind string of the project's own Error; a standard exception of another type
// fails the cast, gives false and is rethrown by the callers.
bool is_not_found(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  return err != nullptr && err->kind() == "FileNotFoundError";
}

}  // namespace

// Yields one row per open position. A position without a candle gets a SKIP row and no entry in
// `histories`, so later lookups there must cope with a missing symbol.
ExitPass plan_exits_v1_4(const DecisionInputs& in, Clock& clock) {
  ExitPass pass;
  const V13Config& config = in.config;
  for (const auto& [symbol, position] : in.open_positions) {
    const auto found = in.candles.find(symbol);
    if (found == in.candles.end()) {
      pass.decisions.emplace_back(symbol, "SKIP", false, "missing candle for managed position");
      continue;
    }
    const DailyCandle& candle = found->second;
    DailyPriceTable history;
    try {
      history = load_history_for_symbol(config, symbol, clock);
    } catch (const std::exception& e) {
      // Only absent history is tolerated; another failure ends the whole pass rather than
      // producing decisions on doubtful data.
      if (!is_not_found(e)) throw;
      emit_event(config, clock, "risk_alert",
                 symbol +
                     ": no daily history available this cycle (held off-watchlist; IBKR + offline backfill both "
                     "failed) — managing on zone-break/regime exits and the broker hard stop only; time-stop/winner-"
                     "extension skipped.",
                 json{{"symbol", symbol}});
      history = DailyPriceTable{};
      history.symbol = symbol;
    }
    history = append_synthetic_candle(history, candle);
    SignalDecision decision =
        build_exit_decision_v1_4(position, candle, in.market_regime, history, config, in.risk_assessment);
    // Stripping comes before the row is stored, so a suppressed regime exit is not later counted
    // as a sale that frees margin.
    if (config.risk_rules.avwap_load_exempt_regime_exits && position.entry_path == AVWAP_LOAD_ENTRY_PATH) {
      auto [stripped, removed] = strip_regime_exit_reasons(decision);
      decision = std::move(stripped);
      if (removed)
        in.say("AVWAP load position " + symbol + ": broad-market regime exit suppressed -> " + decision.action + " (" +
               decision.reason + ").");
    }
    pass.decisions.push_back(std::move(decision));
    pass.histories.emplace(symbol, std::move(history));
  }
  return pass;
}

// Leaves `decisions` untouched unless a de-risk tier is active, the cycle's ExcessLiquidity is
// known and equity is positive.
void plan_margin_trims_v1_4(const DecisionInputs& in, std::vector<SignalDecision>& decisions,
                            const std::map<std::string, DailyPriceTable>& histories, Clock& clock) {
  const V13Config& config = in.config;
  const Decimal equity = config.limits.account_equity;
  if (!(in.excess_liquidity_hard_derisk || in.excess_liquidity_emergency) || !in.cycle_excess_liquidity ||
      !(equity > Decimal(0)))
    return;
  const V13RiskRules& rules = config.risk_rules;
  const Decimal target = rules.el_block_pct * equity;
  const Decimal maint_rate = rules.projection_maint_rate;

  // The exits already selling free margin of their own before any trim is chosen.
  std::set<std::string> selling;
  Decimal selling_notional(0);
  for (const auto& d : decisions) {
    if (d.action != "SELL") continue;
    // Recorded before the lookups below: a SELL lacking a candle still reaches the planner as
    // already selling, but adds no notional because there is no close to value it by.
    selling.insert(d.symbol);
    const auto position = in.open_positions.find(d.symbol);
    const auto candle = in.candles.find(d.symbol);
    if (position == in.open_positions.end() || candle == in.candles.end()) continue;
    selling_notional += candle->second.close * Decimal(static_cast<long long>(position->second.quantity));
  }
  // Credits the pending exits first, so fewer positions need trimming. With ExcessLiquidity 5,000,
  // a maintenance rate of 0.25 and 8,000 of exits, planning starts from 7,000.
  const Decimal starting_el = *in.cycle_excess_liquidity + maint_rate * selling_notional;

  std::optional<DailyPriceTable> spy_history;
  try {
    spy_history = load_history_for_symbol(config, "SPY", clock);
    if (const auto spy = in.candles.find("SPY"); spy != in.candles.end())
      spy_history = append_synthetic_candle(*spy_history, spy->second);
  } catch (const std::exception& e) {
    if (!is_not_found(e)) throw;
    spy_history.reset();  // the relative-strength test then counts as not weaker
  }

  const CandleFor candle_for = [&](const std::string& symbol) -> std::optional<DailyCandle> {
    const auto c = in.candles.find(symbol);
    return c == in.candles.end() ? std::nullopt : std::optional<DailyCandle>(c->second);
  };
  const HistoryFor history_for = [&](const std::string& symbol) -> std::optional<DailyPriceTable> {
    const auto h = histories.find(symbol);
    return h == histories.end() ? std::nullopt : std::optional<DailyPriceTable>(h->second);
  };
  const TrimPlan trim = plan_el_derisk_trim(in.open_positions, candle_for, history_for,
                                            spy_history ? &*spy_history : nullptr, equity, starting_el, target,
                                            maint_rate, selling);
  if (trim.symbols.empty()) return;

  // Emergency takes precedence when both flags are set.
  const std::string tier = in.excess_liquidity_emergency ? "EMERGENCY" : "HARD DE-RISK";
  const std::string reason = "V1.4 margin " + tier + " trim: restore ExcessLiquidity toward " + cents(target) +
                             " (projected " + cents(trim.projected_el) + ")";
  const std::set<std::string> trimmed(trim.symbols.begin(), trim.symbols.end());
  for (auto& d : decisions) {
    // A row that already sells keeps its own reason, quantity and prices.
    if (!trimmed.count(d.symbol) || d.action == "SELL") continue;
    // `at` throws for a symbol that is not held, so the planner may name only open positions.
    const V13ManagedPosition& position = in.open_positions.at(d.symbol);
    // Zero stands for "no price". The candle's close is preferred; the entry price serves
    // positions that were skipped for want of a candle.
    Decimal reference(0);
    if (const auto c = in.candles.find(d.symbol); c != in.candles.end())
      reference = c->second.close;
    else if (const auto entry = decimal_or_none(json(position.entry_price)); entry && entry->is_finite())
      reference = *entry;
    // Both prices stay empty without a finite, positive reference, yet the SELL is still approved
    // for the full quantity. A reference of 50 with an offset of 0.02 gives a limit of 49.
    std::optional<Decimal> reference_price, limit_price;
    if (reference.is_finite() && reference > Decimal(0)) {
      reference_price = reference;
      limit_price = money(reference * (Decimal(1) - config.limits.sell_limit_offset_pct));
    }
    d = SignalDecision(d.symbol, "SELL", true, reason, position.quantity, reference_price, limit_price);
  }

  const std::vector<std::string> sorted(trimmed.begin(), trimmed.end());
  const std::string list = plan_text::name_list(trim.symbols);
  const std::string count = std::to_string(trim.symbols.size());
  // The "from" figure is the cycle's reported ExcessLiquidity, without the credit for pending
  // exits that the planner started from.
  emit_event(config, clock, "risk_alert",
             "MARGIN " + tier + ": trimming " + count + " position(s) " + list + " to restore ExcessLiquidity from " +
                 cents(*in.cycle_excess_liquidity) + " toward " + cents(target) + " (projected " +
                 cents(trim.projected_el) + ").",
             json{{"el_mode", in.cycle_el_mode},
                  {"trimmed", plan_text::json_list(sorted)},
                  {"projected_excess_liquidity", cents(trim.projected_el)},
                  {"target_excess_liquidity", cents(target)}});
  in.say("MARGIN " + tier + ": trimming " + count + " position(s): " + list + ".");
}

}  // namespace orvik::live
