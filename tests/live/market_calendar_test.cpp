/*
 * Pins the exchange calendar to known dates: which days are closed, when the others close, and how
 * the code steps from one trading day to the next. Most dates are chosen where rules meet, such as
 * a holiday on a weekend, a year before a holiday was kept, or an early close that falls on an
 * observed holiday. Easter has its own test because Good Friday is derived from it. The last tests
 * check the texts and the rows made from the same rules. The tests share no state and can run in
 * any order.
 */
#include "orvik_trader/live/market_calendar.h"

#include <gtest/gtest.h>

namespace orvik::live {
namespace {

using namespace date;
using std::chrono::hours;

// One date with its expected close, counted from midnight, so hours(13) is 1:00 PM. The reason is
// printed when the row fails.
struct DayCase {
  Date day;
  std::optional<TimeOfDay> close;  // none = closed
  const char* why;
};

TEST(MarketCalendar, CloseTimeOfListedDates) {
  const DayCase cases[] = {
      {2026_y / July / 3, std::nullopt, "4 July 2026 is a Saturday: Friday observed"},
      {2028_y / July / 3, hours(13), "3 July 2028 is a Monday: early close"},
      {2028_y / July / 4, std::nullopt, "Independence Day 2028"},
      {2022_y / January / 1, std::nullopt, "Saturday"},
      {2021_y / December / 31, hours(16), "no observed New Year for 2022"},
      {2023_y / January / 2, std::nullopt, "1 January 2023 is a Sunday"},
      {2021_y / June / 18, hours(16), "Juneteenth not observed before 2022"},
      {2022_y / June / 20, std::nullopt, "Juneteenth 2022 observed Monday"},
      {2026_y / December / 24, hours(13), "Christmas Eve on a Thursday"},
      {2026_y / November / 27, hours(13), "day after Thanksgiving"},
      {2026_y / November / 26, std::nullopt, "Thanksgiving"},
      {2027_y / December / 24, std::nullopt, "Christmas 2027 observed Friday"},
      {2026_y / April / 3, std::nullopt, "Good Friday 2026"},
      {2026_y / January / 19, std::nullopt, "third Monday of January"},
      {2026_y / February / 16, std::nullopt, "third Monday of February"},
      {2026_y / May / 25, std::nullopt, "last Monday of May"},
      {2026_y / September / 7, std::nullopt, "first Monday of September"},
      {2026_y / March / 2, hours(16), "ordinary Monday"},
      {2026_y / March / 7, std::nullopt, "ordinary Saturday"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(market_close_time(c.day), c.close) << c.why;
    // Both functions must agree: a day trades exactly when it has a closing time.
    EXPECT_EQ(is_trading_day(c.day), c.close.has_value()) << c.why;
  }
  // In these years both days are the observed holiday itself, so they must not be listed as early
  // closes too.
  EXPECT_FALSE(is_early_close(2026_y / July / 3));
  EXPECT_FALSE(is_early_close(2027_y / December / 24));
  // 1 January 2022 is a Saturday. It gives no holiday on its own date, and none moved back to
  // Friday, 31 December 2021.
  EXPECT_FALSE(full_holidays(2022).count(2022_y / January / 1));
  EXPECT_FALSE(full_holidays(2022).count(2021_y / December / 31));
}

TEST(MarketCalendar, EasterAcrossYears) {
  // 22 March, in 1818 and 2285, and 25 April, in 2038, are the earliest and latest dates Easter
  // can have.
  const std::pair<int, Date> cases[] = {
      {2019, 2019_y / April / 21}, {2024, 2024_y / March / 31}, {2025, 2025_y / April / 20},
      {2026, 2026_y / April / 5},  {2027, 2027_y / March / 28}, {2038, 2038_y / April / 25},
      {2000, 2000_y / April / 23}, {1818, 1818_y / March / 22}, {2285, 2285_y / March / 22},
  };
  for (const auto& [y, expected] : cases) EXPECT_EQ(easter_sunday(y), expected) << y;
  // Two days before Easter on 31 March, hence Good Friday.
  EXPECT_TRUE(is_market_holiday(2024_y / March / 29));
}

TEST(MarketCalendar, StepsAcrossGoodFridayAndNewYear) {
  // Thursday to Monday: Good Friday on 3 April and the weekend are stepped over together.
  EXPECT_EQ(next_trading_day(2026_y / April / 2), 2026_y / April / 6);
  EXPECT_EQ(previous_trading_day(2026_y / April / 6), 2026_y / April / 2);
  EXPECT_EQ(previous_trading_day(2026_y / January / 2), 2025_y / December / 31);
  EXPECT_EQ(next_trading_day(2025_y / December / 31), 2026_y / January / 2);
  // Never the date itself, even when it trades.
  EXPECT_EQ(next_trading_day(2026_y / March / 2), 2026_y / March / 3);
  EXPECT_EQ(previous_trading_day(2026_y / March / 3), 2026_y / March / 2);
}

TEST(MarketCalendar, SaturdayIsClosedEvenWhenAHolidayRuleNamesIt) {
  // 4 July 2026 and 25 December 2027 are Saturdays.
  EXPECT_EQ(market_close_time(2026_y / July / 4), std::nullopt);
  // The holiday belongs to the Friday before, and the Saturday itself counts only as a weekend
  // day. describe() likewise names the weekend before any holiday.
  EXPECT_FALSE(is_market_holiday(2026_y / July / 4));
  EXPECT_EQ(describe(2027_y / December / 25), "weekend (market closed)");
}

TEST(MarketCalendar, DescribeTexts) {
  EXPECT_EQ(describe(2026_y / April / 3), "full holiday (market closed)");
  EXPECT_EQ(describe(2026_y / November / 27), "early close \u2014 market closes 1:00 PM ET");
  EXPECT_EQ(describe(2026_y / March / 2), "regular session \u2014 market closes 4:00 PM ET");
}

TEST(MarketCalendar, CalendarRowsAreSortedAndLabelled) {
  auto rows = calendar_rows(2026, 2027);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), (CalendarRow{"2026-01-01", "holiday (closed)", "Thu"}));
  // The dates are text in year-month-day form, so comparing them as strings orders them by time.
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                             [](const auto& a, const auto& b) { return a.date < b.date; }));
  // 2026: 10 holidays, 2 early closes (3 July is the observed holiday); 2027: Juneteenth
  // and Christmas fall on weekends but are observed, New Year on a Friday.
  EXPECT_EQ(rows.size(), full_holidays(2026).size() + early_closes(2026).size() +
                             full_holidays(2027).size() + early_closes(2027).size());
  // They are 27 November and 24 December.
  EXPECT_EQ(early_closes(2026).size(), 2u);
  auto nov27 = std::find_if(rows.begin(), rows.end(),
                            [](const auto& r) { return r.date == "2026-11-27"; });
  // Stops the test here if the row is missing, since the lines below dereference the iterator.
  ASSERT_NE(nov27, rows.end());
  EXPECT_EQ(nov27->label, "early close 1:00pm");
  EXPECT_EQ(nov27->weekday, "Fri");
}

}  // namespace
}  // namespace orvik::live
