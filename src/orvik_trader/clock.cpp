#include "orvik_trader/clock.h"

#include <cmath>
#include <thread>

#include <fmt/core.h>

#include "orvik_trader/error.h"

namespace orvik {

namespace {

std::chrono::microseconds to_micros(Seconds d) {
  if (!(d.count() > 0.0)) return std::chrono::microseconds(0);  // negative and NaN: no time
  return std::chrono::microseconds(static_cast<std::int64_t>(std::llround(d.count() * 1e6)));
}

}  // namespace

EasternTime Clock::eastern_now() { return to_eastern(utc_now()); }

SysTime RealClock::utc_now() { return std::chrono::system_clock::now(); }

double RealClock::monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void RealClock::sleep(Seconds duration) { std::this_thread::sleep_for(to_micros(duration)); }

SimulatedClock::SimulatedClock(SysTime start) : now_(start) {}

SysTime SimulatedClock::utc_now() {
  std::lock_guard lock(mutex_);
  return now_;
}

double SimulatedClock::monotonic() {
  std::lock_guard lock(mutex_);
  return mono_;
}

void SimulatedClock::sleep(Seconds duration) { advance(duration); }

void SimulatedClock::advance(Seconds duration) {
  auto step = to_micros(duration);
  std::lock_guard lock(mutex_);
  now_ += step;
  mono_ += std::chrono::duration<double>(step).count();
}

// Setting the wall clock leaves the monotonic time alone, as a real clock change would.
void SimulatedClock::set(SysTime now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

const date::time_zone* eastern_zone() {
  static const date::time_zone* zone = [] {
    try {
      return date::locate_zone("America/New_York");
    } catch (const std::exception& e) {
      throw Error(fmt::format("the US Eastern time zone is not available: {}", e.what()), "TimeZoneError");
    }
  }();
  return zone;
}

EasternTime to_eastern(SysTime t) {
  return EasternTime(eastern_zone(), std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

SysTime from_eastern(date::local_seconds wall) {
  const date::local_info info = eastern_zone()->get_info(wall);
  // Ambiguous (autumn overlap): the earlier instant, on the first offset. Nonexistent
  // (spring gap): read on the offset before the change, which lands the wall time
  // forward by the gap (02:30 becomes 03:30 daylight time).
  return SysTime(date::sys_seconds{wall.time_since_epoch() - info.first.offset});
}

date::year_month_day eastern_date(SysTime t) {
  auto local = to_eastern(t).get_local_time();
  return date::year_month_day{date::floor<date::days>(local)};
}

std::string iso_eastern(SysTime t, bool with_micros) {
  using namespace std::chrono;
  auto micros = time_point_cast<microseconds>(t);
  if (micros > t) micros -= microseconds(1);  // floor, also before the epoch
  EasternTime zt(eastern_zone(), micros);
  auto local = zt.get_local_time();
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<microseconds> tod{local - day};
  long long off = duration_cast<minutes>(zt.get_info().offset).count();
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  // Like Python's isoformat(): the fraction only when there is one.
  if (with_micros && tod.subseconds().count() != 0) out += fmt::format(".{:06}", tod.subseconds().count());
  out += fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
  return out;
}

std::string iso_date(date::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::optional<date::year_month_day> parse_iso_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*m)},
                           date::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace orvik
