#pragma once
// One trading day of the runner, from the first check of the morning to the end of the
// after-hours watch: the book carried into a new week, the start announcement, the
// administrator's commands, the calendar, the week's materials and the investor's
// watchlist, the pre-market stop check and extended-hours watch, the opening scan, the
// regular-hours monitor, the decision-time clamps, the decision cycle, the repair-only
// scan, after-close maintenance, the nightly stop verification and the after-hours watch.
//
// Invariants:
//   1. Every phase reports its own failure and lets the next one run, except a broker
//      connection failure before the close (pre-market check and watch, opening scan,
//      decision cycle, repair-only scan) and the preflight: those leave the day at once, so
//      that the wake cycle can reconnect and run it again. From the close on every failure
//      is only reported: the positions still need their nightly verification and watch.
//   2. Every wait is a wait on the injected clock, so a simulated clock runs a whole day in
//      moments.
//   3. A STOP seen during the day only takes new entries away; exits, trims and every stop
//      pass still run and the day goes on to its end.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orvik_trader/app/runner/frozen_monitor.h"
#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/app/runner/rth_monitor.h"
#include "orvik_trader/app/zone_build.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/live/v1_4/cycle/decision_plan.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/sessions/after_close_maintenance.h"
#include "orvik_trader/live/v1_4/sessions/eth_stop_monitor.h"
#include "orvik_trader/live/v1_4/sessions/stop_verification.h"
#include "orvik_trader/live/v1_4/sessions/weekly_build.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

// The engine passes and runner services the day calls. An empty member is the real one;
// tests put stand-ins where a pass needs materials or a program of its own.
struct TradingDayServices {
  // The gateway each engine pass of the day opens for itself (stop checks, extended-hours
  // watch, decision cycle, regular-hours monitor): the real gateway on the day's clock.
  std::function<std::unique_ptr<broker::IBKRBroker>(const Settings& settings, Clock& clock)> make_broker;
  std::function<void(const Settings& settings, const Status& status)> preflight;
  MailboxCheck check_email_commands;
  std::function<std::vector<live::V13StopCheck>(const live::V13Config& config, bool use_ibkr, bool transmit,
                                                const Settings* settings, const Status& status,
                                                const BuildZone& build_zone, const live::StopCheckOptions& options)>
      stop_safety_check;
  std::function<void(const live::V13Config& config, const live::EthMonitorCall& call)> eth_stop_monitor;
  std::function<std::filesystem::path(const live::WeeklyBuildOptions& options)> weekly_build;
  std::function<void(const live::V13Config& config, const BuildZone& build_zone, const Status& status)>
      reconcile_user_watchlist;
  std::function<live::DecisionCycleResult(const live::DecisionCycleCall& call)> decision_cycle;
  std::function<std::filesystem::path(const live::V13Config& config, const live::MaintenanceOptions& options)>
      after_close_maintenance;
  std::function<std::vector<live::V13StopCheck>(const live::V13Config& config, const live::StopVerifyOptions& options)>
      verify_stops;
  // The regular-hours monitor's services; every empty hook is the runner's own.
  RthMonitorHooks rth_monitor;
};

// The regular-hours monitor's hooks wired to the runner's own services on `clock`: every
// empty hook of `given` is filled, a set one is kept.
RthMonitorHooks runner_rth_monitor_hooks(Clock& clock, RthMonitorHooks given = {});

// Carries the newest earlier week's book into the active week when the active week has
// none yet; nothing with --session-date or --week-dir. Never throws.
void _migrate_rollover_state_if_needed(const RunnerOptions& options, const Status& status, Clock& clock) noexcept;

// True when the broker is on and the Eastern time of day is before the wake time (the
// resolved --wake-time, else 04:00 with the extended-hours monitor on and 09:00 without).
// False on any failure.
bool _before_wake(const RunnerOptions& options, Clock& clock) noexcept;

// One trading day; `immediate` (--run-now, --stop-check-now) skips the morning, the
// regular-hours monitor and every wait. Returns 0 on every path that returns; raises a
// connection failure of the phases before the close, the preflight's failure and a failure
// of the unguarded steps (settings, announcement, --stop-check-now, waits).
int run_daily_session(RunnerOptions& options, const Status& status, Clock& clock, bool immediate = false,
                      const TradingDayServices& services = {});

}  // namespace orvik::app::runner
