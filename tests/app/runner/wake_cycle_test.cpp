/*
 * Runs run_one_cycle on a simulated clock and checks which engine passes a wake asks for, in what
 * order and at what Eastern time. The passes are reached through replaceable hooks that log a line
 * into one call list, so a test prepares the clock, the build record and the maintenance reports,
 * wakes once, and compares that list with the plan event, status lines and alerts. Reports and
 * build records on disk are what tell the wake whether maintenance or a build is due, so they must
 * be written before it. The last test drives real stop verification and extended-hours monitoring
 * against a loopback broker simulator.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvik_trader/app/runner/connection_alerts.h"
#include "orvik_trader/app/runner/entry_clamps.h"
#include "orvik_trader/app/runner/wake_cycle.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4_base/records.h"
#include "orvik_trader/live/v1_4_v2/eastern_clock.h"
#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/env.h"
#include "support/data_folder.h"

namespace orvik::app::runner {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Takes Eastern wall-clock values and returns the absolute instant, so the cases can be written in
// market time. In June Eastern time is four hours behind UTC: 16:10 on 10 June 2026 becomes 20:10
// UTC.
SysTime eastern_at(int y, unsigned mo, unsigned d, int h, int mi) {
  return from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi));
}

live::Date ymd(int y, unsigned mo, unsigned d) { return date::year{y} / mo / d; }

// An owned copy of one dispatched event. The dispatcher hands over string views, so the text is
// copied here to remain readable after the dispatch returns.
struct Event {
  std::string type, message;
  json payload;
};

// A week folder with its active watchlist and zones; the engine passes are stand-ins that
// write down what they were asked and when (Eastern HH:MM), so a wake's branch shows as
// its list of calls. The stand-in maintenance writes the session's report, as the real one
// does, and the stand-in extended-hours monitor runs the clock to its end time.
class WakeCycleTest : public test::DataFolderTest {
 protected:
  // The base SetUp comes first because the paths below are built under data(). The resets clear
  // memory kept outside the fixture, such as the control state and the frozen-alert reminder; left
  // in place, an earlier test's freeze or alert would change what this wake does.
  void SetUp() override {
    DataFolderTest::SetUp();
    live::_reset_remote_control_for_tests();
    _reset_frozen_alert_memory_for_tests();
    reset_entry_clamp_memory_for_tests();
    _conn_episode() = ConnectionEpisode{};
    // The dispatcher captures this fixture, so TearDown has to replace it with an empty one before
    // the fixture is destroyed.
    live::set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
    });
    week = data() / "weeks" / "June 8, 2026 week V1.3";
    watchlist = week / "01_active_watchlist" / "paper_trade_watchlist_active_STRICT.csv";
    write_file_atomic(watchlist, "ticker\nAAPL\n");
    fs::create_directories(week / "zones");
    wire_hooks();
  }
  // Detaches the dispatcher first, then clears the memory that outlives the fixture, and leaves
  // the base TearDown to the end, in the reverse order of SetUp.
  void TearDown() override {
    live::set_event_dispatcher({});
    live::_reset_remote_control_for_tests();
    _reset_frozen_alert_memory_for_tests();
    reset_entry_clamp_memory_for_tests();
    DataFolderTest::TearDown();
  }

  // Puts the three folder arguments in front of the test's own. A parse error is recorded as a
  // non-fatal failure, since a function that returns a value cannot use ASSERT; default options
  // are then returned and the test carries on already marked as failed.
  RunnerOptions options(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--week-dir", week.string(), "--watchlist", watchlist.string(), "--zones-dir",
                               (week / "zones").string()});
    std::ostringstream out, err;
    auto parsed = parse_args(args, out, err);
    EXPECT_TRUE(std::holds_alternative<RunnerOptions>(parsed)) << err.str();
    return std::holds_alternative<RunnerOptions>(parsed) ? std::get<RunnerOptions>(parsed) : RunnerOptions{};
  }

  // The build record: the source Friday due at `at` (fresh) or an older one (stale).
  void materials(bool fresh, SysTime at) {
    // The due Friday comes from the same function the engine library offers, so the fixture keeps
    // no week rule of its own. A stale record is exactly seven days older: on Saturday 13 June
    // 2026 the due date is 12 June, and stale materials say 5 June.
    const live::Date due = live::watchlist_source_friday(to_eastern(at));
    const live::Date as_of = fresh ? due : live::Date(date::sys_days(due) - date::days(7));
    write_file_atomic(week / "weekly_build_meta.json", fmt::format("{{\"as_of\": \"{}\"}}\n", iso_date(as_of)));
  }
  void report(const live::Date& session) {
    // A session counts as maintained when a report with its date in the file name exists here. The
    // time part of the name is fixed, because the tests depend on the date alone.
    const fs::path dir = week / live::v13_state_subdir() / "maintenance";
    fs::create_directories(dir);
    write_file_atomic(dir / ("after_close_maintenance_v1_4_" + iso_date(session) + "_170000.html"), "<html></html>");
  }

  // Minutes since local midnight, split into hours and minutes: 16:30 gives 990, and 990 / 60 = 16
  // with 990 % 60 = 30. The simulated clock is read at the moment of the call, so a wait inside
  // the wake shows up as a later stamp.
  std::string at() {
    const auto local = to_eastern(clock.utc_now()).get_local_time();
    const auto minutes = date::floor<std::chrono::minutes>(local - date::floor<date::days>(local)).count();
    return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
  }
  void note(std::string what) { calls.push_back(what + "@" + at()); }

  // The lambdas read the fixture's members when they are called, not when they are wired. A test
  // can therefore set day_result, builds_to_fail or maintenance_failure after SetUp, or replace a
  // whole hook, and the next wake sees the change.
  void wire_hooks() {
    hooks.migrate_rollover_state = [this](const RunnerOptions&, const Status&, Clock&) { ++rollovers; };
    hooks.run_daily_session = [this](RunnerOptions& o, const Status&, bool immediate, Clock&) {
      // Records max_new_entries as it stands when the day starts. That is how a clamp applied
      // earlier in the same wake becomes visible: entries=4 is unclamped, entries=0 is clamped.
      note(fmt::format("day immediate={} entries={}", immediate, o.max_new_entries));
      return day_result;
    };
    hooks.check_email_commands = [this](std::string_view, const Status&, bool, std::string_view) {
      // Counted before the possible throw, so a failed mailbox read still counts as a check.
      ++mailbox_checks;
      if (mailbox_fails) throw Error("IMAP login refused");
      return std::string("no commands");
    };
    hooks.send_notification = [this](std::string_view message, const live::NotificationOptions&) {
      notifications.emplace_back(message);
      return true;
    };
    hooks.weekly_build = [this](const live::WeeklyBuildOptions& b) {
      note(fmt::format("build as_of={} wait={}", b.as_of ? iso_date(*b.as_of) : "none",
                       b.hub_wait_minutes ? fmt::format("{}", *b.hub_wait_minutes) : "default"));
      // Counts down one failure per call. With 1 the first build of a wake throws and the second
      // succeeds; with 2 both throw.
      if (builds_to_fail > 0) {
        --builds_to_fail;
        throw Error("bundle not published");
      }
      // A successful build leaves a fresh record behind, so the plan made later in the same wake
      // finds nothing left to build.
      materials(true, clock.utc_now());
      return week;
    };
    hooks.reconcile_user_watchlist = [this](const live::V13Config&, const BuildZone&, const Status&) {
      note("reconcile");
    };
    hooks.apply_conviction_order = [this](const live::V13Config&) {
      note("conviction");
      return true;
    };
    hooks.after_close_maintenance = [this](const live::V13Config&, const live::MaintenanceOptions& m) {
      // The two callers can be told apart by the date: the catch-up names the session it wants,
      // while the plan's own after-close run gives none and is logged as "today", with the report
      // dated from the simulated clock.
      const live::Date session = m.session_date ? *m.session_date : eastern_date(clock.utc_now());
      note("maintenance " + (m.session_date ? iso_date(*m.session_date) : std::string("today")));
      // Thrown after the call is logged but before the report is written, so the attempt is
      // visible and the session still counts as not maintained.
      if (maintenance_failure) std::rethrow_exception(maintenance_failure);
      report(session);
      return week / "report.html";
    };
    hooks.verify_stops = [this](const live::V13Config&, const live::StopVerifyOptions&) {
      note("verify");
      return std::vector<live::V13StopCheck>{};
    };
    hooks.eth_stop_monitor = [this](const live::V13Config&, const live::EthMonitorCall& call) {
      // Logged before the clock moves, so the stamp is the start of the watch: "eth until
      // 16:30@16:10" is a watch that began at 16:10.
      note("eth until " + call.until_time.value_or("none"));
      const auto day = date::floor<date::days>(to_eastern(clock.utc_now()).get_local_time());
      const auto until = live::parse_hhmm(*call.until_time);
      // The end time is placed on the current Eastern day and the clock moves forward to it, never
      // back. A watch from 16:10 until 16:30 leaves the clock at 16:30, which is why the
      // maintenance after it is stamped 16:30.
      if (day + until > to_eastern(clock.utc_now()).get_local_time()) clock.set(from_eastern(day + until));
    };
  }

  // The options are passed by reference because the wake may lower max_new_entries in them; some
  // tests read that field afterwards, and options reused for another wake keep the lowered value.
  int wake(RunnerOptions& o) { return run_one_cycle(o, status, clock, hooks); }

  // The returned pointers refer to elements of events. They stop being valid once another event is
  // appended or the vector is cleared, so they must be used before the next wake.
  std::vector<const Event*> of_type(std::string_view type) const {
    std::vector<const Event*> out;
    for (const Event& e : events) {
      if (e.type == type) out.push_back(&e);
    }
    return out;
  }
  // Returns null unless exactly one plan was announced, so a missing plan and a duplicated one
  // both fail a test that expects a plan. A frozen wake is expected to give null.
  const Event* plan_event() const {
    const auto plans = of_type("wakeup_plan");
    return plans.size() == 1 ? plans.front() : nullptr;
  }
  std::vector<std::string> risk_alerts() const {
    std::vector<std::string> out;
    for (const Event* e : of_type("risk_alert")) out.push_back(e->message);
    return out;
  }

  fs::path week, watchlist;
  // Wednesday 10 June 2026, an ordinary trading day; tests that need another moment set the clock
  // before they write materials or wake.
  SimulatedClock clock{eastern_at(2026, 6, 10, 10, 0)};
  WakeCycleHooks hooks;
  std::vector<std::string> calls, lines, notifications;
  std::vector<Event> events;
  int rollovers = 0, mailbox_checks = 0, builds_to_fail = 0, day_result = 0;
  bool mailbox_fails = false;
  std::exception_ptr maintenance_failure;
  Status status = [this](std::string_view l) { lines.emplace_back(l); };
};

// ---- which branch a wake runs on a trading day (Wednesday 10 June 2026, fresh materials,
// Tuesday maintained)

struct WakeCase {
  const char* name;
  int hour, minute;
  std::vector<std::string> args;
  bool today_maintained;
  const char* phase;
  // The complete expected list in order; an extra, missing or differently timed call fails the
  // case.
  std::vector<std::string> calls;
};

// The cases share one fixture, so the loop clears what the previous wake left behind. The times
// show who waited: at 16:10 without the monitor, the wake itself takes the clock to 16:30 before
// maintenance, whereas with the monitor the first watch covers that gap. A dated maintenance call
// comes from the catch-up, and "today" comes from the plan.
TEST_F(WakeCycleTest, EachWakeOfATradingDayRunsItsOneBranch) {
  const std::vector<WakeCase> cases = {
      {"before the wake time", 8, 0, {}, false, "pre_wake", {"reconcile@08:00", "day immediate=false entries=4@08:00"}},
      {"pre-market", 9, 10, {}, false, "pre_rth", {"reconcile@09:10", "day immediate=false entries=4@09:10"}},
      {"regular hours", 11, 0, {}, false, "rth_monitoring", {"reconcile@11:00", "day immediate=false entries=4@11:00"}},
      {"decision window", 15, 57, {}, false, "decision_window",
       {"reconcile@15:57", "day immediate=false entries=4@15:57"}},
      {"close to the maintenance time: waits for it", 16, 10, {}, false, "post_close_pre_maintenance",
       {"reconcile@16:10", "maintenance today@16:30", "verify@16:30"}},
      {"close to the maintenance time with the ETH monitor: close-gap cover, then the after-hours watch", 16, 10,
       {"--eth-stop-monitor"}, false, "post_close_pre_maintenance",
       {"reconcile@16:10", "eth until 16:30@16:10", "maintenance today@16:30", "verify@16:30",
        "eth until 20:00@16:30"}},
      {"close to the maintenance time, already maintained", 16, 10, {}, true, "post_close_pre_maintenance",
       {"reconcile@16:10"}},
      // From the maintenance time on, today is the last completed session: the catch-up
      // maintains it at once, and the plan then finds today maintained.
      {"maintenance window: at once", 16, 32, {}, false, "maintenance_window",
       {"reconcile@16:32", "maintenance 2026-06-10@16:32", "verify@16:32"}},
      {"after the sleep time, maintained", 17, 0, {}, true, "after_day_done", {"reconcile@17:00"}},
      {"after the sleep time with the ETH monitor: resume verify and the after-hours watch", 18, 0,
       {"--eth-stop-monitor"}, true, "after_day_done", {"reconcile@18:00", "verify@18:00", "eth until 20:00@18:00"}},
      {"after the sleep time with the ETH monitor but no broker", 18, 0, {"--eth-stop-monitor", "--no-ibkr"}, true,
       "after_day_done", {"reconcile@18:00"}},
      {"after the sleep time, not maintained: the catch-up maintains today", 17, 0, {}, false, "after_day_done",
       {"reconcile@17:00", "maintenance 2026-06-10@17:00", "verify@17:00"}},
      {"after the ETH end with the monitor on", 21, 0, {"--eth-stop-monitor"}, true, "after_day_done",
       {"reconcile@21:00"}},
  };
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the reports of the previous case. Without this, a session maintained there would
    // still count as done here and its maintenance call would be missing.
    fs::remove_all(week / live::v13_state_subdir());
    calls.clear();
    events.clear();
    lines.clear();
    clock.set(eastern_at(2026, 6, 10, c.hour, c.minute));
    materials(true, clock.utc_now());
    // With Tuesday maintained, a wake before today's maintenance time has nothing to catch up, so
    // the list shows the plan's branch alone.
    report(ymd(2026, 6, 9));
    if (c.today_maintained) report(ymd(2026, 6, 10));
    RunnerOptions o = options(c.args);
    EXPECT_EQ(wake(o), 0);
    EXPECT_THAT(calls, ElementsAreArray(c.calls));
    const Event* plan = plan_event();
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->payload.value("phase", ""), c.phase);
    EXPECT_EQ(plan->message, plan->payload.value("next_action", ""));
    // A single call is the reconcile, which is in every expected list here. It means no branch had
    // work to do, and the wake must say so in its last line.
    if (calls.size() == 1) {
      EXPECT_EQ(lines.back(), "V1.4 no action required for this wakeup.");
    }
  }
  // These counters are not cleared between cases, so the totals prove one rollover and one mailbox
  // check per wake, whichever branch ran.
  EXPECT_EQ(rollovers, static_cast<int>(cases.size()));
  EXPECT_EQ(mailbox_checks, static_cast<int>(cases.size()));
}

TEST_F(WakeCycleTest, ThePlanLineHoldsEveryFieldAndTheTradingDaysResultIsReturned) {
  clock.set(eastern_at(2026, 6, 10, 11, 0));
  materials(true, clock.utc_now());
  report(ymd(2026, 6, 9));
  // An arbitrary non-zero result, so that a wake returning a plain 0 could not pass for one that
  // hands on the day's result.
  day_result = 3;
  RunnerOptions o = options({"--manual-open"});
  EXPECT_EQ(wake(o), 3);
  const auto line = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.rfind("V1.4 wakeup plan: {", 0) == 0; });
  ASSERT_NE(line, lines.end());
  // The text after the prefix has to parse as JSON by itself, so nothing may follow the object on
  // that line.
  const json fields = parse_json(line->substr(std::string("V1.4 wakeup plan: ").size()));
  for (const char* key : {"current_time", "trading_day_status", "phase", "next_action", "wait_until",
                          "should_trade_today", "should_run_maintenance", "should_build_weekly",
                          "should_run_stop_monitor", "notes"}) {
    EXPECT_TRUE(fields.contains(key)) << key;
  }
  // Compares in one direction: whatever the line prints must be in the event's payload with the
  // same value. The payload may hold more.
  for (const auto& [key, value] : fields.items()) EXPECT_EQ(plan_event()->payload.at(key), value) << key;
  EXPECT_THAT(*line, HasSubstr("\"phase\": \"rth_monitoring\""));
}

// A failed mailbox read is one line; the wake goes on.
TEST_F(WakeCycleTest, ARemoteCommandFailureIsReportedAndTheWakeGoesOn) {
  clock.set(eastern_at(2026, 6, 10, 11, 0));
  materials(true, clock.utc_now());
  report(ymd(2026, 6, 9));
  mailbox_fails = true;
  RunnerOptions o = options();
  EXPECT_EQ(wake(o), 0);
  EXPECT_THAT(lines, Contains("V1.4 remote-control check skipped (IMAP login refused)."));
  EXPECT_THAT(calls, Contains("day immediate=false entries=4@11:00"));
}

// ---- Saturday after the build time with last week's materials

struct SaturdayCase {
  const char* name;
  int builds_to_fail;
  std::vector<std::string> calls;
  bool raises;
};

// A Saturday wake has two chances to build. The first comes before the plan with a wait of 0
// minutes, and its failure is only reported; the second belongs to the plan, passes no wait of its
// own, and its failure leaves run_one_cycle as an Error. Both ask for Friday 12 June, the day
// before the wake. Conviction order follows the first build when it succeeds; when it fails, the
// wake goes on to the reconcile instead.
TEST_F(WakeCycleTest, ASaturdayWakeBuildsFirstAndThePlanBuildsOnlyWhenThatFailed) {
  const std::vector<SaturdayCase> cases = {
      {"the wake's build succeeds", 0, {"build as_of=2026-06-12 wait=0@10:00", "conviction@10:00"}, false},
      {"the wake's build fails: the plan builds with the default wait", 1,
       {"build as_of=2026-06-12 wait=0@10:00", "reconcile@10:00", "build as_of=2026-06-12 wait=default@10:00"},
       false},
      {"both fail: the plan's failure is raised", 2,
       {"build as_of=2026-06-12 wait=0@10:00", "reconcile@10:00", "build as_of=2026-06-12 wait=default@10:00"},
       true},
  };
  for (const SaturdayCase& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    events.clear();
    lines.clear();
    // The clamp memory lives outside the fixture, so it is cleared for each case as well;
    // otherwise a case would start with what the previous one remembered.
    reset_entry_clamp_memory_for_tests();
    clock.set(eastern_at(2026, 6, 13, 10, 0));
    materials(false, clock.utc_now());
    report(ymd(2026, 6, 12));
    builds_to_fail = c.builds_to_fail;
    RunnerOptions o = options();
    if (c.raises) {
      EXPECT_THROW(wake(o), Error);
    } else {
      EXPECT_EQ(wake(o), 0);
    }
    EXPECT_THAT(calls, ElementsAreArray(c.calls));
    EXPECT_THAT(lines.front(), HasSubstr("not a trading day"));
    EXPECT_THAT(lines, Contains(HasSubstr("V1.4 STEP 1/3 \xe2\x80\x94 weekly watchlist missing or stale; building "
                                          "next week's list now")));
    if (c.builds_to_fail == 0) {
      EXPECT_EQ(plan_event()->payload.value("phase", ""), "weekend");
      EXPECT_EQ(lines.back(), "V1.4 no action required for this wakeup.");
      EXPECT_THAT(lines, Contains("User-watchlist reordered into conviction order (user picks by momentum) after the "
                                  "weekly build."));
      // The first build made the materials fresh again, so the entry limit keeps its unclamped
      // value.
      EXPECT_EQ(o.max_new_entries, 4);
    } else {
      EXPECT_THAT(lines, Contains("WARNING: weekly watchlist build failed (bundle not published)."));
      EXPECT_THAT(risk_alerts(), Contains("Weekly watchlist build failed: bundle not published"));
      EXPECT_EQ(o.max_new_entries, 0);  // the stale-materials clamp for the rest of the wake
      EXPECT_EQ(plan_event()->payload.value("phase", ""), "weekly_build_window");
    }
    if (c.builds_to_fail == 1) {
      EXPECT_EQ(lines.back(), "V1.4 weekly build finished (next week's list, data through Fri 2026-06-12): " +
                                  week.string());
    }
  }
}

// ---- a fresh data folder: no active-week pointer, no week yet

// Only the weekly build (or a bundle's install) makes a week folder: a wake before the first
// build reads no week, writes none, and its alerts still reach the dispatch.
TEST_F(WakeCycleTest, AWakeOnAFreshDataFolderMakesUpNoWeekFolderAndStillRaisesItsAlerts) {
  // Removes the week folder SetUp created, so anything found under it at the end was made by the
  // wakes.
  fs::remove_all(data() / "weeks");
  hooks.reconcile_user_watchlist = {};  // the real reconcile
  hooks.weekly_build = [](const live::WeeklyBuildOptions&) -> fs::path { throw Error("bundle not published"); };
  hooks.after_close_maintenance = [](const live::V13Config& c, const live::MaintenanceOptions&) {
    return c.paths.report_dir / "report.html";  // the stand-in writes no report of its own
  };
  write_file_atomic(data() / "UserWatchlist.txt", "MSFT\n");
  std::ostringstream out, err;
  auto parsed = parse_args({"--user-watchlist", (data() / "UserWatchlist.txt").string()}, out, err);
  ASSERT_TRUE(std::holds_alternative<RunnerOptions>(parsed)) << err.str();
  RunnerOptions o = std::get<RunnerOptions>(parsed);
  std::vector<std::string> console;
  // The sink refers to the local console vector, so the previous sink is kept and put back before
  // the vector goes out of scope.
  const Status before = set_notice_sink([&console](std::string_view l) { console.emplace_back(l); });
  // Covers both ways into the problem: a Saturday, when the build is due, and a trading day during
  // regular hours. The clock is set back between them, which is harmless because the wakes are
  // checked separately.
  for (const SysTime at : {eastern_at(2026, 6, 13, 10, 0), eastern_at(2026, 6, 10, 11, 0)}) {
    events.clear();
    clock.set(at);
    try {
      (void)wake(o);
    } catch (const Error&) {
      // The plan's own build failing too is raised to the loop; the folders are the point here.
    }
    EXPECT_THAT(risk_alerts(), Contains(HasSubstr("bundle not published")));
    EXPECT_FALSE(fs::exists(data() / "weeks" / live::DEFAULT_WEEK_NAME)) << iso_eastern(at, true);
  }
  set_notice_sink(before);
  EXPECT_THAT(console, Contains("risk_alert: Weekly watchlist build failed: bundle not published"));
  EXPECT_THAT(lines, Contains(HasSubstr("USER-WATCHLIST: no week's materials are installed yet")));
  std::vector<std::string> made;
  // With no weeks folder at all, the iterator's constructor sets ec instead of throwing and the
  // loop body is never entered. The list then stays empty, which is the result wanted here.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data() / "weeks", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    made.push_back(it->path().lexically_relative(data()).string());
  EXPECT_THAT(made, IsEmpty());
}

// ---- a market holiday: Friday 3 July 2026 (Independence Day observed)

struct HolidayCase {
  const char* name;
  SysTime at;
  // The sessions that get a report before the wake; the others count as not maintained.
  std::vector<live::Date> maintained;
  std::vector<std::string> calls;
};

// On the Friday evening the last completed session is Thursday 2 July, so the catch-up names
// 2026-07-02 and not the holiday. By Monday morning Thursday's report is still enough: had Friday
// counted as a session, a maintenance call for 2026-07-03 would come before the day.
TEST_F(WakeCycleTest, AHolidayNeverTradesAndIsNeverTheSessionTheCatchUpMaintains) {
  const std::vector<HolidayCase> cases = {
      {"holiday evening, Thursday not maintained", eastern_at(2026, 7, 3, 17, 0), {ymd(2026, 7, 1)},
       {"reconcile@17:00", "maintenance 2026-07-02@17:00", "verify@17:00"}},
      {"holiday evening, Thursday maintained", eastern_at(2026, 7, 3, 17, 0), {ymd(2026, 7, 2)},
       {"reconcile@17:00"}},
      {"Monday morning after the holiday, Thursday maintained", eastern_at(2026, 7, 6, 9, 0), {ymd(2026, 7, 2)},
       {"reconcile@09:00", "day immediate=false entries=4@09:00"}},
  };
  for (const HolidayCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(week / live::v13_state_subdir());
    calls.clear();
    events.clear();
    lines.clear();
    clock.set(c.at);
    materials(true, c.at);
    for (const live::Date& d : c.maintained) report(d);
    RunnerOptions o = options();
    EXPECT_EQ(wake(o), 0);
    EXPECT_THAT(calls, ElementsAreArray(c.calls));
  }
}

TEST_F(WakeCycleTest, TheHolidayIsNamedByTheCalendarAndThePlanSleeps) {
  clock.set(eastern_at(2026, 7, 3, 17, 0));
  materials(true, clock.utc_now());
  report(ymd(2026, 7, 2));
  RunnerOptions o = options({"--manual-open"});
  EXPECT_EQ(wake(o), 0);
  EXPECT_EQ(lines.front(),
            "V1.4 calendar: Fri 2026-07-03 \xe2\x80\x94 full holiday (market closed); not a trading day.");
  EXPECT_EQ(plan_event()->payload.value("phase", ""), "holiday");
  EXPECT_EQ(plan_event()->payload.value("trading_day_status", ""), "closed");
  // --manual-open runs the trading day even then; the day itself refuses a closed market.
  EXPECT_THAT(calls, Contains("day immediate=false entries=4@17:00"));
}

// ---- frozen at wake: nothing runs

TEST_F(WakeCycleTest, AFrozenWakeRunsNothingAndSendsTheFrozenAlert) {
  // No stop day is passed, so the freeze covers the whole wake. The daytime-stop test passes one
  // as the fifth argument and gets a day that still runs, without entries.
  live::set_control(true, "DU111", "STOP e-mail from admin");
  clock.set(eastern_at(2026, 6, 13, 10, 0));  // Saturday, stale materials, nothing maintained
  materials(false, clock.utc_now());
  // Both flags ask for work a wake would otherwise do, so an empty call list shows the freeze wins
  // over them as well as over the stale materials and missing maintenance.
  RunnerOptions o = options({"--eth-stop-monitor", "--manual-open"});
  EXPECT_EQ(wake(o), 0);
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_EQ(mailbox_checks, 1);  // a START must still be able to arrive
  EXPECT_EQ(plan_event(), nullptr);
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_THAT(lines, Contains(AllOf(
                         HasSubstr("V1.4 Trading Bot Has Been Deactivated, Please Contact Administrator (account "),
                         HasSubstr("Trading AND position management are OFF for this wake"))));

  // The next wake within the reminder interval: still nothing, and no second alert.
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(wake(o), 0);
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_EQ(notifications.size(), 1u);
}

// A wake later on the day of a daytime STOP (the runner restarted): the day runs, its
// positions managed and no new entries; from the next day on nothing runs.
TEST_F(WakeCycleTest, AWakeOnTheDayOfADaytimeStopRunsTheDayWithoutEntries) {
  live::set_control(true, "DU111", "STOP e-mail from admin", std::nullopt, "2026-06-10");
  clock.set(eastern_at(2026, 6, 10, 11, 0));
  materials(true, clock.utc_now());
  report(ymd(2026, 6, 9));
  RunnerOptions o = options({});
  EXPECT_EQ(wake(o), 0);
  // The day still runs, so open positions are looked after, but it receives a limit of 0 in place
  // of 4.
  EXPECT_THAT(calls, ElementsAreArray({"reconcile@11:00", "day immediate=false entries=0@11:00"}));
  EXPECT_THAT(lines, Contains(HasSubstr("the STOP arrived during today's session: NO NEW POSITIONS today")));
  EXPECT_TRUE(notifications.empty());  // no frozen-and-unmanaged alert

  calls.clear();
  clock.set(eastern_at(2026, 6, 11, 11, 0));
  materials(true, clock.utc_now());
  report(ymd(2026, 6, 10));
  // Built afresh, because the first wake may have lowered the limit in its own options and the
  // second day should not inherit it.
  RunnerOptions next = options({});
  EXPECT_EQ(wake(next), 0);
  EXPECT_THAT(calls, IsEmpty());
}

// ---- the second deployment never builds

TEST_F(WakeCycleTest, AReadonlyDeploymentWithStaleMaterialsBuildsNothingAndTradesWithoutEntries) {
  clock.set(eastern_at(2026, 6, 10, 11, 0));
  materials(false, clock.utc_now());  // and Tuesday not maintained
  RunnerOptions o = options({"--materials-readonly", "--skip-after-close-maintenance"});
  EXPECT_EQ(wake(o), 0);
  // Tuesday has no report, yet no maintenance call appears, because the skip flag also holds back
  // the catch-up. The stale materials take the limit from 4 to 0 before the day starts.
  EXPECT_THAT(calls, ElementsAreArray({"reconcile@11:00", "day immediate=false entries=0@11:00"}));
  EXPECT_EQ(o.max_new_entries, 0);
  EXPECT_THAT(lines, Contains("V1.4-Risky: weekly materials missing at wake; consumer deployment will not build."));
  const auto alerts = of_type("risk_alert");
  ASSERT_FALSE(alerts.empty());
  EXPECT_THAT(alerts.front()->message, HasSubstr("this deployment is materials-READONLY"));
  EXPECT_EQ(alerts.front()->payload.value("alert_level", ""), "important");
}

// The same Saturday with stale materials makes a building deployment try up to two builds. Here
// neither is attempted, and the wake ends normally with a line instead of an error.
TEST_F(WakeCycleTest, AReadonlyBuildWakeSkipsThePlansBuild) {
  clock.set(eastern_at(2026, 6, 13, 10, 0));
  materials(false, clock.utc_now());
  report(ymd(2026, 6, 12));
  RunnerOptions o = options({"--materials-readonly", "--skip-after-close-maintenance"});
  EXPECT_EQ(wake(o), 0);
  EXPECT_THAT(calls, ElementsAreArray({"reconcile@10:00"}));
  EXPECT_EQ(lines.back(),
            "V1.4-Risky: build wake \xe2\x80\x94 consumer deployment skips the weekly build (the main bot owns it).");
}

// ---- failures of the catch-up and of the after-close phase go no further than a report

TEST_F(WakeCycleTest, ACatchUpFailureIsReportedByKindAndTheWakeGoesOn) {
  struct Case {
    const char* name;
    Error failure;
    // Whether the catch-up's own risk alert is expected. A failure of the connection kind leaves
    // it out, while any other kind sent here raises it once; the warning line appears for both.
    bool other_alert;
  };
  const std::vector<Case> cases = {
      {"connection", Error("socket closed", "IBKRConnectionError"), false},
      {"other", Error("no SPY bar"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the reports so that today is unmaintained again and the catch-up has something to
    // fail on.
    fs::remove_all(week / live::v13_state_subdir());
    calls.clear();
    events.clear();
    lines.clear();
    clock.set(eastern_at(2026, 6, 10, 17, 0));
    materials(true, clock.utc_now());
    maintenance_failure = std::make_exception_ptr(c.failure);
    RunnerOptions o = options();
    EXPECT_EQ(wake(o), 0);
    // No verify follows a failed catch-up, and the plan does not try the maintenance a second
    // time.
    EXPECT_THAT(calls, ElementsAreArray({"reconcile@17:00", "maintenance 2026-06-10@17:00"}));
    EXPECT_THAT(lines, Contains(HasSubstr("WARNING: daily-zone maintenance catch-up failed (")));
    const std::vector<std::string> alerts = risk_alerts();
    EXPECT_EQ(std::count(alerts.begin(), alerts.end(),
                         "Maintenance catch-up failed for 2026-06-10: " + std::string(c.failure.what())),
              c.other_alert ? 1 : 0);
    EXPECT_EQ(lines.back(), "V1.4 no action required for this wakeup.");
  }
}

// Unlike the catch-up, the after-close phase goes on when its maintenance throws: the stop verify
// and the watch until 20:00 still run, since open positions need them whether or not the zones
// were rebuilt.
TEST_F(WakeCycleTest, AFailedMaintenanceStillVerifiesAndWatches) {
  clock.set(eastern_at(2026, 6, 10, 16, 10));
  materials(true, clock.utc_now());
  report(ymd(2026, 6, 9));
  maintenance_failure = std::make_exception_ptr(Error("zone builder missing"));
  RunnerOptions o = options({"--eth-stop-monitor"});
  EXPECT_EQ(wake(o), 0);
  EXPECT_THAT(calls, ElementsAreArray({"reconcile@16:10", "eth until 16:30@16:10", "maintenance today@16:30",
                                       "verify@16:30", "eth until 20:00@16:30"}));
  EXPECT_THAT(lines, Contains("WARNING: after-close maintenance failed (zone builder missing); continuing to the "
                              "stop verify and the extended-hours ETH monitor."));
  EXPECT_THAT(risk_alerts(), Contains(HasSubstr("After-close maintenance FAILED (zone builder missing)")));
}

// ---- against the loopback simulator: an evening wake with the extended-hours monitor on

// Thursday 4 June 2026 at 18:00, today maintained: AAPL (100 sh, stop 40.50) trades below
// its stop after the close. The real nightly verification and the real extended-hours
// monitor run on their own sessions, opened from the runner's settings.
class E2EWakeAfterHours : public live::testing::ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    env_set("FMP_API_KEY", "");
    env_set("FINANCIAL_MODELING_PREP_API_KEY", "");
    live::reset_eth_monitor_memory_for_tests();
    live::reset_safe_sell_memory_for_tests();
    live::reset_split_memory_for_tests();
    live::_reset_remote_control_for_tests();
    _reset_frozen_alert_memory_for_tests();
    gateway_on_engine_clock = true;
    at(18, 0);
    broker();  // the fixture's own session, for the setup
    // The runner opens its own broker sessions from these variables and not from the fixture's
    // settings object, so they have to be set before the options and config are built. The port is
    // the one the simulator listens on.
    env_set("IBKR_PROFILE", "tws-paper");
    env_set("IBKR_HOST", "127.0.0.1");
    env_set("IBKR_PORT", std::to_string(settings.port));
    env_set("IBKR_CLIENT_ID", std::to_string(settings.client_id));  // the runner's sessions own the stops
    env_set("IBKR_ACCOUNT", "DU111");
    env_set("ORDER_REF_PREFIX", "orvik");
    // The hooks for stop verification and the extended-hours monitor are left unset, so the wake
    // uses the real ones. Those replaced here would reach outside the test or are not its subject.
    hooks.migrate_rollover_state = [](const RunnerOptions&, const Status&, Clock&) {};
    hooks.run_daily_session = [this](RunnerOptions&, const Status&, bool, Clock&) {
      ++days;
      return 0;
    };
    hooks.check_email_commands = [](std::string_view, const Status&, bool, std::string_view) {
      return std::string("no commands");
    };
    hooks.send_notification = [](std::string_view, const live::NotificationOptions&) { return true; };
    hooks.reconcile_user_watchlist = [](const live::V13Config&, const BuildZone&, const Status&) {};
  }

  RunnerOptions options() {
    std::ostringstream out, err;
    auto parsed = parse_args({"--week-dir", week.string(), "--eth-stop-monitor", "--eth-stop-mode", "controlled",
                              "--eth-after-hours-end", "18:05", "--send"},
                             out, err);
    EXPECT_TRUE(std::holds_alternative<RunnerOptions>(parsed)) << err.str();
    return std::holds_alternative<RunnerOptions>(parsed) ? std::get<RunnerOptions>(parsed) : RunnerOptions{};
  }
  // This week's materials (from Friday 29 May) and today's maintenance report.
  void fresh_week(const live::V13Config& runner_config) {
    // Written through the runner's own config paths, so the wake finds them where it looks. With
    // the watchlist, the zones, the build record and today's report in place, neither a build nor
    // maintenance is due.
    write_file_atomic(runner_config.paths.watchlist_path, "ticker\nAAPL\n");
    fs::create_directories(runner_config.paths.zones_dir);
    write_file_atomic(week / "weekly_build_meta.json", "{\"as_of\": \"2026-05-29\"}\n");
    const fs::path dir = week / live::v13_state_subdir() / "maintenance";
    fs::create_directories(dir);
    write_file_atomic(dir / "after_close_maintenance_v1_4_2026-06-04_163500.html", "<html></html>");
  }

  WakeCycleHooks hooks;
  int days = 0;
};

// The after-hours end is brought in to 18:05 to keep the run short.
TEST_F(E2EWakeAfterHours, AnEveningWakeVerifiesTheStopsThenWatchesAndSellsTheBreachUntilTheEnd) {
  RunnerOptions o = options();
  const live::V13Config runner_config = make_config(o);
  // The position is stored through the fixture's config but read by the runner through its own. If
  // the two state files differed, the wake would see no position and the rest of the test would
  // prove nothing.
  ASSERT_EQ(runner_config.paths.state_path, config.paths.state_path);
  fresh_week(runner_config);
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long aapl_stop = place_bot_stop("AAPL", 100, "40.50");
  // The stored record carries the broker's id of the stop just placed, which ties the managed
  // position to the live order that is verified and later cancelled.
  store(managed("AAPL", 100, "40.50", std::to_string(aapl_stop)));
  // Both prices are below the 40.50 stop, so the breach does not depend on which side of the quote
  // is looked at.
  quote("AAPL", "40.00", "40.05");
  // The runner connects with the same client id, and a gateway accepts one connection per id at a
  // time, so the setup session has to close first.
  broker().disconnect();

  EXPECT_EQ(run_one_cycle(o, say(), clock, hooks), 0);

  // At 18:00 the wake goes to the after-hours branch, so the trading day must not have been
  // started.
  EXPECT_EQ(days, 0);
  EXPECT_TRUE(said("V1.4 after-hours resume: verifying GTC stops before ETH monitoring."));
  EXPECT_TRUE(said("V1.4 after-close: AAPL stop order " + std::to_string(aapl_stop) + " status='presubmitted'"));
  EXPECT_FALSE(said("WARNING:"));
  EXPECT_TRUE(said("V1.4 after-hours ETH monitor: monitoring extended-hours quotes until 18:05 ET."));
  EXPECT_EQ(sim().position("DU111", "AAPL"), 0);
  EXPECT_FALSE(book().count("AAPL"));
  // The resting stop has to go along with the position; left working, it could later sell 100
  // shares the account no longer holds.
  EXPECT_EQ(sim().order(aapl_stop)->status, "Cancelled");
  EXPECT_TRUE(said("V1.4 ETH stop monitor: window complete."));
  // The sale does not end the watch: the clock stands at exactly 18:05, the configured end.
  EXPECT_EQ(clock.utc_now(), eastern_at(2026, 6, 4, 18, 5));
}

}  // namespace
}  // namespace orvik::app::runner
