/*
 * Writes small CSV files into a temporary folder and checks how they are read into price tables
 * and candles, updated and written again. Loading turns varied timestamps into plain dates;
 * candles then pick a row by session, and upserts merge one candle back into the file. Bad input
 * is checked through the error kind and, where it is fixed, the full text. Expected line ends
 * differ by writer: price files use the platform's, reports use CRLF throughout.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "live/strategy_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/report_csv.h"
#include "orvik_trader/materials/zone_files.h"
#include "support/temp_dir.h"

namespace orvik::live {
namespace {

using test::ymd;

class PriceFiles : public ::testing::Test {
 protected:
  // Binary mode keeps the line ends exactly as given, which the watchlist and unchanged-file
  // checks rely on. The stream is a temporary, so the file is flushed and closed before the path
  // is returned.
  fs::path put(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Folds kind and message into one string so a single comparison covers both. Other exception
  // types pass through and fail the test.
  std::string kind_of_failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.kind() + ": " + e.what();
    }
    return "no failure";
  }
  orvik::test::TempDir dir_;
};

TEST_F(PriceFiles, CompactAndOffsetTimestamps) {
  auto t = load_daily_price_csv(put("a.csv", "timestamp,open,high,low,close\n20240501,1,2,0.5,1.5\n20240502,1,2,0.5,1.6\n"), "A");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(materials::date_text(t.rows[0].date), "2024-05-01");
  EXPECT_EQ(materials::date_text(t.rows[1].date), "2024-05-02");
  EXPECT_EQ(t.symbol, "A");
  // The file has no volume column, which loads as zero instead of failing.
  EXPECT_EQ(t.rows[0].volume, 0.0);

  // An offset stamp counts in UTC before the date is taken; an unreadable one is dropped.
  t = load_daily_price_csv(
      put("b.csv", "timestamp,Open,HIGH,low,close,volume\n2024-05-01T20:00:00-04:00,1,2,0.5,1.5,10\nsoon,1,2,0.5,1.5,10\n"),
      "B");
  ASSERT_EQ(t.size(), 1u);
  // 20:00 at -04:00 is midnight UTC of the next day, hence May 2. The mixed-case headers show that
  // price columns match in any case.
  EXPECT_EQ(materials::date_text(t.rows[0].date), "2024-05-02");
  EXPECT_EQ(t.rows[0].volume, 10.0);
}

// Same stamp as in the offset test above, but under "date" the written day is kept: May 1, not May
// 2.
TEST_F(PriceFiles, DateColumnWithoutConversion) {
  const auto t = load_daily_price_csv(put("d.csv", "date,open,high,low,close\n2024-05-01T20:00:00-04:00,1,2,0.5,1.5\n"), "D");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(materials::date_text(t.rows[0].date), "2024-05-01");
}

TEST_F(PriceFiles, MalformedFilesFailWithTheirTexts) {
  // Unlike the price columns, the date column must match in case, so "Date" is not found.
  const fs::path no_date = put("n.csv", "Date,open,high,low,close\n2024-05-01,1,2,0.5,1.5\n");
  EXPECT_EQ(kind_of_failure([&] { load_daily_price_csv(no_date, "N"); }),
            "ValueError: " + no_date.string() + " has no timestamp/date column");
  const fs::path lacking = put("l.csv", "timestamp,open,close\n20240501,1,1.5\n");
  EXPECT_EQ(kind_of_failure([&] { load_daily_price_csv(lacking, "L"); }),
            "ValueError: " + lacking.string() + " is missing columns: ['high', 'low']");
  // Month 13 in a compact stamp fails the whole load, whereas an unreadable word such as "soon"
  // only loses its row.
  const fs::path bad_compact = put("c.csv", "timestamp,open,high,low,close\n20241399,1,2,0.5,1.5\n");
  EXPECT_EQ(kind_of_failure([&] { load_daily_price_csv(bad_compact, "C"); }).substr(0, 11), "ValueError:");
  const fs::path bad_number = put("x.csv", "timestamp,open,high,low,close\n20240501,1,2,0.5,n/a\n");
  EXPECT_EQ(kind_of_failure([&] { load_daily_price_csv(bad_number, "X"); }).substr(0, 11), "ValueError:");
  EXPECT_EQ(kind_of_failure([&] { load_daily_price_csv(dir_ / "missing.csv", "M"); }).substr(0, 18),
            "FileNotFoundError:");
}

// The rows are stored newest first, so the pick must go by date and not by file position. With no
// session given, the latest date is used and there is nothing to warn about.
TEST_F(PriceFiles, CandleFromFileTakesTheLastRowOnOrBeforeTheSession) {
  const fs::path p = put("AAPL_5y_1d_yahoo.csv",
                         "timestamp,open,high,low,close,volume\n"
                         "2026-05-27,186.0,188.5,185.25,187.3,1000\n"
                         "2026-05-26,185.0,187.0,184.0,186.1,900\n");
  DailyCandle c = make_candle_from_daily_csv(p, "AAPL", ymd(2026, 5, 27));
  EXPECT_EQ(c.session_date, ymd(2026, 5, 27));
  EXPECT_EQ(c.close.to_string(), "187.3");
  EXPECT_EQ(c.volume.to_string(), "1000");
  EXPECT_EQ(c.source, p.string());
  EXPECT_TRUE(c.data_warning.empty());
  c = make_candle_from_daily_csv(p, "AAPL");
  EXPECT_EQ(c.session_date, ymd(2026, 5, 27));
  EXPECT_TRUE(c.data_warning.empty());
  // The file lags the session: the older row still prices, but says it is another day's.
  c = make_candle_from_daily_csv(p, "AAPL", ymd(2026, 5, 29));
  EXPECT_EQ(c.session_date, ymd(2026, 5, 27));
  EXPECT_EQ(c.data_warning, "Daily price file for AAPL has no row for 2026-05-29; substituted 2026-05-27 from " +
                                p.string() + ".");
  c = make_candle_from_daily_csv(p, "AAPL", ymd(2026, 5, 26));
  EXPECT_EQ(c.close.to_string(), "186.1");
  // The oldest row is May 26, so May 25 has nothing to fall back on; a later row is not used in
  // its place.
  EXPECT_EQ(kind_of_failure([&] { make_candle_from_daily_csv(p, "AAPL", ymd(2026, 5, 25)); }),
            "ValueError: No AAPL daily row on/before 2026-05-25");
}

TEST_F(PriceFiles, CandleWithoutACloseFails) {
  const fs::path p = put("gap.csv", "timestamp,open,high,low,close\n2026-05-27,186.0,188.5,185.25,\n");
  EXPECT_THROW(make_candle_from_daily_csv(p, "GAP"), ValueError);
}

TEST_F(PriceFiles, SyntheticCandleReplacesTheSessionAndLaterRows) {
  const DailyPriceTable h = test::flat_history("A", ymd(2026, 5, 20), 10, 5.0);
  DailyCandle c = test::candle("A", ymd(2026, 5, 25), "6", "7", "5.5", "6.5");
  c.volume = Decimal(1234500);
  const DailyPriceTable t = append_synthetic_candle(h, c);
  // The history covers May 20 to 29. The 5 rows before May 25 stay, the 5 from that day on go, and
  // the candle makes 6.
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(materials::date_text(t.rows.back().date), "2026-05-25");
  EXPECT_EQ(t.rows.back().close, 6.5);
  EXPECT_EQ(t.rows.back().volume, 1234500.0);
}

// Files are added from least to most preferred, and each lookup must move to the newcomer. Five
// years beats one year whatever the case of the name; within one length the lower-case name wins.
TEST_F(PriceFiles, RegimeHistoryNames) {
  EXPECT_EQ(kind_of_failure([&] { historical_daily_path(dir_.path(), "SPY"); }),
            "FileNotFoundError: No daily history CSV found for SPY in " + dir_.path().string());
  put("SPY_1y_1d_regular_hours.csv", "x");
  put("spy_1y_1d_regular_hours.csv", "x");
  EXPECT_EQ(historical_daily_path(dir_.path(), "SPY").filename(), "spy_1y_1d_regular_hours.csv");
  put("SPY_5y_1d_regular_hours.csv", "x");
  EXPECT_EQ(historical_daily_path(dir_.path(), "SPY").filename(), "SPY_5y_1d_regular_hours.csv");
  put("spy_5y_1d_regular_hours.csv", "x");
  EXPECT_EQ(historical_daily_path(dir_.path(), "spy").filename(), "spy_5y_1d_regular_hours.csv");
}

// A lone carriage return ends a line just as CRLF does. Blank lines vanish and symbols are trimmed
// and upper-cased, but the repeated AAPL stays, in file order.
TEST_F(PriceFiles, WatchlistLines) {
  EXPECT_EQ(load_watchlist(put("w.txt", " aapl \r\n\nmsft\rAAPL\n  \n")),
            (std::vector<std::string>{"AAPL", "MSFT", "AAPL"}));
  EXPECT_THROW(load_watchlist(dir_ / "none.txt"), Error);
}

TEST_F(PriceFiles, UpsertReplacesTheSessionRow) {
  const std::string eol(materials::platform_eol());
  const fs::path p = put("p/A.csv",
                         "timestamp,open,high,low,close,volume\n"
                         "2026-05-26,1.0,2.0,0.5,1.5,100\n"
                         "2026-05-27,1.0,2.0,0.5,1.6,52345600\n");
  DailyCandle c = test::candle("A", ymd(2026, 5, 27), "1.1", "2.1", "0.6", "1.7");
  c.volume = Decimal(5);
  upsert_daily_candle_csv(p, c);
  // The untouched row is rewritten too: its volume of 100 comes back as 100.0, because rows are
  // parsed and formatted again rather than copied.
  EXPECT_EQ(read_file_or_throw(p), "timestamp,open,high,low,close,volume" + eol + "2026-05-26,1.0,2.0,0.5,1.5,100.0" +
                                       eol + "2026-05-27,1.1,2.1,0.6,1.7,5.0" + eol);
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
}

TEST_F(PriceFiles, UpsertCreatesAndRewritesCompactStamps) {
  const std::string eol(materials::platform_eol());
  DailyCandle c = test::candle("A", ymd(2026, 5, 27), "1", "2", "0.5", "1.5");
  c.volume = Decimal(52345600);
  const fs::path fresh = dir_ / "new" / "A.csv";
  // The "new" folder does not exist yet, so the upsert has to create it. The large volume must be
  // written in full, without an exponent.
  upsert_daily_candle_csv(fresh, c);
  EXPECT_EQ(read_file_or_throw(fresh),
            "timestamp,open,high,low,close,volume" + eol + "2026-05-27,1.0,2.0,0.5,1.5,52345600.0" + eol);

  // Rows out of order with compact stamps come back sorted by date and dashed, with the candle
  // placed between them.
  const fs::path compact = put("c.csv", "timestamp,open,high,low,close,volume\n20260528,3,3,3,3,1\n20260526,2,2,2,2,1\n");
  upsert_daily_candle_csv(compact, c);
  EXPECT_EQ(read_file_or_throw(compact), "timestamp,open,high,low,close,volume" + eol + "2026-05-26,2.0,2.0,2.0,2.0,1.0" +
                                             eol + "2026-05-27,1.0,2.0,0.5,1.5,52345600.0" + eol +
                                             "2026-05-28,3.0,3.0,3.0,3.0,1.0" + eol);
  const fs::path dated = put("d.csv", "date,open,high,low,close\n2026-05-26,2,2,2,2\n");
  // A "date" file can be loaded but not upserted, and the refusal must leave its bytes as they
  // were.
  EXPECT_THROW(upsert_daily_candle_csv(dated, c), ValueError);
  EXPECT_EQ(read_file_or_throw(dated), "date,open,high,low,close\n2026-05-26,2,2,2,2\n");
}

TEST_F(PriceFiles, ReportCsvTakesTheFirstRowsKeys) {
  const fs::path p = dir_ / "r" / "changes.csv";
  // The second row's "low" is absent from the first row, so it gets no column and is dropped
  // without an error. Commas and quotes force quoting, with inner quotes doubled.
  write_csv(p, {{{"symbol", std::string("A")}, {"change_type", std::string("missing_zone_file")},
                 {"zone_id", std::string()}, {"details", std::string("x, \"y\"")}},
                {{"symbol", std::string("B")}, {"change_type", std::string("new_zone")}, {"zone_id", std::string("Z1")},
                 {"low", 9.4}, {"details", std::string("d")}}});
  EXPECT_EQ(read_file_or_throw(p),
            "symbol,change_type,zone_id,details\r\nA,missing_zone_file,,\"x, \"\"y\"\"\"\r\nB,new_zone,Z1,d\r\n");
  // With no rows there are no keys and so no header; the earlier content is still cleared.
  write_csv(p, {});
  EXPECT_EQ(read_file_or_throw(p), "");
  EXPECT_EQ(csv_value_text(Decimal::from_string("187.30")), "187.30");
  EXPECT_EQ(csv_value_text(true), "True");
  EXPECT_EQ(csv_value_text(ymd(2026, 6, 1)), "2026-06-01");
  EXPECT_EQ(csv_value_text(0.1), "0.1");
}

}  // namespace
}  // namespace orvik::live
