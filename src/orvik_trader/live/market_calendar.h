#pragma once
// The NYSE trading calendar from rules alone: weekends, the ten full holidays (observed)
// and the three early closes of every year. No table of dates, no file, no network.
// Dates are calendar dates; times of day are US Eastern wall-clock times since midnight.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <date/date.h>

#include "orvik_trader/error.h"

namespace orvik::live {

// Keep the error chain's describe() visible beside the calendar's.
using orvik::describe;

using Date = date::year_month_day;
// A wall-clock time of day as the time since midnight.
using TimeOfDay = std::chrono::minutes;

inline constexpr TimeOfDay REGULAR_CLOSE = std::chrono::hours(16);
inline constexpr TimeOfDay EARLY_CLOSE = std::chrono::hours(13);
// How far callers move their afternoon schedule earlier on an early-close day.
inline constexpr std::chrono::hours EARLY_CLOSE_SHIFT{3};

// Gregorian Easter Sunday (the anonymous computus of Meeus, Jones and Butcher).
Date easter_sunday(int year);

// Weekdays on which the market is closed. Computed once per year and kept.
std::set<Date> full_holidays(int year);
// Weekdays on which the market closes at 13:00 (never a full holiday).
std::set<Date> early_closes(int year);

bool is_weekend(const Date& d);
bool is_market_holiday(const Date& d);
bool is_early_close(const Date& d);
// None on a weekend day or a full holiday; 13:00 on an early close; 16:00 otherwise.
std::optional<TimeOfDay> market_close_time(const Date& d);
bool is_trading_day(const Date& d);
// The first trading day after (the last before) the date, never the date itself.
Date next_trading_day(const Date& d);
Date previous_trading_day(const Date& d);

// "weekend (market closed)", "full holiday (market closed)",
// "early close — market closes 1:00 PM ET" or "regular session — market closes 4:00 PM ET".
std::string describe(const Date& d);

struct CalendarRow {
  std::string date;     // "YYYY-MM-DD"
  std::string label;    // "holiday (closed)" or "early close 1:00pm"
  std::string weekday;  // "Mon" ... "Sun"
  bool operator==(const CalendarRow&) const = default;
};
// Every full holiday and early close of the years first..last inclusive, by date.
std::vector<CalendarRow> calendar_rows(int first_year, int last_year);

// "Mon" ... "Sun".
std::string weekday_abbrev(const Date& d);

}  // namespace orvik::live
