#pragma once
// Sends the cycle's approved BUY and SELL decisions and follows each one to its outcome.
//
// Invariants:
//   1. Nothing raises for a single order: its failure goes into its row and the remaining
//      orders are still sent and followed.
//   2. An exit is sent only after its protective stops are proven gone, for the live
//      quantity; an exit that then does not fill leaves its record flagged for repair.
//   3. Exits are followed before entries, so a position whose stop was cancelled for its
//      exit never waits on an entry's follow-up.
//   4. A transmitted BUY is followed for the rest of the order window: every share it buys,
//      also after a first partial fill, ends under the protective stop; what is still
//      unfilled at the window's end is cancelled. The working book then holds either the
//      protected record with the broker's filled quantity or nothing for the symbol, never
//      the planned record of an entry that did not fill.
//   5. `transmit` only falls inside one call (the order window closed), never rises.
//   6. No BUY goes out for a symbol on which a BUY of the bot's still works (an earlier
//      run's entry), nor while the open-order list cannot rule one out.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_base/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// Multiplier of a BUY limit while the broker runs a paper account on delayed data.
inline constexpr std::string_view PAPER_DELAYED_BUY_LIMIT_CUSHION = "1.02";
inline constexpr int EXIT_CANCEL_CONFIRM_RETRIES = 4;
inline constexpr double ORDER_REPORT_WAIT_TRANSMIT_S = 20.0;
inline constexpr double ORDER_REPORT_WAIT_WHATIF_S = 8.0;
inline constexpr double POSITION_CONFIRM_WAIT_S = 25.0;
// How often a resting entry is looked at while it is followed.
inline constexpr double ENTRY_FOLLOW_POLL_S = 3.0;
// Where the investor reads how to set TWS up for unattended orders: the packaged build's
// support web address, or a plain description in a development run that has none.
std::string setup_guide_address();

inline constexpr std::string_view LAST_DECISION_SUBMIT_DATE = "last_decision_submit_date";
inline constexpr std::string_view LAST_DECISION_CYCLE_DATE = "last_decision_cycle_date";

// The decision's own fields at the head of its order row (symbol to zone center).
json decision_fields(const SignalDecision& d);

// The order-log forms of the broker's reports.
json order_report_json(const broker::OrderReport& report);
json position_report_json(const broker::PositionTarget& report);

// No errors, and either no order status was ever seen or it is "", "Inactive",
// "ApiPending" or "PendingSubmit": TWS held the order back.
bool _order_not_accepted_by_tws(const broker::OrderReport& report);

// One order row per approved decision: the rows of orders that were not placed first (in
// submission order), then the placed ones in placement order. Changes `planned_positions`.
std::vector<json> _submit_and_monitor_orders_v1_4(broker::IBKRBroker& broker, const std::vector<SignalDecision>& orders,
                                                  bool transmit, const ManagedBook& open_positions,
                                                  ManagedBook& planned_positions, const V13Config& config,
                                                  const Settings* settings,
                                                  const broker::AccountSnapshot& account_snapshot, const Status& say,
                                                  Clock& clock);

// The failure of one order's monitoring: a safe-sold record is flagged for repair (in the
// working book and the state file), the investor is told. Never throws.
void _phase2_monitor_failed(const V13Config& config, const std::string& symbol, const std::string& action,
                            ManagedBook& planned_positions, bool was_safe_sold, const std::exception& exc,
                            const Status& say, Clock& clock) noexcept;

// {key: ISO date} into the runtime facts; nothing while alert e-mail is suppressed for the
// process; never throws.
void _record_decision_day(std::string_view key, Date day) noexcept;
void record_transmitted_decision_cycle(Date active_date, bool transmit) noexcept;

}  // namespace orvik::live
