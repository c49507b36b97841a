/*
 * Derives trading days and closing times from weekday and date rules, one year at a time. The
 * holidays of a year are computed first, because its early closes are checked against them, and
 * both are cached under a mutex. Queries for a date test weekend, then holiday, then early close,
 * and the searches for a neighbouring trading day repeat that query day by day.
 */
#include "orvik_trader/live/market_calendar.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace orvik::live {
namespace {

using namespace date;

// n counts from 1: the third Monday of January 2024 is the 15th.
Date nth_weekday(int y, unsigned m, weekday wd, unsigned n) {
  return Date{sys_days{year{y} / month{m} / wd[n]}};
}

Date last_weekday(int y, unsigned m, weekday wd) {
  return Date{sys_days{year{y} / month{m} / wd[last]}};
}

// Saturday moves to the Friday before, Sunday to the Monday after.
Date observed(const Date& d) {
  weekday wd{sys_days{d}};
  if (wd == Saturday) return Date{sys_days{d} - days{1}};
  if (wd == Sunday) return Date{sys_days{d} + days{1}};
  return d;
}

struct YearSets {
  std::set<Date> holidays;
  std::set<Date> early;
};

std::set<Date> compute_holidays(int y) {
  std::set<Date> out;
  // New Year: a Saturday 1 January gives no holiday that year (31 December stays open).
  Date ny = year{y} / January / 1;
  // observed() is not used here because it would move a Saturday to 31 December, a date of the
  // year before. In 2023 the 1st was a Sunday, so the 2nd is the holiday.
  weekday ny_wd{sys_days{ny}};
  if (ny_wd == Sunday) {
    out.insert(year{y} / January / 2);
  } else if (ny_wd != Saturday) {
    out.insert(ny);
  }
  out.insert(nth_weekday(y, 1, Monday, 3));
  out.insert(nth_weekday(y, 2, Monday, 3));
  // Good Friday: Easter on 31 March 2024 gives 29 March.
  out.insert(Date{sys_days{easter_sunday(y)} - days{2}});
  out.insert(last_weekday(y, 5, Monday));
  // The year test keeps this holiday out of earlier calendars. In 2022 the 19th was a Sunday, so
  // the 20th is the closed day.
  if (y >= 2022) out.insert(observed(year{y} / June / 19));
  out.insert(observed(year{y} / July / 4));
  out.insert(nth_weekday(y, 9, Monday, 1));
  out.insert(nth_weekday(y, 11, Thursday, 4));
  out.insert(observed(year{y} / December / 25));
  return out;
}

std::set<Date> compute_early(int y, const std::set<Date>& holidays) {
  std::set<Date> out;
  out.insert(Date{sys_days{nth_weekday(y, 11, Thursday, 4)} + days{1}});
  // A Friday is left out because the holiday then falls on Saturday and is observed on that very
  // Friday, a full closure.
  auto mon_to_thu = [](const Date& d) {
    weekday wd{sys_days{d}};
    return wd == Monday || wd == Tuesday || wd == Wednesday || wd == Thursday;
  };
  Date jul3 = year{y} / July / 3;
  if (mon_to_thu(jul3)) out.insert(jul3);
  Date dec24 = year{y} / December / 24;
  if (mon_to_thu(dec24)) out.insert(dec24);
  // With the present rules nothing overlaps; this keeps the two sets apart if a rule changes, so
  // that no date gets two rows in calendar_rows.
  for (const auto& h : holidays) out.erase(h);
  return out;
}

// The sets of each year, made on first use and kept; map nodes never move, so the
// references handed out stay valid.
const YearSets& year_sets(int y) {
  static std::mutex mutex;
  static std::map<int, YearSets> cache;
  // Held while computing, so a year is built once. An entry is not changed after insertion, so
  // callers can read the returned reference without the lock.
  std::lock_guard lock(mutex);
  auto it = cache.find(y);
  if (it == cache.end()) {
    YearSets sets;
    sets.holidays = compute_holidays(y);
    sets.early = compute_early(y, sets.holidays);
    it = cache.emplace(y, std::move(sets)).first;
  }
  return it->second;
}

}  // namespace

Date easter_sunday(int y) {
  // Floor division and non-negative remainders for every year.
  auto fdiv = [](int n, int d) { return n / d - ((n % d != 0) && ((n < 0) != (d < 0))); };
  // C++ division truncates toward zero: -1 / 4 is 0, which fdiv lowers to -1, so the remainder
  // here is 3 and not -1.
  auto fmod = [&](int n, int d) { return n - d * fdiv(n, d); };
  // For 2024: a=10, b=20, c=24, d=5, e=0, f=1, g=6, h=4, i=6, k=0, l=5 and m=0. The last sum is
  // 123, and 123 / 31 gives month 3 with remainder 30, so day 31: 31 March.
  int a = fmod(y, 19);
  int b = fdiv(y, 100), c = fmod(y, 100);
  int d = fdiv(b, 4), e = fmod(b, 4);
  int f = fdiv(b + 8, 25);
  int g = fdiv(b - f + 1, 3);
  int h = fmod(19 * a + b - d - g + 15, 30);
  int i = fdiv(c, 4), k = fmod(c, 4);
  int l = fmod(32 + 2 * e + 2 * i - h - k, 7);
  int m = fdiv(a + 11 * h + 22 * l, 451);
  int month_n = fdiv(h + l - 7 * m + 114, 31);
  int day_n = fmod(h + l - 7 * m + 114, 31) + 1;
  return date::year{y} / date::month{static_cast<unsigned>(month_n)} /
         date::day{static_cast<unsigned>(day_n)};
}

std::set<Date> full_holidays(int year) { return year_sets(year).holidays; }
std::set<Date> early_closes(int year) { return year_sets(year).early; }

bool is_weekend(const Date& d) {
  date::weekday wd{date::sys_days{d}};
  return wd == date::Saturday || wd == date::Sunday;
}

bool is_market_holiday(const Date& d) {
  // The sets hold weekdays only, so this spares the lock and lookup without changing the answer.
  if (is_weekend(d)) return false;
  const auto& sets = year_sets(static_cast<int>(d.year()));
  return sets.holidays.count(d) != 0;
}

bool is_early_close(const Date& d) {
  if (is_weekend(d)) return false;
  const auto& sets = year_sets(static_cast<int>(d.year()));
  return sets.early.count(d) != 0;
}

std::optional<TimeOfDay> market_close_time(const Date& d) {
  if (is_weekend(d) || is_market_holiday(d)) return std::nullopt;
  if (is_early_close(d)) return EARLY_CLOSE;
  return REGULAR_CLOSE;
}

bool is_trading_day(const Date& d) { return market_close_time(d).has_value(); }

Date next_trading_day(const Date& d) {
  date::sys_days day{d};
  // Stepping before testing is what keeps the start date out. From Thursday 28 March 2024 the loop
  // passes Good Friday and the weekend and stops on Monday 1 April.
  do {
    day += date::days{1};
  } while (!is_trading_day(Date{day}));
  return Date{day};
}

Date previous_trading_day(const Date& d) {
  date::sys_days day{d};
  do {
    day -= date::days{1};
  } while (!is_trading_day(Date{day}));
  return Date{day};
}

std::string describe(const Date& d) {
  if (is_weekend(d)) return "weekend (market closed)";
  if (is_market_holiday(d)) return "full holiday (market closed)";
  // The escapes are the UTF-8 bytes of the dash, and the space after them ends the last hex
  // escape.
  if (is_early_close(d)) return "early close \xe2\x80\x94 market closes 1:00 PM ET";
  return "regular session \xe2\x80\x94 market closes 4:00 PM ET";
}

std::string weekday_abbrev(const Date& d) {
  static constexpr std::array<const char*, 7> names{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
  // c_encoding counts from Sunday as 0, so the names must start with "Sun".
  return names[date::weekday{date::sys_days{d}}.c_encoding()];
}

std::vector<CalendarRow> calendar_rows(int first_year, int last_year) {
  std::vector<std::pair<Date, std::string>> days;
  for (int y = first_year; y <= last_year; ++y) {
    const auto& sets = year_sets(y);
    for (const auto& h : sets.holidays) days.emplace_back(h, "holiday (closed)");
    for (const auto& e : sets.early) days.emplace_back(e, "early close 1:00pm");
  }
  // Each year adds its holidays before its early closes, so the dates are out of order until here.
  std::sort(days.begin(), days.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CalendarRow> rows;
  rows.reserve(days.size());
  for (const auto& [d, label] : days) {
    rows.push_back({fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day())),
                    label, weekday_abbrev(d)});
  }
  return rows;
}

}  // namespace orvik::live
