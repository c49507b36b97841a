/*
 * Checks the conversions between UTC instants and Eastern wall time, the ISO date text, and the
 * simulated and real clocks. The Eastern cases centre on the two offset changes of 2026, where a
 * wall time is skipped or repeated. Expected instants and expected wall times are built by
 * separate helpers with different types, so one cannot be passed for the other. The simulated
 * clock moves by its own sleep and set calls, and its wall and monotonic readings are checked
 * separately after them.
 */
#include "orvik_trader/clock.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvik {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

SysTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  return date::sys_days{date::year{y} / m / d} + hours(hh) + minutes(mm) + seconds(ss);
}

// A wall reading carries no zone and names an instant only once from_eastern has chosen an offset.
date::local_seconds wall(int y, unsigned m, unsigned d, int hh, int mm) {
  return date::local_days{date::year{y} / m / d} + hours(hh) + minutes(mm);
}

// The offset belongs in the expected text because it alone separates the two November rows that
// read 01:30. The last row crosses a year: 04:59 UTC on 1 January is still 31 December in New
// York.
TEST(Eastern, IsoTextAcrossDaylightSavingChanges) {
  struct Case {
    SysTime t;
    const char* text;
  };
  const Case cases[] = {
      {utc(2026, 3, 2, 14, 30), "2026-03-02T09:30:00-05:00"},
      {utc(2026, 3, 8, 6, 59, 59), "2026-03-08T01:59:59-05:00"},  // last second of standard time
      {utc(2026, 3, 8, 7, 0), "2026-03-08T03:00:00-04:00"},       // first of daylight time
      {utc(2026, 7, 1, 19, 55), "2026-07-01T15:55:00-04:00"},
      {utc(2026, 11, 1, 5, 30), "2026-11-01T01:30:00-04:00"},  // first 01:30
      {utc(2026, 11, 1, 6, 30), "2026-11-01T01:30:00-05:00"},  // second 01:30
      {utc(2027, 1, 1, 4, 59), "2026-12-31T23:59:00-05:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_eastern(c.t), c.text);
}

TEST(Eastern, MicrosecondsOnlyWhenAskedAndPresent) {
  // 1500us is 0.0015 s, padded to six digits as .001500. A zero fraction is left out even when it
  // is asked for.
  SysTime t = utc(2026, 3, 2, 14, 30) + 1500us;
  EXPECT_EQ(iso_eastern(t), "2026-03-02T09:30:00-05:00");
  EXPECT_EQ(iso_eastern(t, true), "2026-03-02T09:30:00.001500-05:00");
  EXPECT_EQ(iso_eastern(utc(2026, 3, 2, 14, 30), true), "2026-03-02T09:30:00-05:00");
}

TEST(Eastern, FromEasternHandlesGapAndOverlap) {
  EXPECT_EQ(from_eastern(wall(2026, 3, 2, 9, 30)), utc(2026, 3, 2, 14, 30));
  EXPECT_EQ(from_eastern(wall(2026, 7, 1, 15, 55)), utc(2026, 7, 1, 19, 55));
  // 02:30 does not exist on the spring-forward day: it becomes 03:30 daylight time.
  EXPECT_EQ(from_eastern(wall(2026, 3, 8, 2, 30)), utc(2026, 3, 8, 7, 30));
  // 07:30 UTC is 02:30 read with the winter offset of five hours; shown with the summer offset of
  // four it comes out as 03:30.
  EXPECT_EQ(iso_eastern(from_eastern(wall(2026, 3, 8, 2, 30))), "2026-03-08T03:30:00-04:00");
  // 01:30 happens twice on the fall-back day: the earlier one.
  EXPECT_EQ(from_eastern(wall(2026, 11, 1, 1, 30)), utc(2026, 11, 1, 5, 30));
}

TEST(Eastern, DateIsTheEasternCalendarDay) {
  EXPECT_EQ(eastern_date(utc(2026, 3, 3, 3, 0)), date::year{2026} / 3 / 2);  // 22:00 the day before
  // 05:00 UTC less five hours is exactly midnight, the first instant of 3 March.
  EXPECT_EQ(eastern_date(utc(2026, 3, 3, 5, 0)), date::year{2026} / 3 / 3);
  EXPECT_EQ(to_eastern(utc(2026, 3, 3, 5, 0)).get_time_zone()->name(), "America/New_York");
}

TEST(IsoDate, FormatAndStrictParse) {
  EXPECT_EQ(iso_date(date::year{2026} / 3 / 2), "2026-03-02");
  EXPECT_EQ(parse_iso_date("2028-02-29"), date::year{2028} / 2 / 29);
  // Strict covers both the shape and the date: a one-digit month, a trailing space or missing
  // dashes are refused, and so are month 13 and 29 February in a common year.
  for (const char* bad : {"2026-02-29", "2026-3-02", "2026-03-02 ", "20260302", "2026-13-01", "abcd-ef-gh", ""}) {
    EXPECT_EQ(parse_iso_date(bad), std::nullopt) << bad;
  }
}

TEST(SimulatedClock, SleepAdvancesWallAndMonotonicAtOnce) {
  SimulatedClock clock(utc(2026, 3, 2, 14, 0));
  double m0 = clock.monotonic();
  clock.sleep(Seconds(90.5));
  EXPECT_EQ(clock.utc_now(), utc(2026, 3, 2, 14, 1, 30) + 500ms);
  EXPECT_DOUBLE_EQ(clock.monotonic() - m0, 90.5);
  clock.sleep(Seconds(-5));  // no time runs backward
  EXPECT_DOUBLE_EQ(clock.monotonic() - m0, 90.5);
  // set moves the wall time, here backward, but must leave the monotonic reading alone, or
  // intervals measured across the call would be wrong.
  clock.set(utc(2026, 3, 2, 13, 0));
  EXPECT_EQ(clock.utc_now(), utc(2026, 3, 2, 13, 0));
  EXPECT_DOUBLE_EQ(clock.monotonic() - m0, 90.5);
  EXPECT_EQ(iso_eastern(clock.eastern_now().get_sys_time()), "2026-03-02T08:00:00-05:00");
}

TEST(SimulatedClock, WholeDayOfSleepsFromManyThreads) {
  SimulatedClock clock(utc(2026, 3, 2, 14, 0));
  std::vector<std::thread> threads;
  // 4 threads of 3600 sleeps of 6 s make 86400 s, exactly one day. An update lost between threads
  // would leave the total short.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 3600; ++k) clock.sleep(Seconds(6));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.utc_now(), utc(2026, 3, 3, 14, 0));
  // Compares the reading itself, not a difference, so the simulated monotonic clock must also
  // start at zero.
  EXPECT_DOUBLE_EQ(clock.monotonic(), 86400.0);
}

TEST(RealClock, MonotonicDoesNotGoBack) {
  Clock& c = real_clock();
  double a = c.monotonic();
  c.sleep(Seconds(0.001));
  EXPECT_GE(c.monotonic(), a);
  // Real time has no exact expected value, so only a lower bound is checked.
  EXPECT_GT(c.utc_now(), utc(2020, 1, 1, 0, 0));
}

}  // namespace
}  // namespace orvik
