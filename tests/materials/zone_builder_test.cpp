// The zone builder's run over a watchlist, its price files and its command line.
#include "orvik_trader/materials/zone_builder.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "orvik_trader/csv.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/materials/zone_files.h"
#include "orvik_trader/platform/platform.h"
#include "support/temp_dir.h"
#include "zone_fixtures.h"

namespace orvik::materials {
namespace {

namespace fs = std::filesystem;
using testing::day;

// n daily bars of the wavy fixture market ending on `last`.
std::vector<PriceBar> price_bars(std::size_t n, DateTime last) {
  std::vector<PriceBar> out;
  const auto bars = testing::wavy_bars(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = bars[i];
    out.push_back({last - std::chrono::days(static_cast<long>(n - 1 - i)), b.open, b.high, b.low, b.close,
                   b.volume});
  }
  return out;
}

const DateTime kEnd = make_date(2026, 12, 18);

class ZoneBuilderRun : public ::testing::Test {
 protected:
  test::TempDir tmp{"orvik-zones"};
  fs::path week = tmp / "week";
  fs::path prices = week / "04_source_price_data";
  SimulatedClock clock{std::chrono::sys_days{std::chrono::year{2026} / 12 / 19}};
  std::vector<std::string> lines;
  ZoneBuilderOptions options;

  void SetUp() override {
    fs::create_directories(prices);
    options.week_dir = week;
    options.end_date = "2026-12-18";
    options.offline = true;
  }
  void watchlist(const std::string& text) {
    write_file_atomic(tmp / "list.txt", text);
    options.watchlist = tmp / "list.txt";
  }
  void price_file(const std::string& safe, std::size_t rows, DateTime last = kEnd) {
    write_price_file(prices / (safe + "_5y_1d_yahoo.csv"), price_bars(rows, last));
  }
  int run(FetchDailyHistory fetch = {}) {
    ZoneBuilderContext context;
    context.clock = &clock;
    context.today = kEnd;
    context.fetch = std::move(fetch);
    context.out = [this](std::string_view line) { lines.emplace_back(line); };
    return run_zone_builder(options, context);
  }
  CsvTable manifest() {
    return parse_csv(read_file_or_throw(week / "02_balanced_1d_zones" /
                                        "balanced_1d_build_manifest_strict_watchlist_v1_2.csv"));
  }
};

TEST_F(ZoneBuilderRun, BuildsThinAndMissingTickersEachTheirWay) {
  price_file("AAA", 60);
  price_file("THIN", 59);
  price_file("BRK_B", 120);
  watchlist("aaa\n\n  thin \nBRK.B\nnone\n");
  ASSERT_EQ(run(), 0);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Building 1d zones for 4 ticker(s) ...");
  EXPECT_EQ(lines[1].rfind("[zone 1/4] AAA: bars 60; segments ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("; wrote AAA_Balanced_1D_Zones_2pct_V1_2_Pelvar.pine"), std::string::npos);
  EXPECT_EQ(lines[2], "!!! ZONE GUARD THIN: 59 daily bars from cached - too thin for zones, skipping "
                      "(no entries possible in this name this week).");
  EXPECT_EQ(lines[3].rfind("[zone 3/4] BRK.B: bars 120;", 0), 0u);
  // Offline nothing is downloaded, so nothing "failed to download".
  EXPECT_EQ(lines[4], "!!! ZONE GUARD NONE: no price file NONE_5y_1d_yahoo.csv in the week folder (offline: nothing "
                      "is fetched) - skipping this ticker (no entries possible in this name this week).");
  EXPECT_EQ(lines[5], "Wrote V1.2 zone outputs to: " + (week / "02_balanced_1d_zones").string());
  EXPECT_EQ(lines[6], "Built zones for 2 of 4 ticker(s); not built: THIN (too thin for zones: 59 daily bars); NONE "
                      "(no price file NONE_5y_1d_yahoo.csv in the week folder (offline: nothing is fetched)). Zone "
                      "files: " + (week / "02_balanced_1d_zones").string());

  const fs::path zones = week / "02_balanced_1d_zones";
  for (const char* f : {"AAA/AAA_balanced_1d_daily_zones.csv", "AAA/AAA_balanced_1d_zone_segments_unpruned.csv",
                        "AAA/AAA_balanced_1d_zone_segments_2pct.csv", "BRK_B/BRK_B_balanced_1d_daily_zones.csv"})
    EXPECT_TRUE(fs::exists(zones / f)) << f;
  EXPECT_TRUE(fs::exists(week / "03_tradingview_pine_scripts" / "BRK_B_Balanced_1D_Zones_2pct_V1_2_Pelvar.pine"));
  EXPECT_FALSE(fs::exists(zones / "THIN" / "THIN_balanced_1d_daily_zones.csv"));

  const CsvTable m = manifest();
  ASSERT_EQ(m.rows.size(), 4u);
  const std::size_t source = *m.column("source");
  EXPECT_EQ(m.rows[0][source], "cached CSV (this week's folder / bundled)");
  EXPECT_EQ(m.rows[1][source], "TOO THIN FOR ZONES (cached; Yahoo+FMP+IBKR best was 59 bars)");
  EXPECT_EQ(m.rows[1][*m.column("daily_bars")], "59");
  EXPECT_EQ(m.rows[3][source], "DOWNLOAD FAILED (RuntimeError)");
  EXPECT_EQ(m.rows[3][*m.column("source_csv")], "");
  EXPECT_EQ(m.rows[0][*m.column("start_date")], "2021-12-08");

  // The daily zones file: capped bounds beside the engine's, dates as days.
  const CsvTable z = parse_csv(read_file_or_throw(zones / "AAA/AAA_balanced_1d_daily_zones.csv"));
  ASSERT_FALSE(z.rows.empty());
  EXPECT_EQ(z.header.front(), "ticker");
  EXPECT_EQ(z.header.back(), "width_pct");
  EXPECT_EQ(z.rows[0][0], "AAA");
  EXPECT_EQ(z.rows[0][*z.column("as_of")].size(), 10u);

  const CsvTable w = parse_csv(read_file_or_throw(zones / "balanced_1d_width_summary_strict_watchlist_v1_2.csv"));
  std::vector<std::string> versions;
  for (const CsvRow& r : w.rows) versions.push_back(r[0] + " " + r[1]);
  EXPECT_EQ(versions, (std::vector<std::string>{"AAA balanced_unpruned", "AAA balanced_pruned_2pct_width_cap_2pct",
                                                "BRK.B balanced_unpruned",
                                                "BRK.B balanced_pruned_2pct_width_cap_2pct"}));
}

TEST_F(ZoneBuilderRun, EmptyWatchlistWritesEmptyTables) {
  watchlist("\n  \n");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(lines.front(), "Building 1d zones for 0 ticker(s) ...");
  const fs::path zones = week / "02_balanced_1d_zones";
  EXPECT_EQ(read_file_or_throw(zones / "balanced_1d_width_summary_strict_watchlist_v1_2.csv"), platform_eol());
  EXPECT_EQ(read_file_or_throw(zones / "balanced_1d_build_manifest_strict_watchlist_v1_2.csv"), platform_eol());
}

TEST_F(ZoneBuilderRun, AnUnreadablePriceFileFailsThatTickerOnly) {
  price_file("AAA", 70);
  price_file("ZZZ", 70);
  watchlist("AAA\nBAD\nWORD\nZZZ\n");
  // No volume column, and long enough not to count as thin.
  std::string text = "timestamp,open,high,low,close\n";
  for (int i = 0; i < 70; ++i) text += "2024-01-01,1,2,0.5,1\n";
  write_file_atomic(prices / "BAD_5y_1d_yahoo.csv", text);
  // One word where a price belongs.
  price_file("WORD", 70);
  std::string word = read_file_or_throw(prices / "WORD_5y_1d_yahoo.csv");
  const std::size_t row = word.find('\n', word.find('\n') + 1) + 1;  // the second data row
  const std::size_t close = word.find(',', word.find(',', word.find(',', word.find(',', row) + 1) + 1) + 1) + 1;
  word.replace(close, word.find(',', close) - close, "abc");
  write_file_atomic(prices / "WORD_5y_1d_yahoo.csv", word);

  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(fs::exists(week / "02_balanced_1d_zones/AAA/AAA_balanced_1d_daily_zones.csv"));
  EXPECT_TRUE(fs::exists(week / "02_balanced_1d_zones/ZZZ/ZZZ_balanced_1d_daily_zones.csv"));
  const std::string word_file = (prices / "WORD_5y_1d_yahoo.csv").string();
  EXPECT_THAT(lines, ::testing::Contains("!!! ZONE GUARD WORD: price file " + word_file +
                                         " has a 'close' value that is no number: 'abc' - skipping this ticker (no "
                                         "entries possible in this name this week)."));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("!!! ZONE GUARD BAD: price file ")));
  EXPECT_THAT(lines.back(), ::testing::StartsWith("Built zones for 2 of 4 ticker(s); not built: BAD (price file "));
  const CsvTable m = manifest();
  ASSERT_EQ(m.rows.size(), 4u);
  EXPECT_EQ(m.rows[2][*m.column("source")], "PRICE FILE UNREADABLE (ValueError)");
}

TEST_F(ZoneBuilderRun, ARunThatBuildsNothingExitsNonZeroAndSaysSo) {
  price_file("THIN", 20);
  watchlist("THIN\nNONE\n");
  EXPECT_EQ(run(), 1);
  EXPECT_THAT(lines.back(), ::testing::StartsWith("!!! Built zones for 0 of 2 ticker(s); not built: THIN (too thin for "
                                                  "zones: 20 daily bars); NONE (no price file"));
}

TEST_F(ZoneBuilderRun, MissingWatchlistEndsTheRunBeforeAnyTicker) {
  options.watchlist = tmp / "nope.txt";
  EXPECT_THROW(run(), Error);
  EXPECT_TRUE(fs::is_directory(week / "02_balanced_1d_zones"));
  EXPECT_TRUE(lines.empty());
}

TEST_F(ZoneBuilderRun, AWeekFolderThatIsNotThereEndsTheRunNamingItAndCreatesNothing) {
  price_file("AAA", 70);
  watchlist("AAA\n");
  write_file_atomic(tmp / "plain-file", "x");
  for (const auto& [dir, words] : std::vector<std::pair<fs::path, std::string>>{
           {tmp / "no-such-week", "does not exist"}, {tmp / "plain-file", "is not a folder"}}) {
    SCOPED_TRACE(dir.string());
    for (const bool own_watchlist : {true, false}) {
      options.week_dir = dir;
      options.watchlist = own_watchlist ? std::optional(tmp / "list.txt") : std::nullopt;
      try {
        run();
        ADD_FAILURE() << "no failure";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "FileNotFoundError");
        EXPECT_EQ(std::string(e.what()), "the week folder " + dir.string() + " " + words);
      }
    }
    EXPECT_FALSE(fs::is_directory(dir));
    EXPECT_TRUE(lines.empty());
  }
}

TEST_F(ZoneBuilderRun, ThinHistoryLeavesOlderZoneFiles) {
  price_file("AAA", 20);
  fs::create_directories(week / "02_balanced_1d_zones/AAA");
  write_file_atomic(week / "02_balanced_1d_zones/AAA/AAA_balanced_1d_daily_zones.csv", "old");
  watchlist("AAA\n");
  ASSERT_EQ(run(), 1);  // nothing was built
  EXPECT_EQ(read_file_or_throw(week / "02_balanced_1d_zones/AAA/AAA_balanced_1d_daily_zones.csv"), "old");
}

TEST_F(ZoneBuilderRun, FetchedHistoryIsKeptToTheWindowAndWritten) {
  options.offline = false;
  options.start_date = "2026-10-01";
  watchlist("BRK.B\n");
  std::string asked;
  ASSERT_EQ(run([&](const std::string& symbol, const std::string& start, const std::string& end, const Status&) {
              asked = symbol + " " + start + " " + end;
              return FetchedHistory{price_bars(150, kEnd + std::chrono::days(3)), "fmp"};
            }),
            0);
  EXPECT_EQ(asked, "BRK-B 2026-10-01 2026-12-18");
  const Frame f = load_ohlcv(prices / "BRK_B_5y_1d_yahoo.csv");
  EXPECT_EQ(f.index.front(), make_date(2026, 10, 1));
  EXPECT_EQ(f.index.back(), kEnd);
  EXPECT_EQ(manifest().rows[0][2], "FMP historical-price-eod/full");
  // The pause after a fetched file went through the clock.
  EXPECT_EQ(clock.utc_now(), std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} +
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(Seconds(0.2)));
}

TEST_F(ZoneBuilderRun, RefreshWithAFailedFetchFallsBackToTheStaleFile) {
  options.offline = false;
  options.refresh = true;
  price_file("AAA", 80);
  watchlist("AAA\n");
  ASSERT_EQ(run([](const std::string&, const std::string&, const std::string&, const Status&) -> FetchedHistory {
              throw Error("no route", "URLError");
            }),
            0);
  EXPECT_EQ(manifest().rows[0][2], "cached CSV (older than the window; no licensed refresh available)");
}

TEST_F(ZoneBuilderRun, OfflineBuildsFromAnOldFileWithoutFetching) {
  price_file("AAA", 90, kEnd - std::chrono::days(40));
  watchlist("AAA\n");
  options.refresh = true;  // offline never fetches, even when asked to refresh
  bool fetched = false;
  ASSERT_EQ(run([&](const std::string&, const std::string&, const std::string&, const Status&) {
              fetched = true;
              return FetchedHistory{};
            }),
            0);
  EXPECT_FALSE(fetched);
  EXPECT_EQ(manifest().rows[0][2], "cached CSV (older than the window; no licensed refresh available)");
  EXPECT_EQ(lines[1].rfind("[zone 1/1] AAA: bars 90;", 0), 0u);
}

TEST_F(ZoneBuilderRun, PriceFileThatCannotBeWrittenSkipsTheTicker) {
  options.offline = false;
  // A folder where the price file belongs: the fetched rows cannot replace it.
  fs::create_directories(prices / "AAA_5y_1d_yahoo.csv");
  price_file("BBB", 70);
  watchlist("AAA\nBBB\n");
  ASSERT_EQ(run([](const std::string&, const std::string&, const std::string&, const Status&) {
              return FetchedHistory{price_bars(80, kEnd), "ibkr"};
            }),
            0);
  EXPECT_EQ(lines[1].rfind("!!! ZONE GUARD AAA: price download FAILED (OSError: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("[zone 2/2] BBB: bars 70;", 0), 0u) << lines[2];
  EXPECT_EQ(manifest().rows[0][2], "DOWNLOAD FAILED (OSError)");
}

TEST(ZoneBuilderDates, DefaultWindow) {
  EXPECT_EQ(default_dates(std::string("2024-03-01"), std::nullopt, day(0)),
            (std::pair<std::string, std::string>{"2019-02-19", "2024-03-01"}));
  // 29 February five years back is 28 February.
  EXPECT_EQ(default_dates(std::string("2024-02-29"), std::nullopt, day(0)).first, "2019-02-18");
  EXPECT_EQ(default_dates(std::nullopt, std::string("2020-01-01"), make_date(2026, 12, 19)),
            (std::pair<std::string, std::string>{"2020-01-01", "2026-12-19"}));
  EXPECT_FALSE(parse_ymd("2024-02-30"));
  EXPECT_FALSE(parse_ymd("2024-2-3"));
}

TEST(ZoneBuilderFiles, DefaultWatchlistIsTheLastStrictList) {
  test::TempDir tmp;
  EXPECT_EQ(default_watchlist(tmp.path()), tmp / "Tickers.txt");
  fs::create_directories(tmp / "01_active_watchlist");
  for (const char* name : {"paper_trade_symbols_active_2024_STRICT.txt", "paper_trade_symbols_active_2025_STRICT_v2.txt",
                           "paper_trade_symbols_active_2026_loose.txt", "paper_trade_watchlist_active_2027_STRICT.csv"})
    write_file_atomic(tmp / "01_active_watchlist" / name, "X\n");
  EXPECT_EQ(default_watchlist(tmp.path()), tmp / "01_active_watchlist/paper_trade_symbols_active_2025_STRICT_v2.txt");
}

TEST(ZoneBuilderFiles, CachedFileReuse) {
  test::TempDir tmp;
  struct Case {
    std::size_t rows;
    int days_before_end;
    bool usable;
  };
  for (const Case& c : std::vector<Case>{{30, 10, true}, {30, 11, false}, {29, 0, false}, {40, -3, true}}) {
    const fs::path p = tmp / "p.csv";
    write_price_file(p, price_bars(c.rows, kEnd - std::chrono::days(c.days_before_end)));
    EXPECT_EQ(cached_csv_usable(p, kEnd), c.usable) << c.rows << " rows, " << c.days_before_end << " days";
  }
  write_file_atomic(tmp / "bad.csv", "timestamp,open\nnot a date,1\n");
  EXPECT_FALSE(cached_csv_usable(tmp / "bad.csv", kEnd));
  EXPECT_FALSE(cached_csv_usable(tmp / "missing.csv", kEnd));
}

TEST(ZoneBuilderFiles, LoadOhlcvReadsDatesAndSorts) {
  test::TempDir tmp;
  write_file_atomic(tmp / "a.csv",
                    "timestamp,open,high,low,close,volume,extra\n 20240103 ,1,2,0.5,1.5,100,x\n20240102,1,2,0.5,1.5,,y\n");
  const Frame a = load_ohlcv(tmp / "a.csv");
  EXPECT_EQ(a.index, (std::vector<DateTime>{make_date(2024, 1, 2), make_date(2024, 1, 3)}));
  EXPECT_EQ(a.names, (std::vector<std::string>{"Open", "High", "Low", "Close", "Volume"}));
  EXPECT_TRUE(std::isnan((*a.find("Volume"))[0]));

  write_file_atomic(tmp / "b.csv", "timestamp,open,high,low,close,volume\n2024-01-02 23:00:00-05:00,1,2,0.5,1.5,1\n"
                                   "2024-01-02T09:30:00Z,1,2,0.5,1.5,1\n");
  const Frame b = load_ohlcv(tmp / "b.csv");
  EXPECT_EQ(b.index[0], make_date(2024, 1, 2) + std::chrono::hours(9) + std::chrono::minutes(30));
  EXPECT_EQ(b.index[1], make_date(2024, 1, 3) + std::chrono::hours(4));

  write_file_atomic(tmp / "c.csv", "timestamp,open,high,low,close\n2024-01-02,1,2,0.5,1.5\n");
  try {
    load_ohlcv(tmp / "c.csv");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("missing columns: ['volume']"), std::string::npos);
  }
  write_file_atomic(tmp / "d.csv", "timestamp,open,high,low,close,volume\n2024-13-02,1,2,0.5,1.5,1\n");
  EXPECT_THROW(load_ohlcv(tmp / "d.csv"), ValueError);
  write_file_atomic(tmp / "e.csv", "timestamp,open,high,low,close,volume\n2024-01-02,1,two,0.5,1.5,1\n");
  EXPECT_THROW(load_ohlcv(tmp / "e.csv"), ValueError);
}

TEST(ZoneBuilderFiles, BarCountIsLinesAfterTheHeader) {
  test::TempDir tmp;
  write_file_atomic(tmp / "a.csv", "h\n1\n2");
  EXPECT_EQ(price_file_bars(tmp / "a.csv"), 2u);
  write_file_atomic(tmp / "b.csv", "h\r\n1\r\n");
  EXPECT_EQ(price_file_bars(tmp / "b.csv"), 1u);
  write_file_atomic(tmp / "c.csv", "");
  EXPECT_EQ(price_file_bars(tmp / "c.csv"), 0u);
}

TEST(ZoneBuilderArgs, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string names = {};  // what the one line must name
  };
  for (const Case& c : std::vector<Case>{{{}, 2, "--week-dir is required"},
                                          {{"--week-dir"}, 2, "--week-dir"},
                                          {{"--week-dir", "w", "--end-date", "2024-02-30"}, 2, "--end-date: '2024-02-30'"},
                                          {{"--week-dir", "w", "--start-date", "soon"}, 2, "--start-date: 'soon'"},
                                          {{"--week-dir", "w", "--bogus"}, 2, "--bogus"},
                                          // A mistyped flag is named as that, not as a missing --week-dir.
                                          {{"--ofline"}, 2, "--ofline"},
                                          {{"--help"}, 0}}) {
    std::ostringstream out, err;
    const auto r = parse_args(c.args, out, err);
    ASSERT_TRUE(std::holds_alternative<int>(r));
    EXPECT_EQ(std::get<int>(r), c.status);
    if (c.status == 2) {
      // One line: what was wrong, then where to look.
      const std::string e = err.str();
      EXPECT_EQ(e.rfind("OrvikTraderZones: error: ", 0), 0u) << e;
      EXPECT_NE(e.find(" -- see --help\n"), std::string::npos) << e;
      EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
      EXPECT_NE(e.find(c.names), std::string::npos) << e;
      if (c.names == "--ofline") {
        EXPECT_EQ(e.find("--week-dir"), std::string::npos) << e;
      }
      EXPECT_TRUE(out.str().empty());
    } else {
      EXPECT_NE(out.str().find("Sivra V1.2 strict balanced 1D zone builder."), std::string::npos);
      EXPECT_NE(out.str().find("never fetch prices"), std::string::npos);
    }
  }
  std::ostringstream out, err;
  const auto r = parse_args({"--week-dir", "w", "--watchlist", "l.txt", "--start-date", "2020-01-01", "--refresh", "--offline"},
                            out, err);
  ASSERT_TRUE(std::holds_alternative<ZoneBuilderOptions>(r));
  const auto& o = std::get<ZoneBuilderOptions>(r);
  EXPECT_EQ(o.week_dir, "w");
  EXPECT_EQ(o.watchlist, fs::path("l.txt"));
  EXPECT_EQ(o.start_date, "2020-01-01");
  EXPECT_FALSE(o.end_date);
  EXPECT_TRUE(o.refresh && o.offline);
}

// The program itself, offline, over the shipped demo price files.
TEST(E2EZoneBuilder, OfflineRunOverTheDemoPriceFiles) {
  test::TempDir tmp;
  const fs::path week = tmp / "week";
  fs::create_directories(week / "04_source_price_data");
  for (const auto& entry : fs::directory_iterator(fs::path(ORVIK_TEST_DATA_DIR) / "prices"))
    if (entry.path().extension() == ".csv")
      fs::copy_file(entry.path(), week / "04_source_price_data" / entry.path().filename());
  const std::string program = std::string(ORVIK_BINARY_DIR) + "/apps/OrvikTraderZones";
  platform::ChildOptions within_minutes;
  within_minutes.timeout = std::chrono::minutes(5);
  const platform::ChildResult r = platform::run_child(
      {program, "--week-dir", week.string(), "--watchlist", std::string(ORVIK_TEST_DATA_DIR) + "/prices/watchlist.txt",
       "--end-date", "2026-12-18", "--offline"},
      within_minutes);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  for (const char* expect : {"Building 1d zones for 7 ticker(s) ...", "[zone 1/7] TRND: bars 1260;",
                             "[zone 5/7] BRK.B: bars 1260;", "!!! ZONE GUARD THIN: 45 daily bars from cached",
                             "!!! ZONE GUARD MISSING: no price file MISSING_5y_1d_yahoo.csv in the week folder",
                             "Built zones for 5 of 7 ticker(s); not built: THIN (too thin for zones: 45 daily bars); "
                             "MISSING ("})
    EXPECT_NE(r.stdout_text.find(expect), std::string::npos) << expect << "\n" << r.stdout_text;
  EXPECT_TRUE(fs::exists(week / "02_balanced_1d_zones/BRK_B/BRK_B_balanced_1d_daily_zones.csv"));

  // A mistyped week folder fails the run by name, with nothing built or created.
  const fs::path typo = tmp / "weak";
  const platform::ChildResult missing = platform::run_child(
      {program, "--week-dir", typo.string(), "--watchlist", std::string(ORVIK_TEST_DATA_DIR) + "/prices/watchlist.txt",
       "--offline"},
      within_minutes);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.stderr_text.find("the week folder " + typo.string() + " does not exist"), std::string::npos)
      << missing.stderr_text;
  EXPECT_FALSE(fs::exists(typo));

  const platform::ChildResult usage = platform::run_child({program, "--offline"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.stderr_text.find("--week-dir"), std::string::npos);
  EXPECT_NE(usage.stderr_text.find(" -- see --help\n"), std::string::npos) << usage.stderr_text;
  EXPECT_EQ(std::count(usage.stderr_text.begin(), usage.stderr_text.end(), '\n'), 1) << usage.stderr_text;
  EXPECT_TRUE(usage.stdout_text.empty());

  // Nothing built: the closing line says so, and the exit says so.
  write_file_atomic(tmp / "none.txt", "NOPE\n");
  const platform::ChildResult none = platform::run_child(
      {program, "--week-dir", typo.parent_path().string() + "/week", "--watchlist", (tmp / "none.txt").string(),
       "--end-date", "2026-12-18", "--offline"},
      within_minutes);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.stdout_text.find("!!! Built zones for 0 of 1 ticker(s)"), std::string::npos) << none.stdout_text;
  EXPECT_NE(none.stderr_text.find("OrvikTraderZones: no ticker's zones could be built"), std::string::npos);

  const platform::ChildResult version = platform::run_child({program, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.stdout_text.rfind("OrvikTraderZones ", 0), 0u) << version.stdout_text;
}

}  // namespace
}  // namespace orvik::materials
