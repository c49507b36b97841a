#pragma once
// OrvikTraderRun --loop: the process the window starts and keeps running. One loop per data
// folder and state subfolder; each wake runs the update check, the frozen monitor while a
// remote STOP is in force, one wake cycle (retried through outages) with the PC held awake,
// the daily summary and monthly statement when due, the billing dry run, then a sleep to the
// next wake and a report when that wake came late.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "orvik_trader/app/runner/frozen_monitor.h"
#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/app/runner/reconnect.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

inline constexpr double LATE_WAKE_GRACE_MIN = 10.0;

// The loop's own exit statuses beside EXIT_LOOP_ALREADY_RUNNING (exit_codes.h).
struct LoopSingleton {
  enum class State { acquired, held_elsewhere, unavailable } state = State::unavailable;
  std::unique_ptr<platform::SingleInstance> lock;  // held for the life of the process
  std::string error;
  std::filesystem::path file;  // the lock file
  std::optional<long> holder;  // held elsewhere: the holder's process id (0 when unknown)
};
// The single-instance lock of this data folder and state subfolder (loop_lock_file): held by
// the loop and by every one-shot that can transmit, so one run at a time sends orders for it.
LoopSingleton _acquire_loop_singleton();
// The one line that says who holds the folder: "the data folder <root> is held by another
// run (process <pid>)", the process "unknown" when its id cannot be told.
std::string _folder_holder_text(const LoopSingleton& singleton);
// Who holds the data folder's lock now: its process id (0 when unknown); none when nobody
// does. A loop of an earlier build that keeps only the named lock counts too.
std::optional<long> loop_guard_holder();

// Today at `wake_time` when that is still ahead, else tomorrow at it (seconds zeroed).
SysTime _next_wake_dt(std::string_view wake_time, Clock& clock);
// The next NYSE trading day's wake: today's when today trades and its wake is still ahead;
// `_next_wake_dt` when the calendar fails.
SysTime _next_trading_wake_dt(const RunnerOptions& options, Clock& clock);

// A wake 10 or more minutes after `planned`: one status line and one important alert
// naming what was missed. Never throws.
void _report_late_wake(const RunnerOptions& options, const Status& status, SysTime planned, Clock& clock) noexcept;

struct LoopHooks {
  WakeCycle run_one_cycle;  // required
  FrozenMonitorHooks frozen;
};

// Returns 0 after a stop (Ctrl-C, the window); EXIT_LOOP_ALREADY_RUNNING when another loop
// holds the lock; EXIT_LOOP_GUARD_UNAVAILABLE, with an important alert, when the lock cannot
// be taken at all (two loops would both submit orders).
int run_loop(RunnerOptions& options, const Status& status, Clock& clock, const LoopHooks& hooks);

}  // namespace orvik::app::runner
