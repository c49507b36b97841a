#pragma once
// Small helpers of the engine's tests: Eastern wall-clock instants and files written whole.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/market_calendar.h"

namespace orvik::live::test_support {

// The UTC instant of an Eastern wall-clock date and time.
inline SysTime eastern(int y, unsigned m, unsigned d, int h = 15, int min = 55, int s = 0) {
  return from_eastern(date::local_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours(h) +
                      std::chrono::minutes(min) + std::chrono::seconds(s));
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The whole file as its bytes ("" when it cannot be read).
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Date day_of(int y, unsigned m, unsigned d) { return Date{date::year{y}, date::month{m}, date::day{d}}; }

// Daily rows of a price or regime file on the NYSE trading days up to `last`, rising gently.
inline std::string rising_daily_csv(Date last, int n, double start, double step) {
  std::string text = "timestamp,open,high,low,close,volume\n";
  std::vector<Date> days{last};
  while (static_cast<int>(days.size()) < n) days.insert(days.begin(), previous_trading_day(days.front()));
  for (int i = 0; i < n; ++i) {
    const double c = start + step * i;
    text += fmt::format("{},{},{},{},{},1000000\n", iso_date(days[i]), c, c + 1, c - 1, c);
  }
  return text;
}

}  // namespace orvik::live::test_support
