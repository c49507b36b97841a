/*
 * Drives the operator-facing notices on a simulated clock: the frozen alert and its reminders, the
 * monitor loop that waits for a START, the missed-day notice and the start announcement. A shared
 * fixture catches what each of them gives off by three routes: events through the service's
 * dispatcher, mails through an injected notifier, and console text through the status callback.
 * What the code must remember between calls sits in the runtime record, which tests seed before a
 * call and read back afterwards. Since the simulated clock moves only when told to, intervals of
 * hours or days can be checked to the minute.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/frozen_monitor.h"
#include "orvik_trader/app/runner/operator_notices.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "support/data_folder.h"

namespace orvik::app::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes wall-clock time in New York and returns the instant. The hours and minutes are added to
// the local day before from_eastern converts it, so a test can state times as the market reads
// them, whatever zone the machine is in.
SysTime eastern_at(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi) +
                      std::chrono::seconds(s));
}
// Seconds since the epoch as a double, the form in which stamp_frozen_alert and
// last_frozen_alert_epoch hold the time of an alert.
double epoch_of(SysTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// A dispatched event with its own copies of the text, because the dispatcher hands over string
// views that need not outlive the call.
struct Event {
  std::string type, message;
  json payload;
};

// One call of the notifier. The simulated time is kept with it so that the monitor test can check
// when a reminder went out, not only that it did.
struct Sent {
  std::string message;
  live::NotificationOptions options;
  SysTime at;
};

class OperatorTest : public test::DataFolderTest {
 protected:
  // The base SetUp comes first because the week folder is built under data(). The resets follow so
  // that a freeze, an alert time or an announced date from an earlier test in the same process
  // cannot silence a notice here.
  void SetUp() override {
    DataFolderTest::SetUp();
    live::_reset_remote_control_for_tests();
    // The service gets a pointer to this fixture's clock, and the dispatcher below captures the
    // fixture itself. TearDown must detach both, or later calls would reach a destroyed object.
    live::set_service_clock(&clock);
    live::set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
    });
    _reset_frozen_alert_memory_for_tests();
    _reset_start_announcements_for_tests();
    env_set("IBKR_ACCOUNT", "DU111");
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    std::filesystem::create_directories(week);
    options.week_dir = week;
    // The missed-day notice stays silent for a what-if runner, so sending is on by default and a
    // test that wants silence switches it off.
    options.send = true;
    options.env_file = data() / "config" / "none.env";
  }
  void TearDown() override {
    live::set_event_dispatcher({});
    live::set_service_clock(nullptr);
    live::_reset_remote_control_for_tests();
    DataFolderTest::TearDown();
  }
  std::vector<Event> events_of(const std::string& type) {
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.type == type) out.push_back(e);
    return out;
  }
  // Counts the lines that contain the text, not the occurrences; a line holding it twice counts
  // once.
  std::size_t lines_with(const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // The call is recorded before the result is returned, so a send that reports failure still shows
  // up in sent. Tests can thus tell "tried and failed" from "not tried".
  Notifier notifier(bool result = true) {
    return [this, result](std::string_view m, const live::NotificationOptions& o) {
      sent.push_back({std::string(m), o, clock.utc_now()});
      return result;
    };
  }
  // The date through which missed decision days have been dealt with, or an empty string while
  // nothing has been recorded.
  std::string mark() { return live::read_runtime().value(std::string(MISSED_DECISION_NOTIFIED_THROUGH), ""); }

  // Thursday evening, five hours after the 16:00 close, so June 4 already counts as a decided
  // trading day. The clock is declared before the members and callbacks that read it.
  SimulatedClock clock{eastern_at(2026, 6, 4, 21, 0)};
  std::filesystem::path week;
  RunnerOptions options;
  std::vector<Event> events;
  std::vector<Sent> sent;
  std::vector<std::string> lines;
  Status status = [this](std::string_view l) { lines.emplace_back(l); };
};

// ---- the frozen alert and its reminder interval

struct FrozenAlertCase {
  const char* name;
  double hours;
  std::optional<double> shared_age_s;  // the shared time of the last frozen alert, when set
  // Whether the notifier is called at all. With the notifier used here, which succeeds, it is also
  // the expected return value.
  bool attempted;
  bool reminder;
};

class FrozenAlert : public OperatorTest, public ::testing::WithParamInterface<FrozenAlertCase> {};

// Seeds the time of the last alert, makes one call and checks both the decision to send and the
// headline. An earlier stamp turns the alert into a reminder; with no stamp the deactivation
// headline is used.
TEST_P(FrozenAlert, IntervalAndHeadline) {
  const FrozenAlertCase c = GetParam();
  options.frozen_reminder_hours = c.hours;
  // Turns an age into a stamp: 14401 seconds back from now is one second beyond a 4-hour interval
  // (14400 s), while 3600 seconds is well inside it.
  if (c.shared_age_s) live::stamp_frozen_alert(epoch_of(clock.utc_now()) - *c.shared_age_s);
  const bool out = _alert_frozen_unmanaged(options, status, "wake cycle", clock, notifier());

  EXPECT_EQ(out, c.attempted);
  ASSERT_EQ(sent.size(), c.attempted ? 1u : 0u);
  // Nothing was sent, so the checks below would index an empty vector.
  if (!c.attempted) return;
  EXPECT_THAT(sent[0].message, StartsWith(c.reminder ? "REMINDER \u2014 the trading bot is still FROZEN (account DU111)"
                                                     : "Trading Bot Has Been Deactivated, Please Contact Administrator "
                                                       "(account DU111)"));
  EXPECT_EQ(sent[0].options.account, "DU111");
  EXPECT_TRUE(sent[0].options.important);
  // The attempt itself writes the current time as the new stamp, from which the next interval is
  // counted.
  EXPECT_DOUBLE_EQ(live::last_frozen_alert_epoch(), epoch_of(clock.utc_now()));
  EXPECT_EQ(lines_with("V1.4 frozen alert (wake cycle): e-mailed \u2014 the bot is frozen and is NOT managing positions."),
            1u);
}

// The restart case has a stamp but no in-process memory of an alert, so the silence must come from
// the shared record. Zero or negative hours switch off even the first alert, not just the
// reminders.
INSTANTIATE_TEST_SUITE_P(Cases, FrozenAlert,
                         ::testing::Values(FrozenAlertCase{"first", 4.0, std::nullopt, true, false},
                                           FrozenAlertCase{"restart_within_interval", 4.0, 3600.0, false, false},
                                           FrozenAlertCase{"interval_over", 4.0, 4 * 3600.0 + 1, true, true},
                                           FrozenAlertCase{"zero_hours_never", 0.0, std::nullopt, false, false},
                                           FrozenAlertCase{"negative_hours_never", -1.0, std::nullopt, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed send still stamps the time, which keeps a broken mail setup from being retried at each
// wake. The second call comes 600 s later, inside the 14400 s interval, and does not reach the
// notifier. At 15000 s the third call does, and it is worded as a reminder although the first mail
// never left.
TEST_F(OperatorTest, AnUnsentFrozenAlertStillStartsANewInterval) {
  EXPECT_FALSE(_alert_frozen_unmanaged(options, status, "session entry", clock, notifier(false)));
  EXPECT_EQ(lines_with("V1.4 frozen alert (session entry): not sent \u2014 check alert settings/SMTP"), 1u);
  clock.advance(Seconds(600));
  EXPECT_FALSE(_alert_frozen_unmanaged(options, status, "wake cycle", clock, notifier(false)));
  EXPECT_EQ(sent.size(), 1u);
  clock.advance(Seconds(4 * 3600));
  _alert_frozen_unmanaged(options, status, "wake cycle", clock, notifier());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[1].message, StartsWith("REMINDER"));
}

// ---- the frozen monitor

class FrozenMonitor : public OperatorTest {
 protected:
  // The mailbox holds a START from `start` on; what a START does to the files.
  FrozenMonitorHooks hooks_with_start_at(SysTime start) {
    // The hooks replace the mailbox. Each check is counted, and from the start time on it lifts
    // the freeze, clears the alert stamp and returns the text of a START. The lambda captures the
    // fixture, so the hooks must not outlive the test.
    FrozenMonitorHooks h;
    h.send_notification = notifier();
    h.check_email_commands = [this, start](std::string_view account, const Status&, bool session_open,
                                           std::string_view) {
      ++checks;
      EXPECT_EQ(account, "DU111");
      // The monitor must tell the command check that no session is open.
      EXPECT_FALSE(session_open);
      if (clock.utc_now() >= start) {
        live::set_control(false, "DU111", "START e-mail from admin");
        live::stamp_frozen_alert(0.0);
        return std::string("START DU111 -> trading re-enabled");
      }
      return std::string("no commands");
    };
    return h;
  }
  int checks = 0;
};

TEST_F(FrozenMonitor, FirstReminderFourHoursAfterTheStopThenStartEndsIt) {
  // The e-mail handler froze the account at 21:00 and mailed its own alert then.
  live::set_control(true, "DU111", "STOP e-mail from admin");
  // This stamp stands for the mail the handler sent at 21:00. The first reminder is therefore due
  // at 01:00, and the next at 05:00, after the START at 03:00, which leaves exactly one.
  live::stamp_frozen_alert(epoch_of(clock.utc_now()));
  live::stamp_entries_blocked("2026-06-04");
  clock.advance(Seconds(30));
  options.frozen_poll_seconds = 120;
  // Polls run every 120 s from 21:00:30, so the reminder and the START are each noticed up to two
  // minutes late. That is why the checks below allow a window instead of an exact time.
  _run_frozen_monitor(options, status, clock, hooks_with_start_at(eastern_at(2026, 6, 5, 3, 0)));

  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GE(sent[0].at, eastern_at(2026, 6, 5, 1, 0));
  EXPECT_LE(sent[0].at, eastern_at(2026, 6, 5, 1, 2));
  EXPECT_THAT(sent[0].message, StartsWith("REMINDER"));
  EXPECT_GE(clock.utc_now(), eastern_at(2026, 6, 5, 3, 0));
  EXPECT_LE(clock.utc_now(), eastern_at(2026, 6, 5, 3, 2));
  EXPECT_FALSE(live::is_frozen());
  EXPECT_FALSE(live::entries_blocked_today("2026-06-04"));
  EXPECT_EQ(lines_with("Monitoring the inbox every 120s for a 'START DU111' command"), 1u);
  EXPECT_EQ(lines_with("V1.4 frozen alert (deactivated monitor): e-mailed"), 1u);
  EXPECT_EQ(lines.back(), "V1.4 RE-ACTIVATED by administrator START \u2014 resuming normal operation.");
  // At 03:00 on June 5 that day's close is still ahead, so the frozen stretch is marked as dealt
  // with only through June 4.
  EXPECT_EQ(mark(), "2026-06-04");
}

// A poll setting of 1 s is raised to 30 s. Ten minutes then hold 600 / 30 = 20 waits, and with the
// check made at the very start that gives 21. Reminders are off so that they cannot add mails.
TEST_F(FrozenMonitor, PollIsAtLeastThirtySeconds) {
  live::set_control(true, "DU111", "STOP e-mail from admin");
  options.frozen_poll_seconds = 1;
  options.frozen_reminder_hours = 0;
  const SysTime begin = clock.utc_now();
  _run_frozen_monitor(options, status, clock, hooks_with_start_at(begin + std::chrono::minutes(10)));

  EXPECT_EQ(checks, 21);  // at 0, 30, ..., 600 seconds
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(lines_with("Monitoring the inbox every 30s"), 1u);
}

TEST_F(FrozenMonitor, ThreeTradingDaysFrozenAreNotReportedAsMissed) {
  // Without the mark that the monitor leaves, this date would make June 2, 3 and 4 look missed.
  live::_write_runtime(json{{"last_decision_cycle_date", "2026-06-01"}});
  clock.set(eastern_at(2026, 6, 1, 21, 0));
  live::set_control(true, "DU111", "STOP e-mail from admin");
  _run_frozen_monitor(options, status, clock, hooks_with_start_at(eastern_at(2026, 6, 4, 21, 0)));

  // Reminders every 4 hours over the 72 hours, the first at once.
  EXPECT_GE(sent.size(), 17u);
  // 72 h / 4 h is 18 intervals, plus the one sent at once, so 19 is the ceiling. Polls that land
  // after the due moment push later reminders back, hence the lower bound of 17.
  EXPECT_LE(sent.size(), 19u);
  EXPECT_EQ(mark(), "2026-06-04");
  // Run straight after the START, the notice must find nothing to report: the mark already covers
  // the frozen days, though the last cycle date is still June 1.
  _notify_missed_decision_days(options, status, clock);
  EXPECT_TRUE(events_of("risk_alert").empty());
  EXPECT_EQ(lines_with("DECISION DAYS NOT COMPLETED"), 0u);
}

// ---- the missed-day notice

class MissedDays : public OperatorTest {
 protected:
  // At 09:00 on Monday its own decision is still to come, so the newest day that can be missed is
  // Friday, June 5.
  void SetUp() override {
    OperatorTest::SetUp();
    clock.set(eastern_at(2026, 6, 8, 9, 0));  // Monday
  }
  // The zone is passed in because the message quotes the decision time on the PC's own clock:
  // 15:55 ET is 12:55 in Los Angeles. The expected text then holds on a machine in any zone.
  void notify() { _notify_missed_decision_days(options, status, clock, date::locate_zone("America/Los_Angeles")); }
};

TEST_F(MissedDays, MondayAfterAFridayOffNamesFridayOnce) {
  // Both dates are Thursday's, which leaves Friday as the only trading day between the last cycle
  // and Monday morning; the weekend is not counted.
  live::_write_runtime(json{{"last_decision_cycle_date", "2026-06-04"}, {"last_decision_submit_date", "2026-06-04"}});
  notify();

  const auto alerts = events_of("risk_alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0].message, StartsWith("No decision cycle ran on 1 trading day(s): Fri 2026-06-05. Usually the "
                                            "bot or this PC was off at 15:55 ET"));
  EXPECT_THAT(alerts[0].message, HasSubstr("your stop orders at the broker stayed in place. The daily decision runs at "
                                           "15:55-15:59 ET, which is 12:55 on this PC's clock (America/Los_Angeles): "
                                           "keep this PC on"));
  EXPECT_EQ(alerts[0].payload.value("alert_level", ""), "important");
  EXPECT_EQ(alerts[0].payload.value("alert_subject", ""), "Decision cycle missed");
  EXPECT_EQ(alerts[0].payload["missed_days"], json::array({"2026-06-05"}));
  EXPECT_EQ(alerts[0].payload["interrupted_days"], json::array());
  EXPECT_EQ(lines_with("V1.4 DECISION DAYS NOT COMPLETED: missed Fri 2026-06-05."), 1u);
  EXPECT_EQ(mark(), "2026-06-05");

  clock.advance(Seconds(3600));
  // An hour later the same Friday is covered by the mark, so the operator does not hear of it
  // twice.
  notify();
  EXPECT_EQ(events_of("risk_alert").size(), 1u);
}

TEST_F(MissedDays, ADayWhoseCycleBeganSendingIsInterrupted) {
  // The submit date runs ahead of the cycle date: on June 5 orders began to go out but the cycle
  // did not complete. That day is interrupted, while June 4, with neither date, is missed.
  live::_write_runtime(json{{"last_decision_cycle_date", "2026-06-03"}, {"last_decision_submit_date", "2026-06-05"}});
  notify();

  const auto alerts = events_of("risk_alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].payload.value("alert_subject", ""), "Decision cycle interrupted");
  EXPECT_THAT(alerts[0].message, HasSubstr("No decision cycle ran on 1 trading day(s): Thu 2026-06-04."));
  EXPECT_THAT(alerts[0].message, HasSubstr("The decision cycle of Fri 2026-06-05 was INTERRUPTED after it had started "
                                           "sending orders"));
  EXPECT_EQ(alerts[0].payload["interrupted_days"], json::array({"2026-06-05"}));
  EXPECT_EQ(lines_with("V1.4 DECISION DAYS NOT COMPLETED: missed Thu 2026-06-04; interrupted Fri 2026-06-05."), 1u);
}

TEST_F(MissedDays, FourteenDaysNameTenAndCountTheRest) {
  // From Friday 15 May: 14 trading days to Friday 5 June, Memorial Day left out.
  live::_write_runtime(json{{"last_decision_cycle_date", "2026-05-15"}});
  notify();

  const auto alerts = events_of("risk_alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0].message,
              HasSubstr("No decision cycle ran on 14 trading day(s): Mon 2026-05-18, Tue 2026-05-19, Wed 2026-05-20, "
                        "Thu 2026-05-21, Fri 2026-05-22, Tue 2026-05-26, Wed 2026-05-27, Thu 2026-05-28, "
                        "Fri 2026-05-29, Mon 2026-06-01 and 4 more."));
  // Only the message is shortened, to ten names and a count. The payload carries all 14 days: 15
  // weekdays from May 18 to June 5, less May 25.
  EXPECT_EQ(alerts[0].payload["missed_days"].size(), 14u);
  EXPECT_EQ(mark(), "2026-06-05");
}

TEST_F(MissedDays, WhatIfRunnerOrFrozenAccountSendsNothing) {
  live::_write_runtime(json{{"last_decision_cycle_date", "2026-06-01"}});
  options.send = false;
  notify();
  options.send = true;
  live::set_control(true, "DU111", "STOP e-mail from admin");
  notify();
  EXPECT_TRUE(events_of("risk_alert").empty());
  // Neither silent call moves the mark, so these days are not written off as reported.
  EXPECT_EQ(mark(), "");
}

TEST_F(MissedDays, WithoutTheRuntimeDateTheNewestOrderLogDecides) {
  const live::V13Config config = make_config(options);
  // The log folder's path relative to its week lets the test build the same folder under another
  // week.
  const std::filesystem::path rel = config.paths.log_dir.lexically_relative(week);
  const std::filesystem::path other = week.parent_path() / "May 25, 2026 week V1.3";
  auto touch = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "[]";
  };
  // This log lies in a sibling week folder, so finding it proves that the search is not limited to
  // the current week.
  touch(other / rel / "sivra_v1_4_orders_2026-05-29_20260529_155501.json");
  touch(week / rel / "sivra_v1_4_orders_2026-06-03_20260603_155502.json");
  touch(week / rel / "sivra_v1_4_orders_2026-06-04.json");             // no stamp after the date
  touch(week / rel / "sivra_v1_4_orders_2026-06-4x_20260604_1.json");   // not a date
  touch(week / rel / "sivra_v1_4_decisions_2026-06-05_20260605_1.json");  // another log
  // Only the two names with a valid date followed by a stamp count, in ascending order. The newest
  // is June 3, so the notice below names June 4 and 5.
  EXPECT_EQ(_decision_log_dates(config),
            (std::vector<live::Date>{date::year{2026} / 5 / 29, date::year{2026} / 6 / 3}));

  notify();
  const auto alerts = events_of("risk_alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].payload["missed_days"], json::array({"2026-06-04", "2026-06-05"}));
}

struct DecidedCase {
  const char* name;
  int y;
  unsigned mo, d;
  int h, mi;
  const char* expected;
};

class LastDecidedDay : public ::testing::TestWithParam<DecidedCase> {};

// The input is converted to Eastern local time first, since the cut-off is that day's close on the
// exchange's clock.
TEST_P(LastDecidedDay, TodayOnlyOnceItsCloseHasPassed) {
  const DecidedCase c = GetParam();
  EXPECT_EQ(iso_date(_last_decided_trading_day(to_eastern(eastern_at(c.y, c.mo, c.d, c.h, c.mi)))), c.expected);
}

// The close itself counts as passed: 15:59 still gives June 3, 16:00 gives June 4. November 27
// follows Thanksgiving and closes at 13:00, so a fixed 16:00 would fail there. Weekends and
// Memorial Day fall back to the Friday before.
INSTANTIATE_TEST_SUITE_P(Days, LastDecidedDay,
                         ::testing::Values(DecidedCase{"monday_morning", 2026, 6, 8, 9, 0, "2026-06-05"},
                                           DecidedCase{"before_close", 2026, 6, 4, 15, 59, "2026-06-03"},
                                           DecidedCase{"at_close", 2026, 6, 4, 16, 0, "2026-06-04"},
                                           DecidedCase{"early_close", 2026, 11, 27, 13, 0, "2026-11-27"},
                                           DecidedCase{"saturday", 2026, 6, 6, 12, 0, "2026-06-05"},
                                           DecidedCase{"after_memorial_day", 2026, 5, 25, 18, 0, "2026-05-22"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the start announcement

TEST_F(OperatorTest, OneStartAnnouncementPerEasternDate) {
  _announce_bot_started(options, status, "If today is not a trading day I will sleep.", clock);
  // The date is already claimed, so this call adds no event even though its text differs.
  _announce_bot_started(options, status, "again", clock);
  auto starts = events_of("startup_step");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].message,
            "Bot started \u2014 mode IBKR / SEND orders on the paper account. If today is not a trading day I will "
            "sleep. Routine monitoring runs silently \u2014 you'll only be e-mailed when something needs your "
            "attention, plus the ~20:00 daily summary.");
  EXPECT_EQ(starts[0].payload.value("alert_level", ""), "detail");

  // The next Eastern date, frozen: the announcement says nobody manages the positions.
  clock.advance(Seconds(3 * 3600 + 60));
  // The clock now reads 00:01 on June 5 (21:00 plus 3 h 1 min), so the claim made for June 4 no
  // longer applies.
  live::set_control(true, "DU111", "STOP e-mail from admin");
  options.send = false;
  _announce_bot_started(options, status, "ctx", clock);
  starts = events_of("startup_step");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_THAT(starts[1].message, StartsWith("Bot started, but trading is DEACTIVATED \u2014 a super-user STOP is in "
                                            "force."));
  EXPECT_THAT(starts[1].message, HasSubstr("Mode would be IBKR / what-if once re-enabled \u2014 send 'START DU111' to "));
  EXPECT_EQ(starts[1].payload.value("alert_level", ""), "important");
}

// The first claim of a date returns true and takes it. The announcement then finds it taken and
// stays quiet, and a further claim returns false, so whichever path starts first is the only one
// heard.
TEST_F(OperatorTest, TheTradingDayAndTheLoopShareTheAnnouncementRecord) {
  EXPECT_TRUE(_claim_start_announcement("2026-06-04"));
  _announce_bot_started(options, status, "ctx", clock);
  EXPECT_TRUE(events_of("startup_step").empty());
  EXPECT_FALSE(_claim_start_announcement("2026-06-04"));
}

}  // namespace
}  // namespace orvik::app::runner
