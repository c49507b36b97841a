#pragma once
// The decision cycle's exits: one decision per held position, then, when the margin is in
// hard de-risk or emergency, whole-position trims that replace some of them.
#include <map>
#include <string>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/cycle/decision_inputs.h"
#include "orvik_trader/live/v1_4_base/price_files.h"

namespace orvik::live {

struct ExitPass {
  std::vector<SignalDecision> decisions;              // one per held position, in symbol order
  std::map<std::string, DailyPriceTable> histories;  // held symbols with a candle, today's candle appended
};

// A position without a candle gets a SKIP; one without daily history is alerted and still
// decided on the rules that need none. A load-day position keeps no broad-market exit when
// the rules exempt it. Throws on any other failure (no order has been sent then).
ExitPass plan_exits_v1_4(const DecisionInputs& inputs, Clock& clock);

// In hard de-risk or emergency margin mode: the positions to sell whole, worst first, until
// the projected ExcessLiquidity reaches the block line. Names already selling are not
// chosen again, and the margin their sales free counts toward the target first. Turns the
// chosen names' decisions into approved SELLs in place and alerts.
void plan_margin_trims_v1_4(const DecisionInputs& inputs, std::vector<SignalDecision>& decisions,
                            const std::map<std::string, DailyPriceTable>& histories, Clock& clock);

}  // namespace orvik::live
