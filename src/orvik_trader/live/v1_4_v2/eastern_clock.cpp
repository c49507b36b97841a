#include "orvik_trader/live/v1_4_v2/eastern_clock.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/interrupt.h"
#include "orvik_trader/text.h"

namespace orvik::live {

EasternTime now_et(Clock& clock) { return clock.eastern_now(); }

namespace {

std::optional<int> whole_number(std::string_view s) {
  s = trim_view(s);
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::chrono::microseconds time_of_day(const EasternTime& t) {
  const auto local = t.get_local_time();
  return local - date::floor<date::days>(local);
}

}  // namespace

std::chrono::minutes parse_hhmm(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    throw ValueError(fmt::format("'{}' is not a time of day written H:MM", text));
  }
  const auto h = whole_number(text.substr(0, colon));
  const auto m = whole_number(text.substr(colon + 1));
  if (!h || !m || *h > 23 || *m > 59) {
    throw ValueError(fmt::format("'{}' is not a time of day written H:MM (hour 0-23, minute 0-59)", text));
  }
  return std::chrono::hours(*h) + std::chrono::minutes(*m);
}

bool is_at_or_after(Clock& clock, std::string_view hhmm) {
  const auto target = parse_hhmm(hhmm);
  return time_of_day(now_et(clock)) >= target;
}

bool is_before(Clock& clock, std::string_view hhmm) {
  const auto target = parse_hhmm(hhmm);
  return time_of_day(now_et(clock)) < target;
}

void wait_until_time(Clock& clock, std::string_view target_hhmm, double heartbeat_seconds, const Status& status,
                     std::string_view label) {
  const auto target_tod = parse_hhmm(target_hhmm);
  const double heartbeat = std::max(5.0, heartbeat_seconds);
  for (;;) {
    raise_if_interrupted();
    const EasternTime now = now_et(clock);
    const auto local = now.get_local_time();
    const auto target = date::floor<date::days>(local) + target_tod;
    const std::string now_text = date::format("%T", std::chrono::floor<std::chrono::seconds>(time_of_day(now)));
    if (local >= target) {
      say(status, fmt::format("{} target reached. Current ET time: {}.", label, now_text));
      return;
    }
    // The wall-clock difference of the two Eastern times, in whole seconds rounded up.
    const double left = std::chrono::duration<double>(target - local).count();
    const long long remaining = static_cast<long long>(std::ceil(left));
    say(status, fmt::format("Waiting for {}. Current ET time: {}. Time remaining: {}m {}s.", label, now_text,
                            remaining / 60, remaining % 60));
    sleep_or_raise(clock, std::min(heartbeat, static_cast<double>(remaining)));
  }
}

}  // namespace orvik::live
