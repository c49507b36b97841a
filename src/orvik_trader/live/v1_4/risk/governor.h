#pragma once
// The drawdown risk governor: turns the account equity at the decision time into the
// day's risk verdict (mode, per-entry risk budget, new entries allowed) and the new risk
// state. Pure: it reads and writes no file; the caller saves the state.
#include <optional>
#include <utility>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/state/records.h"

namespace orvik::live {

// The Monday of the date's week.
Date monday_for(const Date& d);

// The count-th session after `start`: from `session_dates` (ascending) when it holds at
// least `count` dates after the start, else counted on the NYSE calendar (at least one
// session); start + count + 2 calendar days when the calendar fails.
Date trading_day_add(const std::vector<Date>& session_dates, const Date& start, long count);

struct RiskAssessmentResult {
  V13RiskAssessment assessment;
  V13RiskState state;
};

// `now` stamps the new state's last_updated (Eastern ISO time). `gross_position_value` is
// accepted and not used.
RiskAssessmentResult assess_risk_state(const V13RiskState& state, const Date& session_date,
                                       const Decimal& equity, const V13Config& config, SysTime now,
                                       const std::optional<std::vector<Date>>& session_dates = std::nullopt,
                                       const std::optional<Decimal>& gross_position_value = std::nullopt);

}  // namespace orvik::live
