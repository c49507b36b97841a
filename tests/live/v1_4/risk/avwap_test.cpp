/*
 * Checks the anchored VWAP from price rows to risk cap: a deep fall in closes sets an anchor, the
 * anchor confirms after a number of rows, and the distance z of the close from the VWAP in sigmas
 * then picks the open-risk cap. Further tests take the same rows through the JSON cache, its
 * refresh from web, bundle or CSV sources, and the touch rules for load days. Expected values are
 * worked by hand or from synthetic histories whose row numbers map straight to dates. File tests
 * use a temporary folder and a simulated clock, so file ages are set against that clock and not
 * the real time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "live/v1_4/risk/qqq_rows_fixture.h"
#include "materials/price_history_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/risk/avwap.h"
#include "support/temp_dir.h"

namespace orvik::live {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using materials::PriceBar;
using testing::full_row;
using testing::qqq_row;

// Row i is the i-th calendar day after 2020-01-01, weekends included, so a row number and its date
// convert directly: day_text(300) is 2020-10-27.
std::string day_text(int i) {
  return iso_date(date::year_month_day{date::sys_days{date::year{2020} / 1 / 1} + date::days{i}});
}

// A peak of 100, a fall to `low` at row `low_at`, then a recovery that never undercuts it.
std::vector<PriceBar> fall_history(int rows, int low_at, double low) {
  std::vector<PriceBar> out;
  for (int i = 0; i < rows; ++i) {
    double close = 100.0;
    // The slope stops more than 1 above `low`, which leaves the low row as the single lowest
    // close. With low 80 at row 300, row 299 closes at 100 - 19 * 99 / 100 = 81.19 and row 301 at
    // 81.05.
    if (i > 200 && i < low_at) close = 100.0 - (100.0 - low - 1.0) * (i - 200) / double(low_at - 200);
    if (i == low_at) close = low;
    if (i > low_at) close = low + 1.0 + 0.05 * (i - low_at);
    // High and low lie evenly around the close, so the typical price equals the close until a test
    // edits a row.
    out.push_back(qqq_row(day_text(i), close + 1.0, close - 1.0, close, 1000.0 + i));
  }
  return out;
}

std::vector<PriceBar> rows_by_index(const std::vector<PriceBar>& rows) { return rows; }

TEST(V14Avwap, NoDeepFallNoAnchor) {
  auto rows = fall_history(500, 300, 90.0);  // a 10 % fall only
  EXPECT_TRUE(avwap_daily_lines(rows).empty());
  // Without a z the cap falls back to the first argument, the base.
  EXPECT_EQ(avwap_open_risk_cap(std::nullopt, decimal_from("0.04"), decimal_from("0.045"), decimal_from("0.035"),
                                decimal_from("0.10")),
            decimal_from("0.04"));
}

TEST(V14Avwap, AnchorTakesEffectAfterTheSeasoningAndIncludesTheAnchorRow) {
  auto rows = rows_by_index(fall_history(500, 300, 80.0));
  auto lines = avwap_daily_lines(rows);
  ASSERT_FALSE(lines.empty());
  // The fall to 80 is 20 %, deep enough to anchor. The first line appears 126 rows after the
  // anchor, at 300 + 126 = 426; earlier rows get no entry.
  EXPECT_EQ(lines.begin()->first, day_text(426));
  EXPECT_EQ(lines.begin()->second.anchor_date, day_text(300));
  // The VWAP of rows 300..426 by hand.
  double sv = 0, stpv = 0, stp2v = 0;
  for (int i = 300; i <= 426; ++i) {
    const double tp = (rows[i].high + rows[i].low + rows[i].close) / 3.0;
    sv += rows[i].volume;
    stpv += tp * rows[i].volume;
    stp2v += tp * tp * rows[i].volume;
  }
  const double vwap = stpv / sv;
  // The variance is the mean of squares less the square of the mean, which rounding can push to
  // zero or below. The floor of 1e-9 keeps the root real and the division for z finite.
  const double sigma = std::sqrt(std::max(stp2v / sv - vwap * vwap, 1e-9));
  EXPECT_DOUBLE_EQ(lines.at(day_text(426)).vwap, vwap);
  EXPECT_DOUBLE_EQ(lines.at(day_text(426)).z, (rows[426].close - vwap) / sigma);

  // A lower close on row 350 moves the anchor there; it confirms on row 476.
  rows[350].close = 79.0;
  auto later = avwap_daily_lines(rows);
  EXPECT_EQ(later.begin()->first, day_text(476));
  EXPECT_EQ(later.begin()->second.anchor_date, day_text(350));
  // A cutoff before the anchor drops it.
  EXPECT_TRUE(avwap_daily_lines(rows, {0.15, 126, day_text(349)}).empty());
}

TEST(V14Avwap, EqualLowsTakeTheLaterOneAndFlatPricesFloorSigma) {
  auto rows = fall_history(500, 300, 80.0);
  // Row 310 closed at 81.5 and is set to exactly the low of row 300, so that only the tie rule
  // decides between them.
  rows[310].close = 80.0;
  EXPECT_EQ(avwap_daily_lines(rows).begin()->second.anchor_date, day_text(310));

  // After the low the typical price stays 80 while the close rises.
  std::vector<PriceBar> flat;
  for (int i = 0; i < 2; ++i) flat.push_back(qqq_row(day_text(i), 100, 100, 100, 10));
  flat.push_back(qqq_row(day_text(2), 80, 80, 80, 10));
  // (81 + 78 + 81) / 3 is 80, the same typical price as on the anchor row. The true variance is
  // therefore zero and the floor alone sets sigma.
  for (int i = 3; i < 10; ++i) flat.push_back(qqq_row(day_text(i), 81, 78, 81, 10));
  auto lines = avwap_daily_lines(flat, {0.15, 3, std::nullopt});
  ASSERT_FALSE(lines.empty());
  EXPECT_DOUBLE_EQ(lines.begin()->second.sigma, std::sqrt(1e-9));
}

TEST(V14Avwap, CapForZ) {
  const Decimal base = decimal_from("0.04"), line = decimal_from("0.045"), tail = decimal_from("0.035"),
                band = decimal_from("0.10");
  struct Row {
    std::optional<double> z;
    Decimal want;
  };
  // The band of 0.10 is measured from the lines at -1, 0 and +1: 1.08 and -1.05 lie inside it, and
  // -0.10 sits on its edge and still counts. 1.5 and -1.2 are near none of them and keep the base,
  // while 2.05 gets the tail cap.
  for (const Row& r : {Row{2.05, tail}, Row{1.08, line}, Row{-0.10, line}, Row{1.5, base}, Row{std::nullopt, base},
                       Row{-1.05, line}, Row{-1.2, base}}) {
    EXPECT_EQ(avwap_open_risk_cap(r.z, base, line, tail, band), r.want) << (r.z ? *r.z : -99);
  }
}

// Sets the open to the close, because the rows from the synthetic history carry none. The chart
// reader fills in a missing open the same way.
std::vector<PriceBar> full(const std::vector<PriceBar>& rows) {
  std::vector<PriceBar> out;
  for (const auto& r : rows) out.push_back({r.date, r.close, r.high, r.low, r.close, r.volume});
  return out;
}

class V14AvwapFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    config.paths.data_dir = tmp / "07_regime_data";
    fs::create_directories(config.paths.data_dir);
  }
  // The cap lookup is given only the config, so the cache must have this name inside the data
  // folder for it to be found.
  fs::path cache() const { return config.paths.data_dir / "QQQ_avwap_full.json"; }
  test::TempDir tmp{"orvik-avwap"};
  V13Config config;
  // Fixed at 15:00 Eastern on 2026-06-04; "today" in the refresh rules means this day.
  SimulatedClock clock{from_eastern(date::local_days{date::year{2026} / 6 / 4} + std::chrono::hours(15))};
};

TEST_F(V14AvwapFiles, HistoryFileRoundTripAndVolumeZero) {
  std::vector<PriceBar> rows{full_row("2026-06-01", 99, 101, 98, 100, 5000),
                             full_row("2026-06-02", 100, 102, 99, 101, 0)};
  _write_avwap_json(cache(), rows);
  const std::string text = read_file_or_throw(cache());
  EXPECT_EQ(text.substr(0, 40), "{\"chart\": {\"result\": [{\"timestamp\": [178");
  EXPECT_THAT(text, HasSubstr("\"volume\": [5000.0, 0.0]"));
  EXPECT_EQ(_avwap_rows_from_chart_json(cache()), rows);
  // The two readers differ on volume: the plain one returns the row with volume 0, this one drops
  // it, since such a row adds no weight to a VWAP.
  EXPECT_EQ(load_qqq_avwap_rows(cache()), (std::vector<PriceBar>{qqq_row("2026-06-01", 101, 98, 100, 5000)}));
  // Nothing else is left in the folder (the temporary file was renamed).
  EXPECT_EQ(std::distance(fs::directory_iterator(config.paths.data_dir), fs::directory_iterator()), 1);

  // Null entries, a missing open list and a shorter list.
  std::ofstream(cache()) << R"({"chart": {"result": [{"timestamp": [1780272000, 1780358400, 1780444800],
    "indicators": {"quote": [{"high": [2, null, 4], "low": [1, 1, 3], "close": [1.5, 1.5, 3.5],
    "volume": [null, 7]}]}}]}})";
  auto f = _avwap_rows_from_chart_json(cache());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], full_row("2026-06-01", 1.5, 2, 1, 1.5, 0));
  // The one surviving row has volume 0, so this reader returns nothing, and that is not an error.
  EXPECT_TRUE(load_qqq_avwap_rows(cache()).empty());
  std::ofstream(cache()) << "{\"chart\": 5}";
  EXPECT_ANY_THROW(load_qqq_avwap_rows(cache()));
  EXPECT_ANY_THROW(load_qqq_avwap_rows(tmp / "missing.json"));
  // Files that are JSON but not of the chart form, or hold a stamp no count of seconds can
  // hold: a ValueError naming the file, from either reader.
  for (const char* text :
       {R"({"chart": {"result": [{"timestamp": [1], "indicators": {"quotes": []}}]}})",
        R"({"chart": {"result": []}})", R"([1])",
        R"({"chart": {"result": [{"timestamp": [1e300], "indicators": {"quote": [{"high": [2], "low": [1],
            "close": [1.5], "volume": [7]}]}}]}})",
        R"({"chart": {"result": [{"timestamp": [18446744073709551615], "indicators": {"quote": [{"high": [2],
            "low": [1], "close": [1.5], "volume": [7]}]}}]}})"}) {
    std::ofstream(cache()) << text;
    // Both readers have the same signature, which lets one loop put each bad text through both.
    for (auto reader : {&load_qqq_avwap_rows, &_avwap_rows_from_chart_json}) {
      try {
        reader(cache());
        ADD_FAILURE() << "read: " << text;
      } catch (const Error& e) {
        // Only the kind is compared. An exception of another type is not caught here and fails the
        // test.
        EXPECT_EQ(e.kind(), "ValueError") << text;
      }
    }
  }
}

TEST_F(V14AvwapFiles, EffectiveCapFromTheCache) {
  std::vector<std::string> said;
  // Keeps every status line, so that said.back() is the message of the latest call that reported
  // something.
  Status say = [&](std::string_view l) { said.emplace_back(l); };
  // No history at all.
  auto none = avwap_effective_open_risk_cap(config, "2020-06-01", say);
  EXPECT_EQ(none.cap, decimal_from("0.04"));
  EXPECT_EQ(said.back(), "AVWAP gate: no usable QQQ history; using the base open-risk cap this cycle.");

  auto rows = fall_history(500, 300, 80.0);
  _write_avwap_json(cache(), full(rows));
  auto lines = avwap_daily_lines(rows);
  const std::string as_of = day_text(450);
  // A full timestamp is accepted: its date part selects the line, as the comparison with
  // lines.at(as_of) shows.
  auto got = avwap_effective_open_risk_cap(config, as_of + "T15:55:00-04:00", say);
  ASSERT_TRUE(got.z);
  EXPECT_DOUBLE_EQ(*got.z, lines.at(as_of).z);
  EXPECT_EQ(got.cap, avwap_open_risk_cap(got.z, decimal_from("0.04"), decimal_from("0.045"), decimal_from("0.035"),
                                         decimal_from("0.10")));
  // A date the history lacks, before the first confirmation, or with the gate off: base.
  EXPECT_FALSE(avwap_effective_open_risk_cap(config, "2031-01-01", say).z);
  EXPECT_FALSE(avwap_effective_open_risk_cap(config, day_text(400), say).z);
  config.risk_rules.avwap_gate_enabled = false;
  EXPECT_EQ(avwap_effective_open_risk_cap(config, as_of, say).cap, decimal_from("0.04"));
  // A base of 0.02 scales the line and tail caps.
  config.risk_rules.avwap_gate_enabled = true;
  config.risk_rules.open_risk_cap_pct = decimal_from("0.02");
  // The scale is 0.5, so 0.045 becomes 0.0225 and 0.035 becomes 0.0175. Decimal keeps these
  // products exact, which allows plain equality.
  const Decimal scale = decimal_from("0.02") / decimal_from("0.04");
  EXPECT_EQ(config.risk_rules.avwap_line_cap * scale, decimal_from("0.0225"));
  EXPECT_EQ(config.risk_rules.avwap_tail_cap * scale, decimal_from("0.0175"));
  // A torn cache: the base cap and the failure line.
  std::ofstream(cache()) << "{";
  auto bad = avwap_effective_open_risk_cap(config, as_of, say);
  // The fallback is the configured base of 0.02, not the default 0.04, so a damaged cache cannot
  // raise the cap.
  EXPECT_EQ(bad.cap, decimal_from("0.02"));
  EXPECT_THAT(said.back(), HasSubstr("AVWAP gate: cap resolution failed (JSONDecodeError: "));
}

TEST_F(V14AvwapFiles, RefreshRules) {
  // The low at row 300 is never reached in 100 rows, so all closes are 100. Only the row count
  // matters in this test.
  auto rows = full(fall_history(100, 300, 80.0));
  _write_avwap_json(cache(), rows);
  int fetched = 0;
  AvwapRefreshSources src;
  // Answers with 50 rows and counts its calls, so the test can tell a skipped fetch from a refused
  // answer.
  src.fetch_full_history = [&] {
    ++fetched;
    return std::vector<PriceBar>(rows.begin(), rows.begin() + 50);
  };
  // Written earlier today: nothing is read.
  fs::last_write_time(cache(), std::chrono::file_clock::from_sys(clock.utc_now() - std::chrono::hours(1)));
  EXPECT_TRUE(refresh_qqq_avwap_history(cache(), clock, src));
  EXPECT_EQ(fetched, 0);

  fs::last_write_time(cache(), std::chrono::file_clock::from_sys(clock.utc_now() - std::chrono::hours(48)));
  // A short answer from the web source (under 2000 rows) is refused.
  EXPECT_TRUE(refresh_qqq_avwap_history(cache(), clock, src));
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(_avwap_rows_from_chart_json(cache()).size(), 100u);

  // Bundle rows 5 fewer than the cache: written; 6 fewer: refused.
  src.fetch_full_history = nullptr;
  // Same file name as the cache but one folder higher, so source and destination stay apart.
  const fs::path bundled = tmp / "QQQ_avwap_full.json";
  src.bundled = bundled;
  _write_avwap_json(bundled, std::vector<PriceBar>(rows.begin(), rows.begin() + 94));
  EXPECT_TRUE(refresh_qqq_avwap_history(cache(), clock, src));
  EXPECT_EQ(_avwap_rows_from_chart_json(cache()).size(), 100u);
  _write_avwap_json(bundled, std::vector<PriceBar>(rows.begin(), rows.begin() + 95));
  // The time is set back again so that the same-day rule cannot answer before the bundle is looked
  // at, whatever the last call did to the file.
  fs::last_write_time(cache(), std::chrono::file_clock::from_sys(clock.utc_now() - std::chrono::hours(48)));
  EXPECT_TRUE(refresh_qqq_avwap_history(cache(), clock, src));
  EXPECT_EQ(_avwap_rows_from_chart_json(cache()).size(), 95u);

  // No sources and no cache: false.
  EXPECT_FALSE(refresh_qqq_avwap_history(tmp / "none" / "QQQ_avwap_full.json", clock, {}));
}

TEST_F(V14AvwapFiles, RefreshExtendsTheBaseWithTheRegimeCsv) {
  const fs::path csv = config.paths.data_dir / "qqq_5y_1d_regular_hours.csv";
  // The rows are out of date order, 2026-06-01 repeats a row of the base, and the last row has no
  // volume. The merge has to sort, keep one row per date and read the blank volume as 0.
  std::ofstream(csv) << "timestamp,open,high,low,close,volume\n"
                        "2026-06-02,10,12,9,11,100\n2026-06-01,9,11,8,10,100\n2026-06-03,11,13,10,12,\n";
  AvwapRefreshSources src;
  src.regime_csv = csv;
  const fs::path dest = tmp / "fresh" / "QQQ_avwap_full.json";
  // The folder "fresh" does not exist yet, so this call relies on the writer creating it.
  _write_avwap_json(dest, {full_row("2026-06-01", 9, 11, 8, 10, 100)});
  fs::last_write_time(dest, std::chrono::file_clock::from_sys(clock.utc_now() - std::chrono::hours(48)));
  EXPECT_TRUE(refresh_qqq_avwap_history(dest, clock, src));
  auto got = _avwap_rows_from_chart_json(dest);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(materials::date_text(got[1].date), "2026-06-02");
  EXPECT_EQ(got[2].volume, 0.0);
  // The regime reader keeps rows with a volume only.
  EXPECT_EQ(_qqq_rows_from_regime_csv(config).size(), 2u);
}

TEST(V14AvwapLines, TokensTouchAndLoadDay) {
  // "main" and "0" name the same line, so the second is dropped and the order of first mention is
  // kept.
  EXPECT_EQ(avwap_parse_lines("main, 0, +1"), (std::vector<std::pair<std::string, double>>{{"main", 0}, {"+1", 1}}));
  try {
    avwap_parse_lines("2");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown line token '2' (allowed: main/0, +1/1, -1)");
  }
  try {
    avwap_parse_lines(" , ");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "no line tokens");
  }

  const auto set = avwap_parse_lines("main,+1,-1");
  // The values agree with each other: (101.9 - 100) / 2 = 0.95 and (101 - 100) / 2 = 0.5.
  AvwapLineSeries series{{"2026-06-01", {100, 2, 0.95, "2025-01-02", 101.9}}, {"2026-06-02", {100, 2, 0.5, "a", 101}}};
  auto t = avwap_close_touch(series, "2026-06-01", 0.15, set);
  EXPECT_EQ(t.line, "+1");
  // The distance is signed, z less the line: 0.95 - 1 = -0.05. The touch test uses its size
  // against 0.15.
  EXPECT_NEAR(*t.dist_sigma, -0.05, 1e-12);
  EXPECT_TRUE(t.touched);
  // A z of 0.5 is equally far from 0 and +1, and the tie goes to "main". The nearest line is named
  // even though 0.5 is outside the tolerance.
  EXPECT_EQ(avwap_close_touch(series, "2026-06-02", 0.15, set).line, "main");
  auto missing = avwap_close_touch(series, "2026-06-03", 0.15, set);
  EXPECT_FALSE(missing.touched);
  EXPECT_FALSE(missing.z);
}

TEST(V14AvwapLines, LoadDayNeedsAFirstTouch) {
  // Anchor on row 3, confirmed on row 6; z by row: 6: 0.23, 7: -0.59, 8: -0.09, 9: 0.02.
  std::vector<PriceBar> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(qqq_row(day_text(i), 101, 99, 100, 10));
  // With equal volumes and typical price equal to close, each z follows from the closes alone. Row
  // 6: the mean of 80, 84, 86, 84 is 83.5 and sigma is 2.18, so z is 0.5 / 2.18 = 0.23.
  const double closes[] = {80, 84, 86, 84, 82, 83, 83.2, 90, 83};
  for (int j = 0; j < 9; ++j) rows.push_back(qqq_row(day_text(3 + j), closes[j] + 1, closes[j] - 1, closes[j], 10));
  LoadDayOptions o;
  o.seasoning = 3;
  auto before = avwap_load_day_state(rows, day_text(5), o);
  EXPECT_FALSE(before.touched);
  EXPECT_EQ(before.note, "no confirmed AVWAP anchor yet for this date");
  EXPECT_FALSE(avwap_load_day_state(rows, day_text(6), o).touched);
  // Row 8 lies near the main line at -0.09 while row 7, at -0.59, touched none. That change from
  // no touch to touch is what makes a first touch and a load day.
  auto first = avwap_load_day_state(rows, day_text(8), o);
  EXPECT_TRUE(first.touched);
  EXPECT_TRUE(first.first_touch);
  EXPECT_TRUE(first.load_day);
  EXPECT_EQ(first.line, "main");
  EXPECT_EQ(first.prev_date, day_text(7));
  EXPECT_EQ(first.anchor_date, day_text(3));
  // Row 9 touches as well, but so did row 8, so it is not a first touch and the default options
  // refuse it.
  auto second = avwap_load_day_state(rows, day_text(9), o);
  EXPECT_TRUE(second.touched);
  EXPECT_TRUE(second.prev_touched);
  EXPECT_FALSE(second.first_touch);
  EXPECT_FALSE(second.load_day);
  o.first_touch_only = false;
  EXPECT_TRUE(avwap_load_day_state(rows, day_text(9), o).load_day);
}

}  // namespace
}  // namespace orvik::live

namespace orvik::live {
namespace {

class V14AvwapFmp : public materials::fixtures::PriceHistoryTest {};

TEST_F(V14AvwapFmp, FullHistoryInTwoWindowsOneRowPerDate) {
  materials::fixtures::FmpService service;
  serve_from(service);
  // The same body answers both requests, so every date arrives twice and the two rows expected
  // below depend on duplicates being removed. The second bar has no volume, which is read as 0.
  service.set({200, R"([{"date": "2010-12-30", "open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": 10},
                        {"date": "2011-01-03", "open": 2, "high": 3, "low": 1.5, "close": 2.5}])"});
  SimulatedClock clock(from_eastern(date::local_days{date::year{2026} / 6 / 4} + std::chrono::hours(15)));
  auto rows = fetch_qqq_full_history_rows_fmp(clock, context_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], testing::full_row("2010-12-30", 1, 2, 0.5, 1.5, 10));
  EXPECT_EQ(rows[1].volume, 0.0);
  const auto seen = service.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0].target, HasSubstr("symbol=QQQ&from=1999-03-10&to=2010-12-31&"));
  // The second window opens the day after the first one closes and ends on the date of the
  // simulated clock.
  EXPECT_THAT(seen[1].target, HasSubstr("symbol=QQQ&from=2011-01-01&to=2026-06-04&"));
}

TEST_F(V14AvwapFmp, NoKeyNoRequest) {
  materials::fixtures::FmpService service;
  serve_from(service);
  // Without a key the result is empty and the service sees no request, so the missing key is
  // noticed before anything is sent.
  env_unset("FMP_API_KEY");
  SimulatedClock clock(SysTime{} + std::chrono::hours(24 * 20000));
  EXPECT_TRUE(fetch_qqq_full_history_rows_fmp(clock, context_).empty());
  EXPECT_TRUE(service.seen().empty());
}

}  // namespace
}  // namespace orvik::live
