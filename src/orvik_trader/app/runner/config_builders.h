#pragma once
// The engine configuration built from the option record, whenever the runner needs one: at
// every wake, after every materials build or watchlist change, for every one-shot. A
// configuration is a value made from the record as it stands at that moment, so a clamp
// written into the record reaches every configuration made after it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

// How long after the decision time the order window stays open (15:55:00 to 15:59:59).
inline constexpr std::chrono::seconds ORDER_WINDOW_LENGTH{299};

// The dry-run date of --session-date, or none when absent or empty; a text that is not a
// date YYYY-MM-DD throws ValueError.
std::optional<live::Date> session_date_arg(const RunnerOptions& options);

// The account and sizing limits: equity, position count, new entries a day (the record's
// current value, 0 after a clamp), gross exposure and the two position-size caps; every
// other field keeps its record default.
live::V1Limits build_limits(const RunnerOptions& options);

// The risk and protection rules the command line sets; every other field keeps its record
// default. The three entry-risk settings become absent at 0 or below; the extended-hours
// and failsafe tunings replace the rule only when given, and the floating ones become
// exact decimals through their shortest text (0.01 stays 0.01). The load day is on only
// while the AVWAP gate is.
live::V13RiskRules build_risk_rules(const RunnerOptions& options);

// The configuration of the week that --week-dir names, else the active-week pointer's week,
// else the fallback week (so another week may come back after a materials build), with the
// path overrides, the limits, the rules and the order window from the decision time.
// Throws what the week choice throws.
live::V13Config make_config(const RunnerOptions& options);

// A time of day "H:MM" or "H:MM:SS" less `by`, on a fixed day (so it wraps past midnight),
// written "HH:MM", or "HH:MM:SS" when seconds were given. Throws ValueError on another form.
std::string _shift_hhmm_earlier(std::string_view hhmm, std::chrono::seconds by);

// The early-close shift, run at the start of every wake cycle and trading day: on an early
// close (of the dry-run date when given, else today in Eastern time) the decision,
// maintenance, sleep and after-hours end times of the record become their configured values
// less EARLY_CLOSE_SHIFT, reported in a status line and a startup_step event through
// `current`'s event log that is never mailed; on any other day they are put back. The
// configured values are kept in the record on the first call. Returns a fresh configuration.
live::V13Config _apply_market_hours(RunnerOptions& options, const live::V13Config& current, Clock& clock,
                                    const Status& status, std::optional<live::Date> dry_run = std::nullopt);

// Seconds from now to today's decision time at second 0 (Eastern); negative after it.
double _seconds_to_decision(const RunnerOptions& options, Clock& clock);

}  // namespace orvik::app::runner
