/*
 * Parses date and date-time text by moving one cursor from left to right. Each part either matches
 * and advances the cursor or ends the parse with no value, so text left over at the end is
 * refused. The written offset is returned beside the wall time and not applied to it, which leaves
 * the conversion to UTC to the caller.
 */
#include "orvik_trader/live/v1_4_base/date_time_text.h"

#include <cctype>

#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // The cursor moves only after all `n` digits have matched.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

}  // namespace

std::optional<DateTimeText> parse_date_time_text(std::string_view text) {
  using namespace std::chrono;
  const std::string_view s = trim_view(text);
  std::size_t p = 0;
  const auto y = digits(s, p, 4);
  if (!y || p >= s.size() || s[p++] != '-') return std::nullopt;
  const auto mo = digits(s, p, 2);
  if (!mo || p >= s.size() || s[p++] != '-') return std::nullopt;
  const auto d = digits(s, p, 2);
  if (!d) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Turns away days the calendar lacks, such as 2026-02-30, before the conversion to sys_days.
  if (!ymd.ok()) return std::nullopt;
  DateTimeText out{sys_days{ymd}, std::nullopt};
  if (p == s.size()) return out;
  if (s[p] != 'T' && s[p] != ' ') return std::nullopt;
  ++p;
  const auto hh = digits(s, p, 2);
  if (!hh || p >= s.size() || s[p++] != ':') return std::nullopt;
  const auto mm = digits(s, p, 2);
  if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
  int ss = 0;
  long long micros = 0;
  if (p < s.size() && s[p] == ':') {
    ++p;
    const auto sec = digits(s, p, 2);
    if (!sec || *sec > 59) return std::nullopt;
    ss = *sec;
    if (p < s.size() && s[p] == '.') {
      ++p;
      const std::size_t start = p;
      while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
        // Digits past the sixth are consumed but not counted. Shorter fractions are scaled up
        // below: ".5" gives 5, then five multiplications by ten make 500000 microseconds.
        if (p - start < 6) micros = micros * 10 + (s[p] - '0');
        ++p;
      }
      if (p == start) return std::nullopt;
      for (std::size_t n = p - start; n < 6; ++n) micros *= 10;
    }
  }
  out.wall += hours(*hh) + minutes(*mm) + seconds(ss) + microseconds(micros);
  if (p == s.size()) return out;
  if (s[p] == 'Z' && p + 1 == s.size()) {
    out.offset = minutes(0);
    return out;
  }
  if (s[p] != '+' && s[p] != '-') return std::nullopt;
  // The sign covers hours and minutes together, so "-04:30" becomes -(4 * 60 + 30) = -270 minutes.
  const int sign = s[p++] == '-' ? -1 : 1;
  const auto oh = digits(s, p, 2);
  if (!oh) return std::nullopt;
  int om = 0;
  if (p < s.size()) {
    // The colon is optional, but once anything follows the hours two minute digits must come, so
    // "+05:" is refused.
    if (s[p] == ':') ++p;
    const auto m = digits(s, p, 2);
    if (!m) return std::nullopt;
    om = *m;
  }
  if (p != s.size() || *oh > 23 || om > 59) return std::nullopt;
  out.offset = minutes(sign * (*oh * 60 + om));
  return out;
}

}  // namespace orvik::live
