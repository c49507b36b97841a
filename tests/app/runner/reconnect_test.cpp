/*
 * Drives _run_cycle_with_reconnect through failing wake cycles and checks how often, how long and
 * with which alerts it retries. A test sets a simulated clock to an Eastern time and supplies a
 * cycle that throws a chosen exception; the waits between attempts move that same clock, so hours
 * of retries pass in simulated time. The cycle notes when it was called, while an event dispatcher
 * and a status callback collect the alert and log texts. The retry code also keeps state outside
 * its arguments, so the fixture resets that state before and after a test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/process_clock.h"
#include "orvik_trader/app/runner/connection_alerts.h"
#include "orvik_trader/app/runner/reconnect.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4_v2/active_week.h"
#include "support/data_folder.h"

namespace orvik::app::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

SysTime eastern_at(int y, unsigned mo, unsigned d, int h, int mi) {
  return from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi));
}

// Seconds are cut off, not rounded: an attempt at 10:56:50 reads "10:56". Checks that need the
// exact spacing compare `times` instead.
std::string eastern_hhmm(SysTime t) {
  const auto local = to_eastern(t).get_local_time();
  const auto tod = std::chrono::duration_cast<std::chrono::minutes>(local - date::floor<date::days>(local));
  return fmt::format("{:02}:{:02}", tod.count() / 60, tod.count() % 60);
}

// GoogleTest builds a new fixture for each test, so the recording vectors start empty. Within one
// test they accumulate over several run_wake calls.
class ReconnectTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // No start-up grace: these tests are about the retry policy, not TWS still starting.
    env_set("TWS_STARTUP_GRACE_SECONDS", "0");
    // These three resets clear state that outlives the fixture object. Without them an alert
    // already raised in one test could suppress the same alert in the next.
    broker::reset_connect_stamps_for_tests();
    _conn_episode() = {};
    _reset_reconnect_memory();
    live::set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      if (t == "risk_alert") alerts.emplace_back(m);
      (void)p;
    });
    // June 1, 2026 is a Monday, so this week holds both days used below, Tuesday June 2 and
    // Saturday June 6.
    const fs::path week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::create_directories(week);
    options.week_dir = week;
    options.heartbeat_seconds = 60;
  }
  void TearDown() override {
    // The dispatcher set in SetUp captures this fixture and writes to its alerts vector, so it has
    // to be replaced before the fixture is destroyed.
    live::set_event_dispatcher({});
    _conn_episode() = {};
    _reset_reconnect_memory();
    broker::reset_connect_stamps_for_tests();
    DataFolderTest::TearDown();
  }

  // Runs one wrapped wake whose cycle fails with `fail` until `heals_at` (never when none).
  void run_wake(test::ProcessClock& clock, const std::function<void()>& fail,
                std::optional<SysTime> heals_at = std::nullopt) {
    const WakeCycle cycle = [&](RunnerOptions& o, const Status&) {
      // Recorded before the clock moves, so the times mark the start of an attempt, not its
      // failure.
      attempts.push_back(eastern_hhmm(clock.utc_now()));
      times.push_back(clock.utc_now());
      entries_seen.push_back(o.max_new_entries);
      // A refused connect takes a few seconds before it fails.
      clock.advance(10);
      // The clock is read after the ten seconds have passed, so an attempt begun at 09:19:55 with
      // a heal time of 09:20 would already succeed.
      if (!heals_at || clock.utc_now() < *heals_at) fail();
      return 0;
    };
    _run_cycle_with_reconnect(options, status, 1, cycle, clock);
  }

  static void connection_down() { throw broker::IBKRConnectionError("connect refused at 127.0.0.1:7497"); }

  RunnerOptions options;
  std::vector<std::string> lines, alerts, attempts;
  std::vector<SysTime> times;
  std::vector<std::int64_t> entries_seen;
  Status status = [this](std::string_view l) { lines.emplace_back(l); };
};

TEST_F(ReconnectTest, TradingDayOutageGoesFastForAnHourThenSlowUntilHalfPastThree) {
  const SysTime start = eastern_at(2026, 6, 2, 9, 0);  // a Tuesday
  test::ProcessClock clock(start);
  run_wake(clock, connection_down);
  // Fast: every 5 minutes within the first hour.
  std::size_t fast = 0;
  while (fast < times.size() && times[fast] < start + std::chrono::hours(1)) ++fast;
  // Attempts start 310 seconds apart, 300 of waiting plus the 10 spent failing. The twelfth starts
  // 11 * 310 = 3410 seconds in, at 09:56:50; a thirteenth would start at 10:02:00, past the hour.
  EXPECT_EQ(fast, 12u);
  for (std::size_t i = 1; i < fast; ++i) EXPECT_EQ(times[i] - times[i - 1], std::chrono::seconds(310));
  // Slow: every 30 minutes, each one starting by 15:30.
  ASSERT_GT(times.size(), fast + 5);
  // The loop begins at fast + 1 because the gap between the last fast attempt and the first slow
  // one is a transition with no check of its own here.
  for (std::size_t i = fast + 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], std::chrono::seconds(1810));
  EXPECT_LE(times.back(), eastern_at(2026, 6, 2, 15, 30));
  // One more step would land after 15:30, which shows that the loop used its last slot and did not
  // stop early.
  EXPECT_GT(times.back() + std::chrono::seconds(1810), eastern_at(2026, 6, 2, 15, 30));
  // A whole day of failures yields three alerts: at the first failure, at the switch to slow
  // retries and at the end. The attempts in between raise none.
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_THAT(alerts[0], StartsWith("TWS/IBKR NOT REACHABLE SINCE THE BOT STARTED (wake cycle #1): connect refused"));
  EXPECT_THAT(alerts[1], StartsWith("IBKR still unreachable after ~60 min of fast retries (cycle #1, 12 attempts;"));
  EXPECT_THAT(alerts[1], HasSubstr("until ~15:30 ET"));
  EXPECT_THAT(alerts[2], StartsWith("IBKR reconnect budget EXHAUSTED on wake cycle #1:"));
}

TEST_F(ReconnectTest, ClosedDayOutageGivesUpAfterTheFastHour) {
  test::ProcessClock clock(eastern_at(2026, 6, 6, 10, 0));  // a Saturday
  run_wake(clock, connection_down);
  // With no slow phase on a Saturday, the switch alert is absent and the second alert is already
  // the final one. The twelfth attempt starts at 10:56:50.
  EXPECT_EQ(attempts.size(), 12u);
  EXPECT_EQ(attempts.back(), "10:56");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_THAT(alerts[1], StartsWith("IBKR reconnect budget EXHAUSTED"));
  EXPECT_THAT(lines.back(), HasSubstr("IBKR reconnect budget exhausted (cycle #1, 12 failed attempts)"));
}

TEST_F(ReconnectTest, FirstFailureAfterTenPastThreeNeverTurnsSlow) {
  test::ProcessClock clock(eastern_at(2026, 6, 2, 15, 10));
  run_wake(clock, connection_down);
  EXPECT_EQ(attempts.front(), "15:10");
  // The 15:30 limit does not cut the fast hour short: attempts run on to 16:06:50. By then the
  // time for slow retries has passed, so the wake ends there.
  EXPECT_EQ(attempts.back(), "16:06");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_THAT(alerts[1], StartsWith("IBKR reconnect budget EXHAUSTED"));
}

TEST_F(ReconnectTest, OutageThatHealsEndsTheWakeNormallyWithOneHeadline) {
  test::ProcessClock clock(eastern_at(2026, 6, 2, 9, 0));
  run_wake(clock, connection_down, eastern_at(2026, 6, 2, 9, 20));
  // The fourth attempt starts at 09:15:30 and fails at 09:15:40, still before the heal time, so
  // the fifth is the first one that can return.
  EXPECT_EQ(attempts.back(), "09:20");  // the fifth attempt, 09:20:40
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(lines.back(), StartsWith("V1.4 loop: ----- cycle #1 done ("));
}

TEST_F(ReconnectTest, OtherFailuresRetryThreeTimesBeforeHalfPastThree) {
  test::ProcessClock clock(eastern_at(2026, 6, 2, 9, 0));
  run_wake(clock, [] { throw std::runtime_error("zone file unreadable"); });
  // These failures wait 600 seconds plus the 10 of the attempt, giving starts at 09:00:00,
  // 09:10:10, 09:20:20 and 09:30:30: one first try and three retries.
  EXPECT_EQ(attempts, (std::vector<std::string>{"09:00", "09:10", "09:20", "09:30"}));
  EXPECT_EQ(times.back() - times.front(), std::chrono::seconds(3 * 610));
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_THAT(alerts[0], StartsWith("The bot hit an unexpected problem this morning ("));
  EXPECT_THAT(alerts[1], StartsWith("The bot could not complete today's cycle ("));
  // The counter sits in the options, which outlive the wake, so a count left behind would carry
  // over to a later wake using the same options.
  EXPECT_EQ(options._other_crash_attempts, 0);
}

TEST_F(ReconnectTest, OtherFailureAfterTheRetryDayIsNotRetried) {
  test::ProcessClock clock(eastern_at(2026, 6, 2, 16, 0));
  run_wake(clock, [] { throw std::runtime_error("zone file unreadable"); });
  EXPECT_EQ(attempts.size(), 1u);
  // The first failure goes straight to the final alert; the "unexpected problem" alert appears
  // only in the case that retries.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], StartsWith("The bot could not complete today's cycle ("));
  EXPECT_EQ(options._other_crash_attempts, 0);
}

// Missing weekly materials are not a TWS fault: the advice is the failure's own.
TEST_F(ReconnectTest, MissingMaterialsAreAdvisedByTheirOwnCause) {
  test::ProcessClock clock(eastern_at(2026, 6, 6, 10, 0));  // a Saturday
  run_wake(clock, [] {
    throw live::WeeklyBuildUnavailable(
        "weekly materials cannot be fetched: no materials address is set -- set ORVIK_MATERIALS_URL in the settings "
        "file x.env");
  });
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], StartsWith("The bot could not complete today's cycle ("));
  EXPECT_THAT(alerts[0], HasSubstr("WHAT TO DO: weekly materials cannot be fetched: no materials address is set -- "
                                   "set ORVIK_MATERIALS_URL in the settings file x.env"));
  // Advice about TWS or the PC would send the reader after the wrong cause, so its absence is
  // checked as well as the presence of the right text.
  EXPECT_THAT(alerts[0], Not(HasSubstr("TWS")));
  EXPECT_THAT(alerts[0], Not(HasSubstr("restart the PC")));
}

TEST_F(ReconnectTest, ARefusedSessionIsAlertedOnceAndNotRetried) {
  test::ProcessClock clock(eastern_at(2026, 6, 2, 9, 0));
  const auto refused = [] {
    throw broker::IBKRSessionRefused(broker::SessionRefusal::AccountPinMismatch,
                                     "ACCOUNT PIN MISMATCH: .env IBKR_ACCOUNT=DU111 is not among DU222.");
  };
  run_wake(clock, refused);
  EXPECT_EQ(attempts.size(), 1u);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], HasSubstr("ACCOUNT PIN MISMATCH"));
  // The next wake meets the same refusal: a status line, no second e-mail.
  run_wake(clock, refused);
  // Nothing was reset between the two wakes, so the refusal is still remembered. The two attempts
  // are one per wake, not a retry.
  EXPECT_EQ(attempts.size(), 2u);
  EXPECT_EQ(alerts.size(), 1u);
  EXPECT_THAT(lines.back(), HasSubstr("retrying cannot fix this"));
}

TEST_F(ReconnectTest, AMaterialsClampOfAFailedAttemptDoesNotCarryIntoTheRetry) {
  test::ProcessClock clock(eastern_at(2026, 6, 2, 9, 0));
  options.max_new_entries = 4;
  options._orig_max_new_entries = 4;
  // A separate cycle is needed because run_wake cannot change the options before it fails. The
  // first attempt sets the limit to 0, so the retry sees 4 only if the limit is restored in
  // between.
  const WakeCycle cycle = [&](RunnerOptions& o, const Status&) {
    entries_seen.push_back(o.max_new_entries);
    if (entries_seen.size() == 1) {
      o.max_new_entries = 0;  // the stale-materials clamp
      connection_down();
    }
    return 0;
  };
  _run_cycle_with_reconnect(options, status, 1, cycle, clock);
  EXPECT_EQ(entries_seen, (std::vector<std::int64_t>{4, 4}));
}

TEST_F(ReconnectTest, AnInterruptPassesThrough) {
  test::ProcessClock clock(eastern_at(2026, 6, 2, 9, 0));
  // An interrupt must leave the retry loop at once; treated as an ordinary failure, it would be
  // answered with waits and alerts.
  EXPECT_THROW(run_wake(clock, [] { throw Interrupted(); }), Interrupted);
  EXPECT_TRUE(alerts.empty());
}

}  // namespace
}  // namespace orvik::app::runner
