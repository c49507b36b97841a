/*
 * Runs the bot as one endless cycle under a single-instance lock, which run_loop holds in a local
 * until it returns. A pass goes from the update check through the frozen monitor, if a full freeze
 * holds, to the wake cycle, the reports and a sleep. Two things carry over between steps: a flag
 * that the day ended frozen, which sends the next pass to the frozen monitor without sleeping, and
 * the planned wake, which is compared with the clock after the sleep. Times are worked out in
 * Eastern wall time and turned back into instants only at the end.
 */
#include "orvik_trader/app/runner/loop.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvik_trader/app/runner/connection_alerts.h"
#include "orvik_trader/app/runner/daily_summary_data.h"
#include "orvik_trader/app/runner/exit_codes.h"
#include "orvik_trader/app/runner/kill_switch.h"
#include "orvik_trader/app/runner/monthly_statement_data.h"
#include "orvik_trader/app/runner/operator_notices.h"
#include "orvik_trader/app/runner/session_helpers.h"
#include "orvik_trader/app/updates/check.h"
#include "orvik_trader/billing_ledger.h"
#include "orvik_trader/error.h"
#include "orvik_trader/interrupt.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4_v2/eastern_clock.h"
#include "orvik_trader/paths.h"

namespace orvik::app::runner {
namespace {

using namespace std::chrono;

// An instant as Eastern calendar day and minutes since that day's midnight, so that schedule times
// can be compared and moved by whole days.
struct Wall {
  date::local_days day;
  minutes time_of_day;
};

Wall wall_of(SysTime t) {
  const auto local = to_eastern(t).get_local_time();
  const auto day = date::floor<date::days>(local);
  // The cast drops the seconds: 09:30:45 becomes 570 minutes.
  return {day, duration_cast<minutes>(local - day)};
}

std::string hhmm(minutes tod) { return fmt::format("{:02}:{:02}", tod.count() / 60, tod.count() % 60); }

// The way back from Wall to an instant. Because the day and the time of day are joined in local
// time, a 09:00 wake stays at 09:00 Eastern across a clock change, where adding 24 hours to an
// instant would move it by an hour.
SysTime at(date::local_days day, minutes tod) { return from_eastern(date::local_seconds{day} + tod); }

// A freeze state that cannot be read counts as not frozen, so the loop goes on to its normal
// sleep.
bool frozen_now() noexcept {
  try {
    return live::is_frozen();
  } catch (...) {
    return false;
  }
}

void update_check(const Status& status, Clock& clock) {
  try {
    updates::CheckOptions check;
    // The account is optional for the check: when it cannot be resolved, the check still runs
    // without one.
    try {
      check.account = live::resolve_account();
    } catch (...) {
    }
    check.clock = &clock;
    (void)updates::on_wake(status, check);
  } catch (const std::exception& e) {
    status(fmt::format("V1.4 update check skipped ({}).", e.what()));
  }
}

void banner(const RunnerOptions& o, const Status& status) {
  const std::string rule(72, '=');
  status(rule);
  status("V1.4 CONTINUOUS LOOP started -- stays ON and runs every trading day automatically until stopped.");
  status(fmt::format("  wake={}  decision={}  maintenance={}  (Stop button / Ctrl-C to stop)", o.wake_time.value_or(""),
                     o.decision_time, o.maintenance_time));
  status(rule);
}

// The loop's next wake and what it wakes for: the sleep line names it, so a "next" time in
// the window that counts to another event is not taken for a contradiction.
struct PlannedWake {
  SysTime at;
  const char* what;
};

// Starts from the trading-day wake and lets each other event replace it when strictly earlier, so
// on a tie the label set first stays. The start-up retry must come last, because it is worked out
// from the earliest time found so far and not from the trading-day wake.
PlannedWake next_wake(const RunnerOptions& options, Clock& clock) {
  PlannedWake next{_next_trading_wake_dt(options, clock), "trading-day wake"};
  auto earlier = [&next](SysTime at, const char* what) {
    if (at < next.at) next = {at, what};
  };
  if (options.daily_summary) earlier(_next_summary_dt(options, clock), "daily summary");
  earlier(_next_email_check_dt(options, clock), "administrator e-mail check");
  earlier(_defer_wake_past_startup_grace(next.at, clock), "TWS start-up retry");
  return next;
}

}  // namespace

// The state starts as unavailable and changes only when the lock is held or known to be busy, so
// an exception or an unclear answer ends in a refusal to start. The error of creating the folder
// is not looked at here; taking the lock is what decides.
LoopSingleton _acquire_loop_singleton() {
  LoopSingleton out;
  try {
    out.file = loop_lock_file();
    std::error_code ec;
    fs::create_directories(out.file.parent_path(), ec);
    auto lock = std::make_unique<platform::SingleInstance>(platform::LockFile{out.file});
    if (lock->held()) {
      out.state = LoopSingleton::State::acquired;
      // The lock object has to travel with the result: if it were destroyed at the end of this
      // function, the guard would not outlive the call.
      out.lock = std::move(lock);
    } else if (lock->busy()) {
      out.state = LoopSingleton::State::held_elsewhere;
      out.holder = platform::instance_holder(platform::LockFile{out.file});
    } else {
      out.error = lock->error().empty() ? "the lock could not be taken" : lock->error();
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

std::string _folder_holder_text(const LoopSingleton& singleton) {
  const long pid = singleton.holder.value_or(0);
  // The lock file lies two levels below the root, in the state subfolder, hence the two parent
  // steps. The file is empty when its path could not be worked out, and then the configured data
  // root is named.
  const fs::path root = singleton.file.empty() ? data_root() : singleton.file.parent_path().parent_path();
  return fmt::format("the data folder {} is held by another run (process {})", root.string(),
                     pid > 0 ? std::to_string(pid) : std::string("unknown"));
}

std::optional<long> loop_guard_holder() {
  if (auto holder = platform::instance_holder(platform::LockFile{loop_lock_file()})) return holder;
  return platform::instance_holder(loop_mutex_name());
}

SysTime _next_wake_dt(std::string_view wake_time, Clock& clock) {
  const minutes tod = live::parse_hhmm(wake_time);
  const Wall now = wall_of(clock.utc_now());
  const SysTime today = at(now.day, tod);
  // Strictly later: at exactly 09:00 a 09:00 wake is planned for tomorrow, so a cycle that ends
  // within its own wake minute does not start again at once.
  return today > clock.utc_now() ? today : at(now.day + date::days{1}, tod);
}

// On a trading day before the wake time the answer is today. In the other cases it is the next day
// the calendar gives: with a 09:00 wake, Friday at 10:00 leads to Monday 09:00, or to Tuesday when
// Monday is a holiday.
SysTime _next_trading_wake_dt(const RunnerOptions& options, Clock& clock) {
  const std::string wake = options.wake_time.value_or("09:00");
  try {
    const minutes tod = live::parse_hhmm(wake);
    const SysTime now = clock.utc_now();
    const Wall w = wall_of(now);
    const live::Date today{w.day};
    if (live::is_trading_day(today) && now < at(w.day, tod)) return at(w.day, tod);
    return at(date::local_days{live::next_trading_day(today)}, tod);
  } catch (...) {
    // Without the calendar the loop wakes on the next day even if the market is closed, which
    // costs an idle wake instead of a missed trading day.
    return _next_wake_dt(wake, clock);
  }
}

namespace {

// "3:55 PM" of a time of day.
std::string clock_text(minutes tod) {
  // Hour 0 and hour 12 both show as 12: 00:05 is "12:05 AM", 12:00 is "12:00 PM" and 15:55 is
  // "3:55 PM".
  const long long h = tod.count() / 60, m = tod.count() % 60;
  return fmt::format("{}:{:02} {}", h % 12 == 0 ? 12 : h % 12, m, h < 12 ? "AM" : "PM");
}

// The phases of the trading days between the planned wake and now that the sleep passed
// over, by the NYSE calendar (holidays, weekends, early closes): pre-market monitoring from
// the wake time to the open, then the open, the decision cycle and the after-close work at
// their times of that day. Empty when no trading phase fell inside the gap.
std::string missed_phases(const RunnerOptions& options, SysTime planned, SysTime now) {
  // The base times are preferred to the current ones because the early-close shift is subtracted
  // below, day by day. Times that already carried a shift would be moved twice.
  const BaseSessionTimes base = options._base_session_times.value_or(
      BaseSessionTimes{options.decision_time, options.maintenance_time, options.sleep_time, options.eth_after_hours_end});
  const minutes wake = live::parse_hhmm(options.wake_time.value_or("09:00"));
  const minutes open = hours(9) + minutes(30);
  const Wall first = wall_of(planned), last = wall_of(now);
  // A phase counts when any part of it lies strictly inside the gap.
  auto inside = [&](SysTime from, SysTime to) { return from < now && planned < to; };
  std::string out;
  // Walks by calendar day from the planned wake to now, both ends included, so a gap over several
  // days names the phases of each trading day in it.
  for (date::local_days day = first.day; day <= last.day; day += date::days{1}) {
    const live::Date d{day};
    if (!live::is_trading_day(d)) continue;
    const minutes shift = live::is_early_close(d) ? duration_cast<minutes>(live::EARLY_CLOSE_SHIFT) : minutes(0);
    const minutes decision = live::parse_hhmm(base.decision_time) - shift;
    const minutes after_close = live::parse_hhmm(base.maintenance_time) - shift;
    std::vector<std::string> phases;
    if (wake < open && inside(at(day, wake), at(day, open))) phases.emplace_back("pre-market monitoring");
    // The open, the decision and the after-close work are moments, so each is tested as a span of
    // one minute. Planned 09:00 and woken 09:45 names the pre-market monitoring and the open, but
    // not a decision at 15:55.
    if (inside(at(day, open), at(day, open) + minutes(1))) phases.emplace_back("stop monitoring since the 9:30 open");
    if (inside(at(day, decision), at(day, decision) + minutes(1)))
      phases.push_back("the " + clock_text(decision) + " decision cycle");
    if (inside(at(day, after_close), at(day, after_close) + minutes(1)))
      phases.push_back("the after-close work at " + clock_text(after_close));
    if (phases.empty()) continue;
    std::string joined;
    for (const auto& p : phases) joined += (joined.empty() ? "" : ", ") + p;
    const std::string label =
        day == last.day ? std::string("today") : live::weekday_abbrev(d) + " " + iso_date(d);
    out += (out.empty() ? "" : "; ") + label + ": " + joined;
  }
  return out;
}

}  // namespace

// Compares the planned wake with the clock right after the sleep. The status line is written for
// any wake past the grace; the alert follows only when a trading phase fell into the gap.
void _report_late_wake(const RunnerOptions& options, const Status& status, SysTime planned, Clock& clock) noexcept {
  try {
    const SysTime now = clock.utc_now();
    const double late_s = duration<double>(now - planned).count();
    // The grace is 10 x 60 = 600 seconds: 599 seconds late says nothing, and 754 seconds late is
    // reported as 12 minutes, rounded down.
    if (late_s < LATE_WAKE_GRACE_MIN * 60.0) return;
    const long long mins = static_cast<long long>(std::floor(late_s / 60.0));
    const minutes planned_tod = wall_of(planned).time_of_day;
    const minutes now_tod = wall_of(now).time_of_day;
    const std::string missed = missed_phases(options, planned, now);
    status(fmt::format("V1.4 woke {} min LATE (planned {} ET, now {}) \xe2\x80\x94 the PC was probably asleep or off{}.",
                       mins, hhmm(planned_tod), hhmm(now_tod),
                       missed.empty() ? "; no trading phase fell in that time" : ""));
    // A sleep over closed market hours missed nothing the investor needs to hear about.
    if (missed.empty()) return;
    _emit_loop_risk_alert(
        options, status,
        fmt::format("The bot woke up {} minutes late (planned {} ET, actual {} ET) \xe2\x80\x94 this PC was probably "
                    "asleep, hibernating or switched off. During that time your positions were protected only by "
                    "their regular-hours stop orders at IBKR; missed: {}. The bot is running normally again and "
                    "re-checks every position now. WHAT TO DO: keep this PC awake and plugged in on trading days "
                    "(re-run the installer's 'keep this PC awake' option, or Settings > System > Power > Screen and "
                    "sleep > Never).",
                    mins, hhmm(planned_tod), hhmm(now_tod), missed),
        clock);
  } catch (const std::exception& e) {
    status(fmt::format("V1.4 late-wake report skipped ({}).", e.what()));
  } catch (...) {
    status("V1.4 late-wake report skipped (unknown failure).");
  }
}

// The lock is taken before anything is announced or traded, and both refusals return from here
// without a cycle. Once inside, the loop is left by an interruption or by an exception that no
// step has caught.
int run_loop(RunnerOptions& options, const Status& status, Clock& clock, const LoopHooks& hooks) {
  if (!hooks.run_one_cycle) throw ValueError("run_loop needs the wake cycle");
  LoopSingleton singleton = _acquire_loop_singleton();
  if (singleton.state == LoopSingleton::State::held_elsewhere) {
    status("V1.4 loop: another --loop instance is already running; this launch exits (" +
           _folder_holder_text(singleton) + ").");
    return EXIT_LOOP_ALREADY_RUNNING;
  }
  if (singleton.state == LoopSingleton::State::unavailable) {
    // Without the guard a second loop could run beside this one and send every order twice.
    status(fmt::format("V1.4 loop: singleton guard unavailable ({}); REFUSING to start.", singleton.error));
    _emit_loop_risk_alert(
        options, status,
        fmt::format("The bot did NOT start: it could not make sure it is the only copy watching this account ({}). "
                    "Two copies would send every order twice, so it refuses to run. Your open positions keep their "
                    "resting stop orders at IBKR, but nothing is watching them. WHAT TO DO: check that the data "
                    "folder is on a local disk you can write to, then press Start Bot (or restart the PC).",
                    singleton.error),
        clock);
    return EXIT_LOOP_GUARD_UNAVAILABLE;
  }

  int cycle_no = 0;
  // The day's cycle ended with a freeze in force: the monitor takes over whatever the file says.
  bool day_ended_frozen = false;
  try {
    _announce_bot_started(options, status,
                          "If today is not a trading day I will build next week's materials as needed and sleep "
                          "until the next trading-day wake.",
                          clock);
    _notify_missed_decision_days(options, status, clock);
    banner(options, status);
    for (;;) {
      update_check(status, clock);
      // A STOP of today's session holds only new entries back: the wake runs, clamped.
      if (day_ended_frozen || _freeze_today(clock) == FreezeToday::full) _run_frozen_monitor(options, status, clock, hooks.frozen);
      // The flag counts for one pass. Cleared after the frozen monitor has returned, it leaves the
      // next decision to the freeze file again.
      day_ended_frozen = false;

      ++cycle_no;
      _set_sleep_block(true, status);
      {
        // Releases the sleep block when the scope ends, also when an interruption or another
        // exception leaves the cycle, so the PC is not kept awake through the idle hours.
        struct Release {
          const Status& status;
          ~Release() { _set_sleep_block(false, status); }
        } release{status};
        _run_cycle_with_reconnect(options, status, cycle_no, hooks.run_one_cycle, clock);
      }

      (void)send_daily_summary_if_due(options, status, clock);
      (void)send_monthly_statement_if_due(options, status, clock);
      // A failed dry run costs one status line, and the freeze check and the sleep below still
      // follow.
      try {
        (void)generate_dry_run_statement_if_due(clock, status);
      } catch (const std::exception& e) {
        status(fmt::format("billing dry-run statement skipped ({}).", e.what()));
      }

      // A STOP received during the day has become a full freeze: the frozen monitor takes
      // over at once rather than after a night's sleep. The file says so too, so that a
      // runner started after this one finds the freeze full.
      if (frozen_now()) {
        // Set before the file is written: if the write fails, the flag alone still brings the
        // frozen monitor in on the next pass.
        day_ended_frozen = true;
        try {
          live::end_entries_only_session(iso_date(eastern_date(clock.utc_now())));
        } catch (const std::exception& e) {
          status(fmt::format("V1.4 {}; the frozen monitor takes over all the same.", e.what()));
        }
        // Skips the sleep and the late-wake report, since no wake was planned in this pass.
        continue;
      }
      const PlannedWake wake = next_wake(options, clock);
      const SysTime planned = wake.at;
      _sleep_until_dt(planned, static_cast<double>(options.heartbeat_seconds), status,
                      std::string("V1.4 loop next wake (") + wake.what + ")", clock);
      _report_late_wake(options, status, planned, clock);
    }
  } catch (const Interrupted&) {
    _set_sleep_block(false, status);
    status("V1.4 loop: stopped by user. Exiting cleanly.");
    return 0;
  }
}

}  // namespace orvik::app::runner
