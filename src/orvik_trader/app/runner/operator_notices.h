#pragma once
// What the loop tells the investor about itself: the start announcement (once per Eastern
// date per process, shared with the trading day's own announcement) and the notice of
// trading days whose decision cycle did not run or was interrupted after it began sending
// orders.
//
// The missed-day mark `missed_decision_notified_through` in the runtime facts only moves
// forward: by a notice, or by the end of a freeze (days spent frozen are not missed days).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

inline constexpr std::size_t MISSED_DAY_LIST_MAX = 10;
inline constexpr std::size_t MISSED_DAY_SCAN_LIMIT = 251;
inline constexpr std::string_view MISSED_DECISION_NOTIFIED_THROUGH = "missed_decision_notified_through";

// The start announcement record: true when `iso_date` was not in it yet (it is entered
// now), false when this process already announced a start that day.
bool _claim_start_announcement(std::string_view iso_date);
void _reset_start_announcements_for_tests();

// One startup_step event per Eastern date per process: "important" while a STOP freeze is
// in force, else "detail" with the mode and `context`. Never throws.
void _announce_bot_started(const RunnerOptions& options, const Status& status, std::string_view context,
                           Clock& clock) noexcept;

// Today when it is a trading day and its close has passed, else the trading day before.
live::Date _last_decided_trading_day(const EasternTime& now);

// The dates of the decision cycles' order logs in every week folder beside the
// configuration's (at the same place relative to each week), sorted, once each. A failure
// ends the scan with what was found.
std::vector<live::Date> _decision_log_dates(const live::V13Config& config) noexcept;

// Moves the missed-day mark up to the last decided trading day. Never throws.
void _mark_decision_days_accounted(const Status& status, Clock& clock) noexcept;

// The loop's start-up notice of decision days not completed since the last one that was;
// nothing without --send or while frozen. `local_zone` is the zone the investor's clock
// shows (none: this PC's). Never throws.
void _notify_missed_decision_days(const RunnerOptions& options, const Status& status, Clock& clock,
                                  const date::time_zone* local_zone = nullptr) noexcept;

}  // namespace orvik::app::runner
