#include "orvik_trader/live/v1_4/cycle/decision_plan.h"
#include "orvik_trader/live/v1_4/state/state_files.h"

namespace orvik::live {

DecisionCycleResult run_decision_cycle_v1_4(const DecisionCycleCall& call, Clock& clock) {
  if (call.transmit && call.use_ibkr) require_state_writable(call.config, clock);
  // The inputs hold the cycle's gateway: whichever stage fails, it is disconnected on the way out.
  DecisionInputs inputs = gather_decision_inputs(call, clock);
  DecisionPlan plan = plan_decisions_v1_4(inputs, clock);
  return close_out_decision_cycle(inputs, plan, clock);
}

}  // namespace orvik::live
