#pragma once
// Broker outages as the investor hears of them: one alert when the connection is lost (or
// never came up), a reminder after STALE_OUTAGE_REALERT_SECONDS while it stays down, a
// notice when the gateway proves a newer successful connect, and silence while a freshly
// started runner waits for TWS to come up (the start-up grace of the gateway). The loop's
// own important alerts go out through _emit_loop_risk_alert.
//
// The outage episode is one per process on the clock's monotonic scale, the scale the
// gateway's connect stamps use. Everything here runs on the runner's main thread.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

// An active outage is alerted again after this long.
inline constexpr double STALE_OUTAGE_REALERT_SECONDS = 43200.0;
// The loop wakes this long after the end of the TWS start-up grace at the latest.
inline constexpr std::chrono::seconds STARTUP_GRACE_WAKE_MARGIN{30};

struct ConnectionEpisode {
  bool active = false;       // from the alert that opens an outage until the restored notice
  double armed_at = 0.0;     // monotonic time of the last connection alert
  double last_fail_at = 0.0; // monotonic time of the last failure that reached the headline decision
  bool operator==(const ConnectionEpisode&) const = default;
};

// The process's episode (tests reset it by assigning a fresh one).
ConnectionEpisode& _conn_episode();

// The headline of a connection alert due now, or none. During the start-up grace it only
// says that TWS is still starting and leaves the episode alone; otherwise it records the
// failure and opens the outage ("TWS/IBKR CONNECTION LOST" once the process has connected,
// else "TWS/IBKR NOT REACHABLE SINCE THE BOT STARTED"), or, for an outage already alerted,
// returns "TWS/IBKR STILL UNREACHABLE" once STALE_OUTAGE_REALERT_SECONDS have passed.
std::optional<std::string> _connection_alert_headline(const Status& status, std::string_view context, Clock& clock);

// The important connection-lost alert when a headline is due. The caller has told the
// failure for a connection failure (broker::is_ibkr_connection_error). Never throws: a
// failed emit is one status line, and the episode stays updated.
void _alert_connection_lost(const RunnerOptions& options, const Status& status, std::string_view context,
                            const std::exception& failure, Clock& clock) noexcept;

// Ends an active outage with the restored notice (level detail), but only when the
// gateway's last successful connect is newer than every failure recorded: a good pass on
// a session opened before the outage proves nothing. Never throws.
void _note_connection_ok(const RunnerOptions& options, const Status& status, std::string_view context,
                         Clock& clock) noexcept;

// The planned wake, or, while the start-up grace is active, the end of the grace plus
// STARTUP_GRACE_WAKE_MARGIN when that is earlier.
SysTime _defer_wake_past_startup_grace(SysTime planned, Clock& clock);

// An important risk_alert through the event log of the options' configuration. Never
// throws: a failure is the line "V1.4 loop: risk_alert emit failed ({exc})."
void _emit_loop_risk_alert(const RunnerOptions& options, const Status& status, std::string_view message,
                           Clock& clock) noexcept;

}  // namespace orvik::app::runner
