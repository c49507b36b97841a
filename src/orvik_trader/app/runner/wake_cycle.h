#pragma once
// What the runner does each time it wakes: the administrator's commands, the week's
// materials, the investor's watchlist, a missed after-close maintenance, then the wake-up
// plan and exactly one of the weekly build, the after-close phase (maintenance, nightly
// stop verification, after-hours watch), the after-hours watch alone, or the trading day.
//
// Invariants:
//   1. A frozen runner builds, merges, maintains and trades nothing: one status line and
//      the frozen alert, then the wake ends.
//   2. The steps before the plan report their own failures and the wake goes on; only the
//      configuration, the plan, a plan-driven weekly build and the trading day raise, so
//      that the reconnect wrapper can run the whole wake again.
//   3. Every wait and watch runs on the injected clock.
#include <filesystem>
#include <functional>
#include <vector>

#include "orvik_trader/app/runner/frozen_monitor.h"
#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/app/zone_build.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/sessions/after_close_maintenance.h"
#include "orvik_trader/live/v1_4/sessions/eth_stop_monitor.h"
#include "orvik_trader/live/v1_4/sessions/stop_verification.h"
#include "orvik_trader/live/v1_4/sessions/weekly_build.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

// The trading day: (options, status, immediate, clock) -> exit code.
using DailySession = std::function<int(RunnerOptions& options, const Status& status, bool immediate, Clock& clock)>;
// The book's rollover into a new week; never throws.
using RolloverMigration = std::function<void(const RunnerOptions& options, const Status& status, Clock& clock)>;

// The trading day and the rollover migration are required (the program wires its own).
// Every other empty member is the real engine pass or runner service; tests put stand-ins
// where a pass needs materials, a program or a mailbox of its own.
struct WakeCycleHooks {
  DailySession run_daily_session;
  RolloverMigration migrate_rollover_state;

  MailboxCheck check_email_commands;
  Notifier send_notification;  // the frozen alert's path
  std::function<std::filesystem::path(const live::WeeklyBuildOptions& options)> weekly_build;
  std::function<void(const live::V13Config& config, const BuildZone& build_zone, const Status& status)>
      reconcile_user_watchlist;
  // True when the watchlist's order changed.
  std::function<bool(const live::V13Config& config)> apply_conviction_order;
  std::function<std::filesystem::path(const live::V13Config& config, const live::MaintenanceOptions& options)>
      after_close_maintenance;
  std::function<std::vector<live::V13StopCheck>(const live::V13Config& config, const live::StopVerifyOptions& options)>
      verify_stops;
  std::function<void(const live::V13Config& config, const live::EthMonitorCall& call)> eth_stop_monitor;
};

// One wake. Returns 0, or the trading day's result. Raises what the trading day raises, a
// failure of the plan-driven weekly build and any failure of the configuration or the plan;
// throws std::invalid_argument when a required hook is missing.
int run_one_cycle(RunnerOptions& options, const Status& status, Clock& clock, const WakeCycleHooks& hooks);

}  // namespace orvik::app::runner
