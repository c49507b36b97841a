/*
 * Runs the continuous loop on a simulated clock with its cycle replaced by a hook, and checks when
 * it wakes, when it refuses to start, how it passes through a freeze and what it reports after a
 * late wake. The loop calls the hook at each wake; the hook notes the Eastern time and finally
 * raises the interrupt, on which the loop returns 0. The interrupt flag, the connection episode
 * and the event dispatcher outlive a single test, so the fixture resets them on both sides. The
 * late-wake report and the next trading wake are also tested by direct calls, without a loop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvik_trader/app/runner/connection_alerts.h"
#include "orvik_trader/app/runner/exit_codes.h"
#include "orvik_trader/app/runner/loop.h"
#include "orvik_trader/app/runner/operator_notices.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/interrupt.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"
#include "support/process_clock.h"

namespace orvik::app::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes Eastern wall time and returns the instant, so the tests need not care about daylight
// saving: 09:00 on 8 June 2026 is 13:00 UTC, while 09:00 on 27 November 2026 is 14:00 UTC.
SysTime eastern_at(int y, unsigned mo, unsigned d, int h, int mi) {
  return from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi));
}

// Cut to whole minutes, so a wake some seconds after 20:00 still reads "Sun 20:00". The text holds
// a weekday but no date, so it tells wakes apart only within one week.
std::string eastern_text(SysTime t) {
  return date::format("%a %H:%M", date::floor<std::chrono::minutes>(to_eastern(t).get_local_time()));
}

class LoopTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    env_set("TWS_STARTUP_GRACE_SECONDS", "0");
    broker::reset_connect_stamps_for_tests();
    _conn_episode() = {};
    _reset_start_announcements_for_tests();
    // A run ends by raising this flag; left set, it would stop the next test's loop too early.
    clear_interrupt();
    // The dispatcher holds a pointer to this fixture, so TearDown must replace it before the
    // object goes away. Events other than risk alerts are dropped.
    live::set_event_dispatcher([this](std::string_view t, std::string_view m, const json&) {
      if (t == "risk_alert") alerts.emplace_back(m);
    });
    const fs::path week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::create_directories(week);
    options.week_dir = week;
    options.use_ibkr = false;
    options.wake_time = "09:00";
  }
  void TearDown() override {
    clear_interrupt();
    live::set_event_dispatcher({});
    _conn_episode() = {};
    DataFolderTest::TearDown();
  }

  // Runs the loop until `wakes` wake cycles have run; the cycle after that asks for a stop.
  int run_for(test::ProcessClock& clock, std::size_t wakes, std::function<void()> in_cycle = {}) {
    LoopHooks hooks;
    // The clock is captured by reference and must outlive the run, which it does because run_loop
    // returns before run_for does.
    hooks.run_one_cycle = [&, wakes, in_cycle](RunnerOptions&, const Status&) {
      cycles.push_back(eastern_text(clock.utc_now()));
      if (in_cycle) in_cycle();
      // The interrupt is raised inside the last wanted cycle, so wakes = 4 leaves exactly four
      // entries. The list is not cleared here: a second call in the same test would count the
      // earlier wakes too.
      if (cycles.size() >= wakes) request_interrupt();
      return 0;
    };
    return run_loop(options, status, clock, hooks);
  }

  RunnerOptions options;
  std::vector<std::string> lines, alerts, cycles;
  Status status = [this](std::string_view l) { lines.emplace_back(l); };
};

TEST_F(LoopTest, ASecondLoopOnTheSameDataFolderExitsAtOnceWithItsOwnCode) {
  fs::create_directories(data() / "state");
  // Holds the same lock file the loop will ask for, and keeps it until the test ends. The folder
  // is made first because the lock file lies in it.
  platform::SingleInstance first(platform::LockFile{loop_lock_file()});
  ASSERT_TRUE(first.held());
  test::ProcessClock clock(eastern_at(2026, 6, 7, 12, 0));
  EXPECT_EQ(run_for(clock, 1), EXIT_LOOP_ALREADY_RUNNING);
  EXPECT_TRUE(cycles.empty());
  ASSERT_EQ(lines.size(), 1u);
  // The holder is this very process, whose id is not one to name.
  EXPECT_EQ(lines[0], "V1.4 loop: another --loop instance is already running; this launch exits (the data folder " +
                          fs::weakly_canonical(data()).string() + " is held by another run (process unknown)).");
}

TEST_F(LoopTest, ALoopForAnotherDataFolderRuns) {
  // A guard under another name must not block this folder's loop.
  platform::SingleInstance other(loop_mutex_name() + "__other");
  test::ProcessClock clock(eastern_at(2026, 6, 7, 12, 0));
  EXPECT_EQ(run_for(clock, 1), 0);
  EXPECT_EQ(cycles.size(), 1u);
}

// A second deployment (its own state subfolder) trades another account beside the main one.
TEST_F(LoopTest, ALoopOfAnotherStateSubfolderRunsBesideTheMainOne) {
  fs::create_directories(data() / "state");
  // Set just long enough to work out the other deployment's lock path, then unset, so that the
  // loop below runs as the main one. The inequality check matters: with equal paths the test would
  // hold the main loop's own lock.
  env_set("SIVRA_STATE_SUBDIR", "06_second_account");
  const fs::path second = loop_lock_file();
  env_unset("SIVRA_STATE_SUBDIR");
  ASSERT_NE(second, loop_lock_file());
  platform::SingleInstance other(platform::LockFile{second});
  ASSERT_TRUE(other.held());
  test::ProcessClock clock(eastern_at(2026, 6, 7, 12, 0));
  EXPECT_EQ(run_for(clock, 1), 0);
  EXPECT_EQ(cycles.size(), 1u);
}

TEST_F(LoopTest, AGuardThatCannotBeTakenRefusesToRunAndSaysSo) {
  // The state folder is a plain file: the guard cannot be made at all.
  fs::create_directories(data());
  write_file_atomic(data() / "state", "x");
  test::ProcessClock clock(eastern_at(2026, 6, 7, 12, 0));
  const int code = run_for(clock, 1);
  // Without the guard no cycle may run, and unlike a plain log line the alert reaches the event
  // dispatcher.
  EXPECT_EQ(code, EXIT_LOOP_GUARD_UNAVAILABLE);
  EXPECT_TRUE(cycles.empty());
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], StartsWith("The bot did NOT start: it could not make sure it is the only copy"));
}

TEST_F(LoopTest, SundayNoonWakesForTheSummaryTheMailboxAndMondayMorning) {
  test::ProcessClock clock(eastern_at(2026, 6, 7, 12, 0));  // a Sunday
  EXPECT_EQ(run_for(clock, 4), 0);
  // The first cycle runs at once at the start time. The loop then stops at 20:00 for the summary
  // and at 21:00 for the mailbox, and Monday's 09:00 comes from the wake_time set in SetUp.
  EXPECT_EQ(cycles, (std::vector<std::string>{"Sun 12:00", "Sun 20:00", "Sun 21:00", "Mon 09:00"}));
  EXPECT_EQ(lines.back(), "V1.4 loop: stopped by user. Exiting cleanly.");
  // The banner names the day's times.
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("V1.4 CONTINUOUS LOOP started")));
  // Each sleep says what it wakes for, so it is not read as the window's next step.
  EXPECT_THAT(lines, ::testing::Contains(StartsWith("V1.4 loop next wake (daily summary): sleeping until 2026-06-07 20:00 ET")));
  EXPECT_THAT(lines, ::testing::Contains(
                         StartsWith("V1.4 loop next wake (administrator e-mail check): sleeping until 2026-06-07 21:00 ET")));
  EXPECT_THAT(lines, ::testing::Contains(StartsWith("V1.4 loop next wake (trading-day wake): sleeping until 2026-06-08 09:00 ET")));
}

TEST_F(LoopTest, NoDailySummaryLeavesOnlyTheMailboxCheckBeforeMonday) {
  options.daily_summary = false;
  test::ProcessClock clock(eastern_at(2026, 6, 7, 12, 0));
  EXPECT_EQ(run_for(clock, 3), 0);
  // Just the 20:00 wake drops out, so three cycles now reach Monday morning.
  EXPECT_EQ(cycles, (std::vector<std::string>{"Sun 12:00", "Sun 21:00", "Mon 09:00"}));
}

TEST_F(LoopTest, AStopThatBecameAFreezeSkipsTheSleep) {
  test::ProcessClock clock(eastern_at(2026, 6, 8, 16, 40));  // Monday after the close
  bool froze = false;
  options.frozen_poll_seconds = 60;
  LoopHooks hooks;
  hooks.frozen.check_email_commands = [&](std::string_view, const Status&, bool, std::string_view) {
    // Lifting the freeze from within the mailbox check lets the monitor end on its first look,
    // before any poll interval passes; the clock therefore still shows 16:40 at the second cycle.
    live::set_control(false, "DU111", "START");  // the administrator's START arrives
    return std::string("ok");
  };
  // Reports each notice as sent without mailing anything.
  hooks.frozen.send_notification = [](std::string_view, const live::NotificationOptions&) { return true; };
  hooks.run_one_cycle = [&](RunnerOptions&, const Status&) {
    cycles.push_back(eastern_text(clock.utc_now()));
    if (!froze) {
      froze = true;
      // The first cycle sets the freeze, so the loop meets it right after the cycle, where it
      // would otherwise sleep. The second cycle takes the other branch and ends the run.
      live::set_control(true, "DU111", "STOP");
    } else {
      request_interrupt();
    }
    return 0;
  };
  EXPECT_EQ(run_loop(options, status, clock, hooks), 0);
  // The second wake followed at once (no sleep to 20:00), through the frozen monitor.
  EXPECT_EQ(cycles, (std::vector<std::string>{"Mon 16:40", "Mon 16:40"}));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("RE-ACTIVATED")));
}

// A loop started later on the day of a daytime STOP (a reboot, the window reopened) runs the
// day's wake with its positions managed; once that is done the freeze is full, for this loop
// and in the file for any runner after it.
TEST_F(LoopTest, ALoopStartedAfterADaytimeStopRunsTheDayThenFreezes) {
  test::ProcessClock clock(eastern_at(2026, 6, 8, 12, 0));  // Monday, the session open
  // The last argument is the session day, the same Monday as the clock, which makes this a stop of
  // new entries for that day and not yet a full freeze.
  live::set_control(true, "DU111", "STOP e-mail from admin", std::nullopt, "2026-06-08");
  options.frozen_poll_seconds = 60;
  std::vector<std::string> steps;
  LoopHooks hooks;
  hooks.frozen.check_email_commands = [&](std::string_view, const Status&, bool, std::string_view) {
    // Reads the control file at the moment the monitor looks at the mailbox, before START
    // overwrites it, so the recorded step shows what another runner would have found there.
    steps.push_back(live::read_control().contains(std::string(live::ENTRIES_ONLY_SESSION_KEY))
                        ? "monitor (entries-only)"
                        : "monitor (full)");
    live::set_control(false, "DU111", "START");
    return std::string("ok");
  };
  hooks.frozen.send_notification = [](std::string_view, const live::NotificationOptions&) { return true; };
  hooks.run_one_cycle = [&](RunnerOptions&, const Status&) {
    steps.push_back("cycle");
    // The first cycle leaves one step and goes on; the second comes after the monitor's step,
    // finds three and stops the loop.
    if (steps.size() > 1) request_interrupt();
    return 0;
  };
  EXPECT_EQ(run_loop(options, status, clock, hooks), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"cycle", "monitor (full)", "cycle"}));
}

struct LateCase {
  const char* name;
  SysTime planned, now;
  // The gap from planned to now: 09:00 to 16:10 is 430 minutes, and Friday 21:00 to Monday 10:00
  // is 61 hours, or 3660. A gap of 9 minutes counts as on time and is written as 0.
  long long minutes;  // 0: no report
  const char* missed;  // "": no alert, nothing of the trading day fell inside the gap
};

class LateWake : public LoopTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateWake, SaysHowLateAndWhatWasMissed) {
  const LateCase& c = GetParam();
  test::ProcessClock clock(c.now);
  // Called directly, with the clock already at the late time, so no loop or cycle takes part.
  _report_late_wake(options, status, c.planned, clock);
  if (c.minutes == 0) {
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(alerts.empty());
    return;
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith(fmt::format("V1.4 woke {} min LATE", c.minutes)));
  // Lateness alone gives a log line; an alert is added only when a trading phase fell inside the
  // gap.
  if (std::string(c.missed).empty()) {
    EXPECT_THAT(lines[0], HasSubstr("no trading phase fell in that time"));
    EXPECT_TRUE(alerts.empty()) << ::testing::PrintToString(alerts);
    return;
  }
  ASSERT_EQ(alerts.size(), 1u);
  // The text on both sides of the list pins it at each end, so an extra phase before or after the
  // expected ones fails the test.
  EXPECT_THAT(alerts[0], HasSubstr(std::string("; missed: ") + c.missed + ". The bot"));
}

// Monday 8 June 2026 trades; Friday 27 November 2026 closes at 13:00.
INSTANTIATE_TEST_SUITE_P(
    Table, LateWake,
    ::testing::Values(
        LateCase{"AfterTheDecision", eastern_at(2026, 6, 8, 9, 0), eastern_at(2026, 6, 8, 16, 10), 430,
                 "today: pre-market monitoring, stop monitoring since the 9:30 open, the 3:55 PM decision cycle"},
        LateCase{"FromLastNightsWakePastTheDecision", eastern_at(2026, 6, 8, 21, 0), eastern_at(2026, 6, 9, 16, 10),
                 1150, "today: pre-market monitoring, stop monitoring since the 9:30 open, the 3:55 PM decision cycle"},
        LateCase{"OverTheWeekendIntoMondaysOpen", eastern_at(2026, 6, 5, 21, 0), eastern_at(2026, 6, 8, 10, 0), 3660,
                 "today: pre-market monitoring, stop monitoring since the 9:30 open"},
        LateCase{"EarlyCloseDecisionAtItsOwnTime", eastern_at(2026, 11, 27, 9, 0), eastern_at(2026, 11, 27, 14, 0), 300,
                 "today: pre-market monitoring, stop monitoring since the 9:30 open, the 12:55 PM decision cycle, the "
                 "after-close work at 1:30 PM"},
        LateCase{"TwoTradingDays", eastern_at(2026, 6, 8, 15, 50), eastern_at(2026, 6, 9, 9, 45), 1075,
                 "Mon 2026-06-08: the 3:55 PM decision cycle, the after-close work at 4:30 PM; today: pre-market "
                 "monitoring, stop monitoring since the 9:30 open"},
        LateCase{"AWeekendSleepMissedNothing", eastern_at(2026, 6, 6, 20, 0), eastern_at(2026, 6, 7, 11, 0), 900, ""},
        LateCase{"OvernightBeforeThePreMarket", eastern_at(2026, 6, 8, 21, 0), eastern_at(2026, 6, 9, 8, 0), 660, ""},
        LateCase{"IntoTheOpen", eastern_at(2026, 6, 8, 9, 20), eastern_at(2026, 6, 8, 10, 0), 40,
                 "today: pre-market monitoring, stop monitoring since the 9:30 open"},
        LateCase{"UnderTenMinutesIsNotLate", eastern_at(2026, 6, 8, 9, 0), eastern_at(2026, 6, 8, 9, 9), 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopTest, NextTradingWakeSkipsTheHoliday) {
  test::ProcessClock clock(eastern_at(2026, 7, 2, 16, 0));  // Thursday before the Friday holiday
  // At 16:00 Thursday's 09:00 has passed, Friday 3 July is the holiday and the weekend follows,
  // which leaves Monday 6 July.
  EXPECT_EQ(_next_trading_wake_dt(options, clock), eastern_at(2026, 7, 6, 9, 0));
  test::ProcessClock early(eastern_at(2026, 7, 2, 8, 0));
  // At 08:00 the same day's wake still lies ahead, so the answer stays on Thursday.
  EXPECT_EQ(_next_trading_wake_dt(options, early), eastern_at(2026, 7, 2, 9, 0));
}

}  // namespace
}  // namespace orvik::app::runner
