#pragma once
// QQQ daily rows with an anchored-VWAP anchor early on (a 20 % fall, seasoning 5), written
// as the regime CSV or the chart cache, and the close that puts a day at a chosen z.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/risk/avwap.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "support/data_folder.h"

namespace orvik::live::testing {

inline constexpr long kSeasoning = 5;

// A day of QQQ on a YYYY-MM-DD date, and the same without an open (as the AVWAP readers give it).
inline materials::PriceBar full_row(std::string_view day, double open, double high, double low, double close,
                                    double volume) {
  return {materials::DateTime{date::sys_days{parse_iso_date(day).value()}}, open, high, low, close, volume};
}
inline materials::PriceBar qqq_row(std::string_view day, double high, double low, double close, double volume) {
  return full_row(day, 0.0, high, low, close, volume);
}

// `n` trading days ending on `last`: five at 100, a fall to 80, then a slow climb about 85.
inline std::vector<materials::PriceBar> anchored_rows(Date last, int n) {
  std::vector<Date> days{last};
  while (static_cast<int>(days.size()) < n) days.insert(days.begin(), previous_trading_day(days.front()));
  std::vector<materials::PriceBar> rows;
  for (int i = 0; i < n; ++i) {
    double close = i < 5 ? 100.0 : i == 5 ? 80.0 : 84.0 + 0.15 * (i - 6) + ((i % 3) - 1) * 0.8;
    rows.push_back(qqq_row(iso_date(days[i]), close + 0.5, close - 0.5, close, 1e6));
  }
  return rows;
}

inline AvwapOptions test_avwap_options() {
  AvwapOptions o;
  o.seasoning = kSeasoning;
  return o;
}

// The close (high = low = close, volume 1e6) that gives `date` the z wanted, rows before it as given.
inline double close_for_z(const std::vector<materials::PriceBar>& before, const std::string& date, double z) {
  double lo = 1.0, hi = 1000.0;
  for (int i = 0; i < 100; ++i) {
    const double mid = (lo + hi) / 2;
    std::vector<materials::PriceBar> rows = before;
    rows.push_back(qqq_row(date, mid, mid, mid, 1e6));
    const auto lines = avwap_daily_lines(rows, test_avwap_options());
    (lines.at(date).z < z ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

inline void write_regime_csv(const fs::path& data_dir, const std::vector<materials::PriceBar>& rows) {
  fs::create_directories(data_dir);
  std::ofstream out(data_dir / "qqq_5y_1d_regular_hours.csv", std::ios::binary);
  out << "timestamp,open,high,low,close,volume\n";
  for (const auto& r : rows)
    out << fmt::format("{},{},{},{},{},{}\n", materials::date_text(r.date), r.close, r.high, r.low, r.close, r.volume);
}

inline void write_chart_cache(const fs::path& path, const std::vector<materials::PriceBar>& rows) {
  std::vector<materials::PriceBar> full;
  for (const auto& r : rows) full.push_back({r.date, r.close, r.high, r.low, r.close, r.volume});
  fs::create_directories(path.parent_path());
  _write_avwap_json(path, full);
}

struct Captured {
  std::string type, message;
  json payload;
};

class QqqRowsTest : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
    });
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::create_directories(week);
    config = make_v13_config(week, V1Limits{});
    config.risk_rules.avwap_seasoning = kSeasoning;
  }
  void TearDown() override {
    set_event_dispatcher({});
    DataFolderTest::TearDown();
  }
  Status say() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }

  fs::path week;
  V13Config config;
  std::vector<Captured> events;
  std::vector<std::string> lines;
};

}  // namespace orvik::live::testing
