#pragma once
// The watch over the open positions between the opening stop scan and the decision time.
//
// With the regular-hours failsafe on (broker on, rule on) the monitor holds one broker
// connection of its own and runs a failsafe pass every tick; a full stop check and
// watchlist reconcile come every full-check interval, on an early request or on a Sync Now
// request. Without the failsafe it runs the full check and reconcile on a plain nap. Both
// forms serve an armed FLATTEN, poll the mailbox for a remote STOP, clamp new entries to
// zero for the rest of the day once a STOP arrives, and write heartbeat events.
//
// Invariants:
//   1. No full check runs in the last RTH_DECISION_GUARD before the decision: it could
//      consume the decision's order window and suppress its exits.
//   2. At most one monitor connection is open, and none while a full check or FLATTEN
//      opens its own; every way out closes it. An armed FLATTEN takes a tick only when an
//      attempt is due (at most one per FLATTEN_RETRY_SECS); otherwise the tick runs as usual.
//   3. Full checks are at least full_stop_check_interval apart on the interval (early and
//      Sync Now requests aside), in both forms: a --stop-check-minutes of 0 never makes the
//      monitor read the whole book from the broker every second.
//   4. A failure inside a round is reported and the next round runs; the monitor returns
//      only when the Eastern wall clock reaches the decision time.
//   5. Once a STOP was seen, every configuration it returns or rebuilds allows 0 new entries.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/app/zone_build.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

// Full checks stop this long before the decision.
inline constexpr double RTH_DECISION_GUARD_S = 600.0;
// Kill-switch polls stop this long before the decision.
inline constexpr double RTH_KILL_SWITCH_GUARD_S = 180.0;
// The failsafe form's own kill-switch poll between full checks.
inline constexpr double RTH_KILL_SWITCH_TIMER_S = 120.0;
inline constexpr double RTH_HEARTBEAT_S = 60.0;
// The nap of the form without failsafe once the decision guard is reached.
inline constexpr double RTH_NEAR_DECISION_NAP_CAP_S = 120.0;

// The runner services the monitor calls that live beside it. Every hook must be set; the
// monitor refuses to start without one (a wiring fault, never a market condition).
struct RthMonitorHooks {
  // Serves an armed user FLATTEN when the market is open, at most one attempt per 300 s;
  // true when an attempt was made (or could not be checked). Never throws.
  std::function<bool(const RunnerOptions& options, const live::V13Config& config,
                     const std::optional<Settings>& settings, const Status& status, std::string_view context)>
      service_user_flatten;
  // The stop safety check with its own failure reports and connection alerts. Never throws.
  std::function<void(const RunnerOptions& options, const live::V13Config& config, const BuildZone& build_zone,
                     const std::optional<Settings>& settings, const Status& status)>
      run_full_stop_check;
  // Reads the administrator's mailbox with the session open; true when trading is frozen
  // after the poll, false on failure. Never throws.
  std::function<bool(const Status& status, std::string_view context)> poll_kill_switch;
  // The once-a-day entries-blocked notice (none: the resolved account). Never throws.
  std::function<bool(const Status& status, const std::optional<std::string>& account)> alert_entries_blocked;
  // Reconciles on a Sync Now request or a changed user watchlist; the configuration to use
  // from now on and the watchlist's modification time. Never throws.
  std::function<std::pair<live::V13Config, std::optional<std::filesystem::file_time_type>>(
      const RunnerOptions& options, const live::V13Config& config, const BuildZone& build_zone,
      const std::optional<Settings>& settings, const Status& status,
      std::optional<std::filesystem::file_time_type> last_mtime)>
      reconcile_user_watchlist_if_changed;
  // The configuration with 0 new entries a day (the same one when it already allows 0).
  std::function<live::V13Config(const live::V13Config& config)> clamp_new_entries_to_zero;
  // The daily live-quote probe on a freshly connected gateway. Never throws.
  std::function<void(const RunnerOptions& options, const live::V13Config& config, broker::IBKRBroker& broker,
                     const Status& status)>
      probe_live_quotes_once;
  // The outage bookkeeping: a failure that reached the broker's connection, and a pass
  // that proved the connection good. Never throw.
  std::function<void(const RunnerOptions& options, const Status& status, std::string_view context,
                     const std::exception& failure)>
      alert_connection_lost;
  std::function<void(const RunnerOptions& options, const Status& status, std::string_view context)>
      note_connection_ok;

  // The monitor's own gateway for the settings; by default the real gateway on the
  // monitor's clock. Tests hand one with shorter waits.
  std::function<std::unique_ptr<broker::IBKRBroker>(const Settings& settings, Clock& clock)> make_broker;
};

// Keeps watch until the Eastern wall clock reaches --decision-time and returns the
// configuration to use from then on (rebuilt by watchlist reconciles; 0 new entries after
// a STOP). `settings` is none with the broker off; `user_watchlist_mtime` is the user
// watchlist's modification time at entry, or none. Throws only when a hook is missing.
live::V13Config _run_rth_monitor(const RunnerOptions& options, live::V13Config config, const BuildZone& build_zone,
                                 const std::optional<Settings>& settings, const Status& status,
                                 std::optional<std::filesystem::file_time_type> user_watchlist_mtime, Clock& clock,
                                 const RthMonitorHooks& hooks);

}  // namespace orvik::app::runner
