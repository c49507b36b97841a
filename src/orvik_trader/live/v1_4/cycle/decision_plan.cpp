#include "orvik_trader/live/v1_4/cycle/decision_plan.h"

#include <iostream>
#include <set>

#include "orvik_trader/float_text.h"
#include "orvik_trader/live/v1_4/cycle/entries.h"
#include "orvik_trader/live/v1_4/cycle/exits.h"
#include "orvik_trader/live/v1_4/cycle/plan_text.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/week_state.h"

namespace orvik::live {

namespace {

using plan_text::cents;

// Sizing on the configured placeholder equity would buy shares the real account may not
// carry: without a net liquidation no entry runs, load day or not, leverage or not.
bool entries_allowed(const DecisionInputs& in) {
  return (!in.market_regime.requires_exit() || in.load_day_state.load_day) && !in.risk_assessment.exits_only &&
         !in.excess_liquidity_block && in.same_day_rerun.empty() && in.net_liq_known;
}

// A transmitting cycle writes today's same-day mark before it decides any entry: a re-run
// today then knows the entries went out and sends none. A mark that cannot be written sends
// no entry either, with one line saying why.
bool entries_marked(DecisionInputs& in, Clock& clock) {
  if (!in.transmit) return true;
  const std::string today = iso_date(in.active_date);
  const std::string failure = _mark_entries_committed(in.config, today, clock);
  if (failure.empty()) return true;
  const std::string line = "ENTRIES NOT SENT: today's same-day re-run mark " +
                           _entries_committed_path(in.config, today).string() + " could not be written (" + failure +
                           "); without it a re-run today would buy again, so no BUY goes out this pass. Make the log "
                           "folder writable (disk full, read-only?) before the next run.";
  try {
    std::cerr << "!!! " << line << std::endl;
  } catch (...) {
  }
  emit_important_alert(in.config, clock, line);
  in.entry_block_reasons.push_back("today's same-day re-run mark could not be written (" + failure + ")");
  return false;
}

void cap_buying_power_in_caution(DecisionInputs& in) {
  const V1Limits& limits = in.config.limits;
  if (!in.excess_liquidity_caution || !in.buying_power || !limits.gross_position_value) return;
  const Decimal room = std::max(limits.account_equity - *limits.gross_position_value, Decimal(0));
  if (!(room < *in.buying_power)) return;
  in.say("MARGIN CAUTION: capping new-entry buying power at the unlevered line " + cents(room) + " (was " +
         cents(*in.buying_power) + ") — no leverage expansion.");
  in.buying_power = room;
}

// What blocks the entries, each cause by its own name. The first stage names every cause
// it found; these stand in only for inputs that arrive without them.
std::string block_reason(const DecisionInputs& in) {
  if (in.market_regime.requires_exit() && !in.load_day_state.load_day) return "market regime requires exit";
  if (!in.entry_block_reasons.empty()) return plan_text::joined(in.entry_block_reasons, "; ");
  std::vector<std::string> causes;
  const V13RiskAssessment& a = in.risk_assessment;
  if (a.exits_only)
    causes.push_back("risk mode " + a.mode + (a.reasons.empty() ? "" : ": " + plan_text::joined(a.reasons, "; ")));
  if (in.excess_liquidity_block)
    causes.push_back(in.cycle_el_mode == "normal" ? "excess-liquidity block"
                                                  : "excess-liquidity block (margin mode " + in.cycle_el_mode + ")");
  if (!in.same_day_rerun.empty()) causes.push_back("same-day re-run: entries off");
  if (!in.net_liq_known)
    causes.push_back("NetLiquidation unreadable: entries are not sized on the configured placeholder equity");
  return causes.empty() ? "entries off" : plan_text::joined(causes, "; ");
}

void skip_every_entry(DecisionInputs& in, DecisionPlan& plan, Clock& clock) {
  std::string reason = block_reason(in);
  const AvwapLoadState& load = in.load_day_state;
  if (load.load_day) {
    // A same-day re-run was told "no e-mail": the first pass of the day already reported the load.
    if (in.transmit && in.same_day_rerun.empty() && _avwap_load_announce(iso_date(in.active_date), "blocked")) {
      const std::string line = "AVWAP LOAD DAY (QQQ closed " + plan_text::signed_2(load.dist_sigma.value_or(0.0)) +
                               " sigma from its " + load.line +
                               " anchored-VWAP line) but ENTRIES ARE BLOCKED this cycle: " + reason +
                               ". NOTHING was loaded; exits, de-risk trims and stop repair ran normally.";
      emit_event(in.config, clock, "risk_alert", line,
                 json{{"alert_level", "important"},
                      {"avwap_line", load.line},
                      {"avwap_z", load.z ? float_text(*load.z) : std::string()}});
      in.say(line);
    }
    reason = "AVWAP load day, but entries are blocked: " + reason;
  }
  std::set<std::string> seen;
  for (const auto& symbol : in.watchlist) {
    if (in.open_positions.count(symbol) || !seen.insert(symbol).second) continue;
    const auto candle = in.candles.find(symbol);
    plan.decisions.emplace_back(symbol, "SKIP", false, reason, 0,
                                candle == in.candles.end() ? std::nullopt
                                                           : std::optional<Decimal>(candle->second.close));
  }
}

}  // namespace

DecisionPlan plan_decisions_v1_4(DecisionInputs& inputs, Clock& clock) {
  DecisionPlan plan;
  ExitPass exits = plan_exits_v1_4(inputs, clock);
  plan.decisions = std::move(exits.decisions);
  plan_margin_trims_v1_4(inputs, plan.decisions, exits.histories, clock);

  plan.planned_positions = inputs.open_positions;
  plan.entries_allowed = entries_allowed(inputs) && entries_marked(inputs, clock);
  cap_buying_power_in_caution(inputs);
  if (plan.entries_allowed)
    plan_entries_v1_4(inputs, plan, clock);
  else
    skip_every_entry(inputs, plan, clock);

  for (const auto& d : plan.decisions)
    if (d.approved && (d.action == "BUY" || d.action == "SELL")) plan.orders.push_back(d);
  return plan;
}

}  // namespace orvik::live
