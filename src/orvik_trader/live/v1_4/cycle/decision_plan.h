#pragma once
// The middle and last stages of the daily decision cycle, and the cycle itself.
//
//   gather_decision_inputs     account, book, market and risk (decision_inputs.h)
//   plan_decisions_v1_4        exits, margin trims, entry admission and the entries
//   close_out_decision_cycle   submission, book save, stop passes, files, summary, ledger
//   run_decision_cycle_v1_4    the three in order; the broker is disconnected on every way out
#include <filesystem>
#include <string>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/cycle/decision_inputs.h"
#include "orvik_trader/live/v1_4/state/records.h"

namespace orvik::live {

// The day's decisions and what submission works from.
struct DecisionPlan {
  std::vector<SignalDecision> decisions;  // exits and trims, load-day skips, entries
  std::vector<SignalDecision> orders;     // the approved BUY and SELL decisions, in that order
  ManagedBook planned_positions;          // the book as it will be if every approved entry fills
  bool entries_allowed = false;
};

// Exits for every held position, margin trims, whether entries run, and the entries one
// watchlist name at a time. Changes `inputs` where the cycle's working values move: the
// caution cap on `buying_power`, `cycle_el_consumed`. Sends no order; throws on a failure
// the stage cannot report as a decision row.
DecisionPlan plan_decisions_v1_4(DecisionInputs& inputs, Clock& clock);

struct DecisionCycleResult {
  MarketRegimeSnapshot market_regime;
  V13RiskAssessment risk_assessment;
  std::vector<SignalDecision> decisions;
  std::filesystem::path html_report;  // given even when the page could not be written
  // The orders the broker took that no saved book records (the state save and its fallback
  // both failed), each as "AAA BUY 100 (order 12, stop order 13)"; empty otherwise.
  std::vector<std::string> sent_not_recorded;
};

// Sends the plan's orders and follows them, saves the book as the broker now shows it, runs
// the what-if stop check, writes the decision files, ratchets stops, runs the repair-only
// pass, stamps the cycle, emits the summary and records the day's fills. Every step reports
// its own failure and lets the next run.
DecisionCycleResult close_out_decision_cycle(DecisionInputs& inputs, DecisionPlan& plan, Clock& clock);

// The whole cycle the runner calls once a day before the close.
DecisionCycleResult run_decision_cycle_v1_4(const DecisionCycleCall& call, Clock& clock);

}  // namespace orvik::live
