/*
 * Pins the session calendar with fixed Eastern times: the table checks which phase, wait time and
 * flags the wake-up planner returns, and the later tests check the watchlist Friday, regular hours
 * and the last completed session. The functions get the time as an argument, so no clock or broker
 * is needed. Many cases sit on a boundary or one minute before it, because a phase begins at its
 * start time and ends just before the next one.
 */
#include <gtest/gtest.h>

#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"

namespace orvik::live {
namespace {

// Goes from wall time to system time and back, so the value carries the Eastern offset valid on
// that date, in summer as in winter.
EasternTime et(int y, unsigned mo, unsigned d, int h, int mi) {
  return to_eastern(from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) +
                                 std::chrono::minutes(mi)));
}

struct PlanCase {
  const char* name;
  EasternTime at;
  // Handed to the planner as given, not worked out from the date, so a row must state it
  // correctly: Good Friday is a weekday with trading false and comes out as "holiday".
  bool trading;
  bool ready;
  bool maintenance_done;
  const char* phase;
  const char* wait;
  bool trade, maint, build, monitor;
};

class WakeupPlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(WakeupPlanTable, PhaseWaitAndFlags) {
  const PlanCase& c = GetParam();
  // The planner takes maintenance_done before ready, the reverse of the struct's order. Both are
  // bool, so swapped arguments would still compile.
  const WakeupPlan p = plan_v1_4_wakeup(c.at, c.trading, c.maintenance_done, c.ready);
  EXPECT_EQ(p.phase, c.phase);
  EXPECT_EQ(p.wait_until, c.wait);
  EXPECT_EQ(p.should_trade_today, c.trade);
  EXPECT_EQ(p.should_run_maintenance, c.maint);
  EXPECT_EQ(p.should_build_weekly, c.build);
  EXPECT_EQ(p.should_run_stop_monitor, c.monitor);
  EXPECT_EQ(p.trading_day_status, c.trading ? "open_today" : "closed");
  // Notes are expected exactly when the ready flag is false.
  EXPECT_EQ(p.notes.empty(), c.ready);
}

// Thursday 2026-06-04 and Friday 2026-06-05 are trading days; Saturday 06-06, Sunday 06-07.
INSTANTIATE_TEST_SUITE_P(
    Week, WakeupPlanTable,
    ::testing::Values(
        PlanCase{"Sat0929Missing", et(2026, 6, 6, 9, 29), false, false, false, "weekend", "09:30", false, false, true, false},
        PlanCase{"Sat0930Missing", et(2026, 6, 6, 9, 30), false, false, false, "weekly_build_window", "09:30", false, false, true, false},
        PlanCase{"Sat0930Ready", et(2026, 6, 6, 9, 30), false, true, false, "weekend", "09:30", false, false, false, false},
        PlanCase{"Sun2000Ready", et(2026, 6, 7, 20, 0), false, true, false, "weekend", "09:30", false, false, false, false},
        PlanCase{"GoodFriday", et(2026, 4, 3, 10, 0), false, true, false, "holiday", "09:00", false, false, false, false},
        PlanCase{"Thu0859", et(2026, 6, 4, 8, 59), true, true, false, "pre_wake", "09:00", true, false, false, false},
        PlanCase{"Thu0900", et(2026, 6, 4, 9, 0), true, true, false, "pre_rth", "09:30", true, false, false, false},
        PlanCase{"Thu0930", et(2026, 6, 4, 9, 30), true, true, false, "rth_monitoring", "15:55", true, false, false, true},
        PlanCase{"Thu1555", et(2026, 6, 4, 15, 55), true, true, false, "decision_window", "16:00", true, false, false, true},
        PlanCase{"Thu1600", et(2026, 6, 4, 16, 0), true, true, false, "post_close_pre_maintenance", "16:30", false, true, false, false},
        PlanCase{"Thu1600Done", et(2026, 6, 4, 16, 0), true, true, true, "post_close_pre_maintenance", "16:30", false, false, false, false},
        PlanCase{"Thu1630", et(2026, 6, 4, 16, 30), true, true, false, "maintenance_window", "16:35", false, true, false, false},
        PlanCase{"Thu1635", et(2026, 6, 4, 16, 35), true, true, false, "after_day_done", "09:00", false, false, false, false},
        PlanCase{"Fri1635", et(2026, 6, 5, 16, 35), true, true, false, "friday_after_close_before_build", "09:30", false, false, false, false},
        // Early close (Friday after Thanksgiving 2026-11-27, 13:00) with unshifted times.
        PlanCase{"EarlyClose1300", et(2026, 11, 27, 13, 0), true, true, false, "rth_monitoring", "15:55", true, false, false, true},
        PlanCase{"EarlyClose1555", et(2026, 11, 27, 15, 55), true, true, false, "post_close_pre_maintenance", "16:30", false, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The planner does not shift its times on an early close; the caller passes them. With 12:55 as
// decision time the wait ends at 13:00 instead of 16:00, and 13:10 falls between the close and the
// 13:30 maintenance. The table's EarlyClose1300 row shows the default times still monitoring at
// 13:00.
TEST(WakeupPlan, EarlyCloseWithShiftedTimesEndsTheDecisionWindowAtTheRealClose) {
  WakeupTimes t;
  t.decision_time = "12:55";
  t.maintenance_time = "13:30";
  t.sleep_time = "13:35";
  EXPECT_EQ(plan_v1_4_wakeup(et(2026, 11, 27, 12, 55), true, false, true, t).wait_until, "13:00");
  EXPECT_EQ(plan_v1_4_wakeup(et(2026, 11, 27, 13, 10), true, false, true, t).phase, "post_close_pre_maintenance");
}

// The source moves to the new Friday during Saturday morning: on 13 June, 09:00 still gives 5 June
// and 10:00 gives 12 June. Sunday at 09:00 stays on the new Friday, so the hour matters on
// Saturday but not the day after. A Friday morning does not yet count as its own source.
TEST(SessionClock, SourceFridayAndTargetWeek) {
  EXPECT_EQ(watchlist_source_friday(et(2026, 6, 10, 12, 0)), Date(date::year{2026} / 6 / 5));
  EXPECT_EQ(watchlist_target_week_label(et(2026, 6, 10, 12, 0)), "this week");
  EXPECT_EQ(watchlist_source_friday(et(2026, 6, 13, 10, 0)), Date(date::year{2026} / 6 / 12));
  EXPECT_EQ(watchlist_target_week_label(et(2026, 6, 13, 10, 0)), "next week");
  EXPECT_EQ(watchlist_source_friday(et(2026, 6, 13, 9, 0)), Date(date::year{2026} / 6 / 5));
  EXPECT_EQ(watchlist_target_week_label(et(2026, 6, 13, 9, 0)), "this week");
  EXPECT_EQ(watchlist_source_friday(et(2026, 6, 14, 9, 0)), Date(date::year{2026} / 6 / 12));
  EXPECT_EQ(watchlist_source_friday(et(2026, 6, 12, 9, 0)), Date(date::year{2026} / 6 / 5));
}

// The open is inclusive and the close exclusive: 09:30 and 15:59 are open, 16:00 is not, and on
// the early-close day 13:00 is already shut. A session counts as completed from 16:30 on, so
// Monday 8 June gives Friday the 5th at 10:00 and itself at 16:30.
TEST(SessionClock, RegularHoursAndLastSession) {
  EXPECT_FALSE(is_rth_open(et(2026, 6, 4, 16, 0)));
  EXPECT_TRUE(is_rth_open(et(2026, 6, 4, 15, 59)));
  EXPECT_TRUE(is_rth_open(et(2026, 6, 4, 9, 30)));
  EXPECT_FALSE(is_rth_open(et(2026, 6, 6, 10, 0)));
  EXPECT_FALSE(is_rth_open(et(2026, 11, 27, 13, 0)));
  EXPECT_EQ(last_completed_trading_session(et(2026, 6, 8, 10, 0)), Date(date::year{2026} / 6 / 5));
  EXPECT_EQ(last_completed_trading_session(et(2026, 6, 8, 16, 30)), Date(date::year{2026} / 6 / 8));
}

// A holiday had no session: it is never the last completed one, neither on the holiday
// after the maintenance time nor on the next weekday before it.
TEST(SessionClock, LastCompletedSessionSkipsMarketHolidays) {
  struct Case {
    const char* name;
    EasternTime now;
    Date expected;
    // Rows that leave this out use 16:30. The early-close row passes 13:30, equal to its time of
    // day, so that day already counts as completed.
    const char* maintenance_time = "16:30";
  };
  const Date thu_jul_2 = date::year{2026} / 7 / 2, wed_nov_25 = date::year{2026} / 11 / 25;
  const std::vector<Case> cases = {
      {"Friday holiday after the maintenance time", et(2026, 7, 3, 17, 0), thu_jul_2},
      {"Monday after the Friday holiday, before the maintenance time", et(2026, 7, 6, 9, 0), thu_jul_2},
      {"Saturday after the Friday holiday", et(2026, 7, 4, 12, 0), thu_jul_2},
      {"Thursday holiday in the morning", et(2026, 11, 26, 9, 0), wed_nov_25},
      {"Friday after the Thursday holiday, before the maintenance time", et(2026, 11, 27, 10, 0), wed_nov_25},
      {"early close after its shifted maintenance time", et(2026, 11, 27, 13, 30), date::year{2026} / 11 / 27,
       "13:30"},
  };
  for (const Case& c : cases) {
    // The case name is streamed into the failure text, since the loop would otherwise not show
    // which row failed.
    EXPECT_EQ(last_completed_trading_session(c.now, c.maintenance_time), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orvik::live
