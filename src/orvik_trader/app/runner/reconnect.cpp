#include "orvik_trader/app/runner/reconnect.h"

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "orvik_trader/app/runner/connection_alerts.h"
#include "orvik_trader/app/runner/session_helpers.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/cycle/submission.h"
#include "orvik_trader/live/v1_4_v2/active_week.h"

namespace orvik::app::runner {
namespace {

using namespace std::chrono;

struct EasternParts {
  date::year_month_day day;
  minutes time_of_day;
};

EasternParts eastern_parts(SysTime t) {
  const auto local = to_eastern(t).get_local_time();
  const auto day = date::floor<date::days>(local);
  return {date::year_month_day{day}, duration_cast<minutes>(local - day)};
}

SysTime today_at(SysTime now, int hour, int minute) {
  const auto local = to_eastern(now).get_local_time();
  const auto day = date::floor<date::days>(local);
  return from_eastern(date::local_seconds{day} + hours(hour) + minutes(minute));
}

std::string hhmm(SysTime t) {
  const EasternParts p = eastern_parts(t);
  return fmt::format("{:02}:{:02}", p.time_of_day.count() / 60, p.time_of_day.count() % 60);
}

std::string stamp(SysTime t) {
  const EasternParts p = eastern_parts(t);
  return fmt::format("{} {}", iso_date(p.day), hhmm(t));
}

// Before 15:30 Eastern on an NYSE trading day: the day can still be saved by retrying.
bool retry_day_open(SysTime now) {
  const EasternParts p = eastern_parts(now);
  if (p.time_of_day >= hours(RETRY_DAY_END_HOUR) + minutes(RETRY_DAY_END_MINUTE)) return false;
  try {
    return live::is_trading_day(p.day);
  } catch (...) {
    return false;
  }
}

std::string first_160(const std::string& text) { return text.size() <= 160 ? text : text.substr(0, 160); }

void wait_for(double seconds, const RunnerOptions& options, const Status& status, std::string_view label,
              Clock& clock) {
  const SysTime target = clock.utc_now() + duration_cast<SysTime::duration>(duration<double>(seconds));
  _sleep_until_dt(target, static_cast<double>(options.heartbeat_seconds), status, label, clock);
}

// The refusal last alerted, so a refusal that stays the same is mailed once, not at every
// wake; a cycle that succeeds forgets it.
std::string& last_refusal_alerted() {
  static std::string text;
  return text;
}

}  // namespace

void _reset_reconnect_memory() { last_refusal_alerted().clear(); }

void _run_cycle_with_reconnect(RunnerOptions& options, const Status& status, int cycle_no,
                               const WakeCycle& run_one_cycle, Clock& clock) {
  int attempt = 0;
  std::optional<SysTime> deadline;
  bool slow_mode = false;
  for (;;) {
    ++attempt;
    // A materials clamp of an earlier attempt set the live value to 0 for that attempt only.
    if (options._orig_max_new_entries) options.max_new_entries = *options._orig_max_new_entries;
    try {
      status(fmt::format("V1.4 loop: ----- cycle #{} start ({} ET) -----", cycle_no, stamp(clock.utc_now())));
      const std::optional<double> connected_before = broker::last_successful_connect();
      run_one_cycle(options, status);
      status(fmt::format("V1.4 loop: ----- cycle #{} done ({} ET) -----", cycle_no, stamp(clock.utc_now())));
      _note_connection_ok(options, status, "wake cycle", clock);
      // Only a session this cycle opened shows the refusal healed: an evening wake that
      // never asked TWS for one proves nothing, and forgetting there would mail the same
      // refusal again at every trading day's wake.
      if (broker::last_successful_connect() != connected_before) last_refusal_alerted().clear();
      options._other_crash_attempts = 0;
      return;
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      const SysTime now = clock.utc_now();
      const std::string kind = error_kind(e);
      if (broker::is_ibkr_session_refusal(e)) {
        // TWS answered and this program refused the session: the same settings against
        // the same login refuse again, so an hour of retries would only repeat the alert.
        status(fmt::format("V1.4 loop: cycle #{} stopped: {} (retrying cannot fix this; the next wake tries again).",
                           cycle_no, e.what()));
        std::string& alerted = last_refusal_alerted();
        if (alerted != e.what()) {
          alerted = e.what();
          _emit_loop_risk_alert(
              options, status,
              fmt::format("The bot reached TWS but REFUSED to use the session: {} Nothing is traded or managed "
                          "through this session until you fix it; open positions keep their resting GTC stops at "
                          "IBKR. The bot does not retry this wake; it tries again at the next scheduled wake.",
                          e.what()),
              clock);
        }
        options._other_crash_attempts = 0;
        return;
      }
      if (!broker::is_ibkr_connection_error(e)) {
        options._other_crash_attempts += 1;
        const int count = options._other_crash_attempts;
        if (count <= OTHER_FAILURE_MAX_RETRIES && retry_day_open(now)) {
          status(fmt::format("V1.4 loop: cycle #{} raised {}: {}; retrying in 10 min (attempt {}/{}).", cycle_no, kind,
                             e.what(), count, OTHER_FAILURE_MAX_RETRIES));
          if (count == 1) {
            _emit_loop_risk_alert(
                options, status,
                fmt::format("The bot hit an unexpected problem this morning ({}: {}). Your open positions keep "
                            "their stops at IBKR. The bot retries by itself in 10 minutes (up to 3 times); you will "
                            "get another e-mail only if it cannot recover.",
                            kind, first_160(e.what())),
                clock);
          }
          wait_for(OTHER_FAILURE_RETRY_SECONDS, options, status, "V1.4 loop crash-retry wait", clock);
          continue;
        }
        options._other_crash_attempts = 0;
        status(fmt::format("V1.4 loop: cycle #{} raised {}: {}; will retry at the next wake.", cycle_no, kind,
                           e.what()));
        // Missing weekly materials have a cause of their own, named by the failure itself;
        // TWS and the PC have nothing to do with it.
        const bool materials = dynamic_cast<const live::WeeklyBuildUnavailable*>(&e) != nullptr;
        const std::string what_to_do =
            materials ? "WHAT TO DO: " + std::string(e.what()) + "; the bot then fetches them at its next wake."
                      : std::string("WHAT TO DO: make sure TWS is running and logged in; if this happens again "
                                    "tomorrow, restart the PC and contact support.");
        _emit_loop_risk_alert(
            options, status,
            fmt::format("The bot could not complete today's cycle ({}: {}) and will try again at the next scheduled "
                        "wake. Until then it is NOT watching your positions beyond their resting stop orders at "
                        "IBKR. {}",
                        kind, first_160(e.what()), what_to_do),
            clock);
        return;
      }

      if (!deadline) deadline = now + seconds(static_cast<long long>(CONNECT_RETRY_BUDGET_SECONDS));
      if (auto headline = _connection_alert_headline(status, fmt::format("wake cycle #{}", cycle_no), clock)) {
        _emit_loop_risk_alert(
            options, status,
            fmt::format("{} (wake cycle #{}): {} \xe2\x80\x94 TWS/Gateway looks down or not API-ready yet (the "
                        "rollover-Monday failure mode). I will keep retrying every {} min for up to {} min within "
                        "this wake; open positions stay protected by their resting GTC stops meanwhile. If TWS is "
                        "not running, please start it. If TWS closes every night, it is set to Auto logoff: in TWS "
                        "Global Configuration \xe2\x86\x92 Lock and Exit choose Auto restart (setup guide, {}, "
                        "part 3).",
                        *headline, cycle_no, e.what(), static_cast<int>(CONNECT_RETRY_DELAY_SECONDS / 60),
                        static_cast<int>(CONNECT_RETRY_BUDGET_SECONDS / 60), live::setup_guide_address()),
            clock);
      }
      double delay = slow_mode ? SLOW_RETRY_DELAY_SECONDS : CONNECT_RETRY_DELAY_SECONDS;
      const auto delay_d = seconds(static_cast<long long>(delay));
      if (now + delay_d > *deadline) {
        if (!slow_mode && retry_day_open(now)) {
          slow_mode = true;
          deadline = today_at(now, RETRY_DAY_END_HOUR, RETRY_DAY_END_MINUTE);
          delay = SLOW_RETRY_DELAY_SECONDS;
          _emit_loop_risk_alert(
              options, status,
              fmt::format("IBKR still unreachable after ~{} min of fast retries (cycle #{}, {} attempts; last error: "
                          "{}). Switching to a retry every 30 min until ~{} ET \xe2\x80\x94 the trading day is not "
                          "forfeited. Open positions remain protected by their resting GTC stops. Please "
                          "start/repair TWS.",
                          static_cast<int>(CONNECT_RETRY_BUDGET_SECONDS / 60), cycle_no, attempt, e.what(),
                          hhmm(*deadline)),
              clock);
        } else {
          status(fmt::format(
              "V1.4 loop: IBKR reconnect budget exhausted (cycle #{}, {} failed attempts); will retry at the next "
              "wake.",
              cycle_no, attempt));
          _emit_loop_risk_alert(
              options, status,
              fmt::format("IBKR reconnect budget EXHAUSTED on wake cycle #{}: {} connection attempts all failed "
                          "(last error: {}). Deferring to the next scheduled wake \xe2\x80\x94 until then the bot is "
                          "NOT monitoring pre-market or adopting positions; open positions remain protected only by "
                          "their resting GTC stops. Please start/repair TWS, then restart the bot (or wait for the "
                          "next wake).",
                          cycle_no, attempt, e.what()),
              clock);
          return;
        }
      }
      status(fmt::format(
          "V1.4 loop: IBKR connection failure #{} on cycle #{}; reconnect attempt #{} in {} min (retrying until ~{} "
          "ET).",
          attempt, cycle_no, attempt + 1, static_cast<int>(delay / 60), hhmm(*deadline)));
      wait_for(delay, options, status, "V1.4 loop IBKR reconnect wait", clock);
    }
  }
}

}  // namespace orvik::app::runner
