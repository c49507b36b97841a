/*
 * Decides when a failed TWS connection deserves an alert, when an outage is over, and how long a
 * planned wake may wait during startup. One process-wide ConnectionEpisode holds the outage: a
 * failure after the startup grace arms it, and _note_connection_ok clears it once the broker
 * module reports a newer successful connect. All times compared are monotonic seconds. The
 * functions that emit alerts are noexcept and turn their own failures into status lines, so
 * reporting a problem cannot stop the trading loop.
 */
#include "orvik_trader/app/runner/connection_alerts.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/events.h"

namespace orvik::app::runner {

namespace {

// Throws what building the configuration throws; the event itself never fails.
void emit_risk_alert(const RunnerOptions& options, Clock& clock, std::string_view message, std::string_view level) {
  // Built here for each alert, so the call belongs inside the caller's try block.
  const live::V13Config config = make_config(options);
  live::emit_event(config, clock, "risk_alert", message, json{{"alert_level", std::string(level)}});
}

// Null stands for an exception not derived from std::exception, which has no message to quote.
std::string failure_text(const std::exception* e) { return e ? e->what() : "unknown failure"; }

}  // namespace

// A function-local static is created on first use and lives as long as the process. Callers
// receive a reference, so what one changes the others see.
ConnectionEpisode& _conn_episode() {
  static ConnectionEpisode episode;
  return episode;
}

// Asking for the headline also changes the episode, so call it once per failure and only when an
// alert will follow.
std::optional<std::string> _connection_alert_headline(const Status& status, std::string_view context, Clock& clock) {
  const double now = clock.monotonic();
  // Leaves before the episode is touched: a failure during the grace neither starts an outage nor
  // counts as its latest failure.
  if (broker::tws_startup_grace_active(now)) {
    const double since = (now - broker::process_started_mono()) / 60.0;
    const long long grace_minutes = static_cast<long long>(broker::tws_startup_grace_seconds() / 60.0);
    say(status, fmt::format("V1.4: TWS/IBKR not reachable yet ({}); the bot started {} min ago and has not reached TWS "
                            "since - treating it as TWS still starting (no alert during the first {} min).",
                            context, static_cast<long long>(std::nearbyint(std::max(0.0, since))), grace_minutes));
    return std::nullopt;
  }
  ConnectionEpisode& episode = _conn_episode();
  // Recorded even when no alert follows, because recovery is measured against the newest failure,
  // not the newest alert.
  episode.last_fail_at = now;
  std::string headline;
  if (episode.active) {
    // Measured from the last alert, not the last failure; otherwise frequent retries would keep
    // pushing the reminder away.
    if (now - episode.armed_at < STALE_OUTAGE_REALERT_SECONDS) return std::nullopt;
    headline = "TWS/IBKR STILL UNREACHABLE";
  } else {
    headline = broker::has_connected() ? "TWS/IBKR CONNECTION LOST" : "TWS/IBKR NOT REACHABLE SINCE THE BOT STARTED";
  }
  episode.active = true;
  episode.armed_at = now;
  return headline;
}

void _alert_connection_lost(const RunnerOptions& options, const Status& status, std::string_view context,
                            const std::exception& failure, Clock& clock) noexcept {
  // Since the function is noexcept, an exception that got past these handlers would end the
  // process; hence the catch-all as well.
  try {
    const std::optional<std::string> headline = _connection_alert_headline(status, context, clock);
    if (!headline) return;
    emit_risk_alert(options, clock,
                    fmt::format("{} ({}): {} \u2014 the bot CANNOT monitor, verify or repair stops until the "
                                "connection returns; open positions are protected ONLY by their resting GTC stops at "
                                "the broker. Start/repair TWS or the Gateway. One e-mail per outage; you will get a "
                                "notice when the connection recovers.",
                                *headline, context, failure.what()),
                    "important");
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4: connection-lost alert emit failed ({}).", failure_text(&e)));
  } catch (...) {
    say(status, fmt::format("V1.4: connection-lost alert emit failed ({}).", failure_text(nullptr)));
  }
}

void _note_connection_ok(const RunnerOptions& options, const Status& status, std::string_view context,
                         Clock& clock) noexcept {
  ConnectionEpisode& episode = _conn_episode();
  if (!episode.active) return;
  // The latest of the three failure times counts. After a failure at 100, a connect made at 90
  // leaves the outage open, and one at 130 closes it.
  const double newest_failure =
      std::max({episode.armed_at, episode.last_fail_at, broker::last_connect_failure().value_or(0.0)});
  const std::optional<double> success = broker::last_successful_connect();
  // A session that predates the failures may still answer; only a reconnect ends the outage.
  if (!success || *success <= newest_failure) return;
  // Cleared before the notice goes out, so a notice that fails is not tried again at the next good
  // check.
  episode.active = false;
  try {
    emit_risk_alert(options, clock,
                    fmt::format("IBKR connection RESTORED ({}) \u2014 monitoring has resumed.", context), "detail");
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4: connection-restored notice failed ({}).", failure_text(&e)));
  } catch (...) {
    say(status, fmt::format("V1.4: connection-restored notice failed ({}).", failure_text(nullptr)));
  }
}

// Only ever moves the wake earlier. With a grace of 600 seconds and a start 200 seconds ago, 400
// remain, so the wake comes no later than 400 seconds plus the margin from now.
SysTime _defer_wake_past_startup_grace(SysTime planned, Clock& clock) {
  const double now = clock.monotonic();
  if (!broker::tws_startup_grace_active(now)) return planned;
  const double remaining =
      std::max(0.0, broker::tws_startup_grace_seconds() - (now - broker::process_started_mono()));
  // The margin puts the wake behind the end of the grace, so that a failure found then is no
  // longer excused as TWS starting.
  const SysTime latest = clock.utc_now() +
                         std::chrono::duration_cast<SysTime::duration>(Seconds(remaining)) +
                         STARTUP_GRACE_WAKE_MARGIN;
  return std::min(planned, latest);
}

void _emit_loop_risk_alert(const RunnerOptions& options, const Status& status, std::string_view message,
                           Clock& clock) noexcept {
  try {
    // No episode is consulted here: each call emits its own event, so limiting repeats is left to
    // the caller.
    emit_risk_alert(options, clock, message, "important");
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 loop: risk_alert emit failed ({}).", failure_text(&e)));
  } catch (...) {
    say(status, fmt::format("V1.4 loop: risk_alert emit failed ({}).", failure_text(nullptr)));
  }
}

}  // namespace orvik::app::runner
