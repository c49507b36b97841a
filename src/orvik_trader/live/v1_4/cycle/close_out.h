#pragma once
// The pieces of the decision cycle's last stage that decide on their own (the stage itself
// is close_out_decision_cycle in decision_plan.h).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_base/records.h"

namespace orvik::live {

// The book saved after the orders, from the broker's positions `held`: the start-of-cycle
// records; an exit sold out removed, one still held with its working record from
// `planned_positions`; an entry the broker holds with its working record, or with its plan
// record from `entry_records` when the follow-up gave it up. An entry always carries the
// broker's quantity less the shares it held outside the book before the cycle
// (`held_outside_book`, keyed by do_not_manage_form: they are the investor's and never
// become the bot's), and its stop is flagged "failed" unless it was confirmed for exactly
// that quantity.
ManagedBook _book_after_submission(const ManagedBook& starting_open_positions, const ManagedBook& planned_positions,
                                   const ManagedBook& entry_records, const std::vector<SignalDecision>& orders,
                                   const broker::PositionMap& held,
                                   const std::map<std::string, std::int64_t>& held_outside_book = {});

// An order row whose position report confirms the position or shows shares moved; a row
// without a report is not filled.
bool _order_row_filled(const json& row);

}  // namespace orvik::live
