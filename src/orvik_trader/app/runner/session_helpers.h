#pragma once
// Small services the day's phases share: the broker account id for e-mail subjects, the
// freshness of the week's materials, keeping the PC awake during a cycle and a sleep that
// notices a suspended PC. The zone build for one symbol is make_zone_builder (zone_build.h).
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

inline constexpr std::string_view WEEKLY_BUILD_META_FILE = "weekly_build_meta.json";

// Remembers the broker account id (set_account) so that alert subjects name it. Does
// nothing without the broker (--no-ibkr), without settings or without a ready mail
// transport; with --send on a live profile the transmission gate is asked first. Connects
// a session of its own ("V1.4 account-id capture") and takes the settings' account, else
// the one TWS reported (waiting up to 2 seconds), else the first account of the account
// summary; always disconnects. Never throws: a failure is one status line.
void _ensure_account_cached(const RunnerOptions& options, const std::optional<Settings>& settings,
                            const Status& status, Clock& clock);

// True when the active watchlist and the zones folder exist and were built from the
// expected source Friday: the build record's as_of (else built_at_et) date is on or after
// it, or, without a build record, the watchlist was written at or after the Saturday
// after it at `weekly_build_time`. A record or stamp that cannot be read (not JSON, no
// object, a stamp missing, of another kind than text or not beginning with a date) counts
// as NOT ready, with a risk_alert that asks the investor to confirm the week: new entries
// wait for materials that can be verified. Never throws.
bool weekly_materials_ready(const live::V13Config& config, Clock& clock,
                            const std::string& weekly_build_time = "09:30");

// Holds (true) or releases (false) the PC's keep-awake request; a failure is one status
// line. Never throws.
void _set_sleep_block(bool active, const Status& status) noexcept;

// Sleeps in slices of `heartbeat_seconds` (at least 5) until the Eastern wall clock reaches
// `target`, saying label + ": sleeping until YYYY-MM-DD HH:MM ET (H.H h to go)." at once and
// then every 300 seconds. The clock is read again after each slice, so a PC that was
// suspended past the target returns within one slice of resuming. A stop asked for
// (Ctrl-C, the window) ends the wait at the next slice with Interrupted.
void _sleep_until_dt(SysTime target, double heartbeat_seconds, const Status& status, std::string_view label,
                     Clock& clock);

}  // namespace orvik::app::runner
