#pragma once
// The one source of time. Engine, runner and window code take a Clock from their context
// and never read the system clock themselves; a simulated clock lets a whole trading day
// run in seconds.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>

// Debian builds date-tz against the system's zoneinfo (USE_OS_TZDB=1): it reads
// /usr/share/zoneinfo and never downloads. Every includer must see the same setting, or
// the library's types are laid out differently from what the header tells the caller.
#ifndef USE_OS_TZDB
#define USE_OS_TZDB 1
#endif
#if !USE_OS_TZDB
#error "date-tz is built with USE_OS_TZDB=1; define it so before including date/tz.h"
#endif
#ifndef ONLY_C_LOCALE
#define ONLY_C_LOCALE 1
#endif
#include <date/date.h>
#include <date/tz.h>

namespace orvik {

using SysTime = std::chrono::system_clock::time_point;
using Seconds = std::chrono::duration<double>;

// A wall-clock time in US Eastern (America/New_York) with its offset applied.
using EasternTime = date::zoned_time<std::chrono::microseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime utc_now() = 0;
  // Monotonic seconds since an arbitrary start.
  virtual double monotonic() = 0;
  virtual void sleep(Seconds duration) = 0;
  EasternTime eastern_now();
};

class RealClock final : public Clock {
 public:
  SysTime utc_now() override;
  double monotonic() override;
  void sleep(Seconds duration) override;
};

// Time moves only when told: sleep advances it at once. Thread-safe.
class SimulatedClock final : public Clock {
 public:
  explicit SimulatedClock(SysTime start);
  SysTime utc_now() override;
  double monotonic() override;
  void sleep(Seconds duration) override;
  void advance(Seconds duration);
  void set(SysTime now);

 private:
  std::mutex mutex_;
  SysTime now_;
  double mono_ = 0.0;
};

// The process's real clock (for main() to hand to its context).
Clock& real_clock();

const date::time_zone* eastern_zone();
EasternTime to_eastern(SysTime t);
// The UTC instant of an Eastern wall-clock date and time (the earlier one when ambiguous;
// a time in the spring-forward gap moves forward by the gap).
SysTime from_eastern(date::local_seconds wall);
date::year_month_day eastern_date(SysTime t);
// ISO 8601 with the offset: "2026-03-02T09:30:00-05:00" (microseconds when present).
std::string iso_eastern(SysTime t, bool with_micros = false);
// "2026-03-02" for a date.
std::string iso_date(date::year_month_day d);
// Parses "YYYY-MM-DD"; none when malformed.
std::optional<date::year_month_day> parse_iso_date(std::string_view text);

}  // namespace orvik
