#pragma once
// The decision cycle's entries, run when new entries are allowed (a transmitting cycle has
// marked the day as committed before): the held book's stop-risk is measured against the
// open-risk cap, unzoned watchlist names are reported, an AVWAP load day plans its Nasdaq-listed candidates, and
// each watchlist name is skipped with its reason or decided. Every approved BUY must pass
// the margin gate (projected ExcessLiquidity after the trade) and the open-risk gate
// (projected stop-risk of the book) with the room the names approved before it left, and
// gets a planned position record.
#include <string>
#include <string_view>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/cycle/decision_inputs.h"
#include "orvik_trader/live/v1_4/cycle/decision_plan.h"

namespace orvik::live {

// Appends the entry rows to `plan.decisions` and the planned records to
// `plan.planned_positions`; `inputs.cycle_el_consumed` grows by the margin each approved
// entry takes.
void plan_entries_v1_4(DecisionInputs& inputs, DecisionPlan& plan, Clock& clock);

// Process memory shared by every cycle of the process, one cycle at a time.
// The load-day e-mail of `iso_date`: true (and recorded) when today's e-mail so far was not
// `kind` ("entries" or "blocked"), false when that e-mail was already sent.
bool _avwap_load_announce(const std::string& iso_date, std::string_view kind);
// Whether the held book's open-risk lockout alert is outstanding.
bool _open_risk_lockout_alerted();
void reset_decision_plan_memory_for_tests();

}  // namespace orvik::live
