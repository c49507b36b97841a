// Tickers built side by side leave what a one-ticker-at-a-time run leaves: the same files
// byte for byte, the same lines in the same order, the same failure.
#include "orvik_trader/materials/zone_builder.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <random>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvik_trader/csv.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/materials/zone_build_pool.h"
#include "orvik_trader/materials/zone_engine/engine.h"
#include "orvik_trader/materials/zone_segments.h"
#include "support/temp_dir.h"
#include "zone_fixtures.h"

namespace orvik::materials {
namespace {

namespace fs = std::filesystem;

const DateTime kEnd = make_date(2026, 12, 18);

std::vector<PriceBar> price_bars(std::size_t n) {
  std::vector<PriceBar> out;
  const auto bars = testing::wavy_bars(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = bars[i];
    out.push_back({kEnd - std::chrono::days(static_cast<long>(n - 1 - i)), b.open, b.high, b.low, b.close,
                   b.volume});
  }
  return out;
}

// What a run left and said, or the failure it ended with.
struct RunResult {
  std::map<std::string, std::string> files;  // path under the week folder -> content
  std::vector<std::string> lines;
  std::string failure;  // describe() of the error that ended the run
};

class ZoneBuildWorkers : public ::testing::Test {
 protected:
  test::TempDir tmp{"orvik-zone-workers"};
  fs::path week = tmp / "week";
  fs::path prices = week / "04_source_price_data";
  SimulatedClock clock{std::chrono::sys_days{std::chrono::year{2026} / 12 / 19}};

  void SetUp() override { fs::create_directories(prices); }

  void price_file(const std::string& safe, std::size_t rows) {
    write_price_file(prices / (safe + "_5y_1d_yahoo.csv"), price_bars(rows));
  }

  // Runs in the same week folder each time (the manifest names its paths), starting from
  // the price files alone.
  RunResult run(const std::string& watchlist, std::size_t workers, const std::function<void()>& prepare = {}) {
    for (const char* dir : {"02_balanced_1d_zones", "03_tradingview_pine_scripts"}) fs::remove_all(week / dir);
    if (prepare) prepare();
    write_file_atomic(tmp / "list.txt", watchlist);
    ZoneBuilderOptions options;
    options.week_dir = week;
    options.watchlist = tmp / "list.txt";
    options.end_date = "2026-12-18";
    options.offline = true;
    RunResult result;
    ZoneBuilderContext context;
    context.clock = &clock;
    context.today = kEnd;
    context.max_workers = workers;
    context.out = [&result](std::string_view line) { result.lines.emplace_back(line); };
    try {
      EXPECT_EQ(run_zone_builder(options, context), 0);
    } catch (const std::exception& e) {
      result.failure = describe(e);
    }
    for (const auto& entry : fs::recursive_directory_iterator(week))
      if (entry.is_regular_file())
        result.files[fs::relative(entry.path(), week).string()] = read_file_or_throw(entry.path());
    return result;
  }

  void expect_same(const RunResult& serial, const RunResult& parallel) {
    EXPECT_EQ(parallel.lines, serial.lines);
    EXPECT_EQ(parallel.failure, serial.failure);
    std::vector<std::string> serial_names, parallel_names;
    for (const auto& [name, text] : serial.files) serial_names.push_back(name);
    for (const auto& [name, text] : parallel.files) parallel_names.push_back(name);
    ASSERT_EQ(parallel_names, serial_names);
    for (const auto& [name, text] : serial.files) EXPECT_TRUE(parallel.files.at(name) == text) << name;
  }
};

// The first ticker has the longest history, so later ones finish first and their lines
// must wait; a thin, a missing and a repeated ticker (two spellings of one folder) are
// reported in their places.
TEST_F(ZoneBuildWorkers, SideBySideRunMatchesOneAtATime) {
  price_file("LONG", 420);
  price_file("AAA", 90);
  price_file("THIN", 40);
  price_file("BRK_B", 130);
  price_file("CCC", 75);
  const std::string list = "LONG\nAAA\nTHIN\nBRK.B\nNONE\nCCC\nbrk.b\n";
  const RunResult serial = run(list, 1);
  ASSERT_EQ(serial.failure, "");
  ASSERT_EQ(serial.lines.size(), 10u);  // with the closing line
  EXPECT_EQ(serial.lines[1].rfind("[zone 1/7] LONG:", 0), 0u) << serial.lines[1];
  EXPECT_TRUE(serial.files.count("02_balanced_1d_zones/CCC/CCC_balanced_1d_daily_zones.csv"));
  for (std::size_t workers : {2u, 7u}) {
    SCOPED_TRACE(workers);
    expect_same(serial, run(list, workers));
  }
}

// A failure the builder does not handle (here a zones file it cannot write) ends the run
// at the first such ticker in watchlist order, after the lines of the tickers before it,
// whichever worker fails first. A price file that cannot be read is that ticker's own
// failure and is reported in its place.
TEST_F(ZoneBuildWorkers, FailureIsTheFirstInWatchlistOrder) {
  price_file("LONG", 420);
  price_file("AAA", 80);
  price_file("CCC", 80);
  price_file("DDD", 80);
  std::string no_volume = "timestamp,open,high,low,close\n";
  for (int i = 0; i < 70; ++i) no_volume += "2024-01-01,1,2,0.5,1\n";
  write_file_atomic(prices / "BAD_5y_1d_yahoo.csv", no_volume);
  // A folder where CCC's zones file goes: writing it fails.
  const auto block = [this] { fs::create_directories(week / "02_balanced_1d_zones/CCC/CCC_balanced_1d_daily_zones.csv"); };
  const std::string list = "LONG\nAAA\nBAD\nCCC\nDDD\n";
  const RunResult serial = run(list, 1, block);
  EXPECT_NE(serial.failure.find("CCC_balanced_1d_daily_zones.csv"), std::string::npos) << serial.failure;
  ASSERT_EQ(serial.lines.size(), 4u);
  EXPECT_EQ(serial.lines[2].rfind("[zone 2/5] AAA:", 0), 0u) << serial.lines[2];
  EXPECT_EQ(serial.lines[3].rfind("!!! ZONE GUARD BAD: price file ", 0), 0u) << serial.lines[3];
  EXPECT_NE(serial.lines[3].find("is missing columns: ['volume']"), std::string::npos) << serial.lines[3];
  for (std::size_t workers : {2u, 5u}) {
    SCOPED_TRACE(workers);
    const RunResult parallel = run(list, workers, block);
    EXPECT_EQ(parallel.lines, serial.lines);
    EXPECT_EQ(parallel.failure, serial.failure);
    // The tickers before the failure have their files; the run's tables are not written.
    EXPECT_TRUE(parallel.files.count("02_balanced_1d_zones/AAA/AAA_balanced_1d_daily_zones.csv"));
    EXPECT_FALSE(parallel.files.count("02_balanced_1d_zones/balanced_1d_build_manifest_strict_watchlist_v1_2.csv"));
  }
}

// The zones file written piece by piece is the zones text, over several pieces, with each
// line ending as asked.
TEST(ZoneTableFile, WrittenInPiecesIsTheWholeText) {
  test::TempDir tmp{"orvik-zone-table"};
  std::vector<ZoneHistoryRow> history;
  for (int i = 0; i < 3200; ++i) {
    ZoneHistoryRow z;
    z.as_of = testing::day(i / 40);
    z.zone_id = "Z" + std::to_string(1000 + i % 40);
    z.zone_type = "liquidity_sweep_low";
    z.status = "active";
    z.price_low = 100.0 + i * 0.01;
    z.price_high = z.price_low + 1.5;
    z.price_mid = (z.price_low + z.price_high) / 2.0;
    z.strength_score = 1.0 / (i + 3);
    z.last_touch_at = testing::day(i / 80);
    z.hover_text = i % 2 ? "<b>Support</b><br>held, twice" : "plain";  // the first is quoted
    history.push_back(z);
  }
  history[5].price_low = history[5].price_high = history[5].price_mid = 0.0;  // no width_pct
  const std::vector<ZoneRow> rows = cap_zone_widths("AAA", history);
  ASSERT_FALSE(rows[5].width_pct);
  for (const std::string_view eol : {std::string_view("\n"), std::string_view("\r\n")}) {
    write_zone_table(tmp.path() / "zones.csv", rows, eol);
    EXPECT_TRUE(read_file_or_throw(tmp.path() / "zones.csv") == zone_table_csv(rows, eol));
  }
  write_zone_table(tmp.path() / "zones.csv", std::vector<ZoneRow>{}, "\n");
  EXPECT_EQ(read_file_or_throw(tmp.path() / "zones.csv"), zone_table_csv(std::vector<ZoneRow>{}, "\n"));
}

// The builds running at once never take more than the memory budget together, however
// many workers wait; a build larger than the whole budget still runs, alone.
TEST(ZoneBuildPool, RunningBuildsStayWithinTheMemoryBudget) {
  struct Case {
    std::size_t budget;
    std::vector<std::size_t> bytes;
    std::size_t most_at_once;
  };
  for (const Case& c : {Case{10, {6, 6, 6, 6}, 1}, Case{10, {3, 3, 3, 3, 3, 3}, 3}, Case{10, {4, 25, 4, 4}, 2},
                        Case{100, {5, 5, 5, 5}, 4}}) {
    SCOPED_TRACE(::testing::Message() << "budget " << c.budget << ", first " << c.bytes[0]);
    std::mutex mutex;
    std::size_t running = 0, running_bytes = 0, most = 0;
    std::vector<std::size_t> started;
    bool over = false;
    {
      BuildPool pool(4, c.budget, [&](std::size_t i) {
        {
          std::lock_guard lock(mutex);
          started.push_back(i);
          ++running;
          running_bytes += c.bytes[i];
          most = std::max(most, running);
          over = over || (running > 1 && running_bytes > c.budget);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(mutex);
        --running;
        running_bytes -= c.bytes[i];
      });
      for (std::size_t i = 0; i < c.bytes.size(); ++i) pool.submit(i, c.bytes[i]);
    }
    EXPECT_FALSE(over);
    EXPECT_LE(most, c.most_at_once);
    std::vector<std::size_t> each(c.bytes.size());
    for (std::size_t i = 0; i < each.size(); ++i) each[i] = i;
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, each);
  }
}

// The compact history the builder keeps is the engine's history row for row: the same
// zones file, segments and width summaries as the rows _snapshot makes.
TEST(ZoneTableFile, CompactHistoryWritesWhatTheHistoryRowsWrite) {
  for (const std::size_t n : {80u, 420u}) {
    SCOPED_TRACE(n);
    DynamicZoneEngine engine(balanced_config());
    const ZoneFeatures f = engine.add_features(testing::bar_frame(testing::wavy_bars(n)));
    const std::vector<ZoneRow> rows = cap_zone_widths("BRK.B", DynamicZoneEngine(balanced_config()).build_zone_history(f));
    ZoneTable table;
    table.ticker = "BRK.B";
    table.history = engine.build_zone_table(f);
    ASSERT_EQ(table.size(), rows.size());
    ASSERT_FALSE(rows.empty());
    test::TempDir tmp{"orvik-zone-table"};
    for (const std::string_view eol : {std::string_view("\n"), std::string_view("\r\n")}) {
      const std::string text = zone_table_csv(rows, eol);
      EXPECT_TRUE(zone_table_csv(table, eol) == text);
      write_zone_table(tmp.path() / "zones.csv", table, eol);
      EXPECT_TRUE(read_file_or_throw(tmp.path() / "zones.csv") == text);
    }
    EXPECT_EQ(segment_rows(segment_lifecycle(table), false), segment_rows(segment_lifecycle(rows), false));
    EXPECT_EQ(segment_rows(segment_lifecycle(table, 3), false), segment_rows(segment_lifecycle(rows, 3), false));
    EXPECT_EQ(width_summary_row(*width_summary(table, "v")), width_summary_row(*width_summary("BRK.B", rows, "v")));
    const std::set<std::string> some{rows.front().zone.zone_id, rows.back().zone.zone_id};
    std::vector<ZoneRow> of_some;
    for (const ZoneRow& r : rows)
      if (some.count(r.zone.zone_id)) of_some.push_back(r);
    EXPECT_EQ(width_summary_row(*width_summary(table, "v", &some)),
              width_summary_row(*width_summary("BRK.B", of_some, "v")));
    const ZoneHistoryRow first = table.history.expand(table.history.rows.front());
    EXPECT_EQ(first.hover_text, rows.front().zone.hover_text);
    EXPECT_EQ(first.color, rows.front().zone.color);
  }
}

// Every number of the zones file is float_text's text of it, and every score of the hover
// text is rounded to two decimals as printf rounds: over prices, scores, whole numbers,
// ties and far magnitudes alike.
TEST(ZoneTableFile, NumbersAreWrittenAsFloatTextAndScoresAsTwoDecimals) {
  std::mt19937_64 random(20261227);
  std::vector<double> values{0.0, -0.0, 1.0, 100.0, 0.125, 0.375, 0.995, 0.005, 1e-4, 9.9999e-5, 1e-5, 0.5,
                             1e14, 1e15, 999999999999999.9, 1e16, 123456789.0, -2.5, 1e300, 5e-324,
                             std::nan(""), std::numeric_limits<double>::infinity()};
  std::uniform_real_distribution<double> unit(0.0, 1.0), price(0.5, 5000.0), exponent(-12.0, 18.0);
  for (int i = 0; i < 3000; ++i) {
    values.push_back(unit(random));
    values.push_back(price(random));
    values.push_back(std::round(unit(random) * 1000.0) / 1000.0);  // near two-decimal ties
    values.push_back((unit(random) - 0.5) * std::pow(10.0, exponent(random)));
  }
  std::vector<ZoneRow> rows;
  for (double v : values) {
    ZoneRow r;
    r.ticker = "X";
    r.zone.price_low = r.zone.price_high = r.zone.price_mid = r.zone.strength_score = r.zone.age_score = v;
    r.low = r.high = r.center = r.width = v;
    r.width_pct = v;
    rows.push_back(r);
  }
  const CsvTable t = parse_csv(zone_table_csv(rows, "\n"));
  ASSERT_EQ(t.rows.size(), values.size());
  const std::size_t low = *t.column("price_low"), pct = *t.column("width_pct");
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(t.rows[i][low], float_text(values[i])) << i;
    EXPECT_EQ(t.rows[i][pct], float_text(values[i])) << i;
  }
  for (double v : values) {
    std::string hover;
    append_hover_text(hover, "T", "active", v, 0.0, 1, 0.0, 0.0, 0.0, "2024-01-01", "2024-01-01", "why");
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    ASSERT_EQ(r.ec, std::errc());
    EXPECT_NE(hover.find("<br>Strength: " + std::string(buf, r.ptr) + "<br>"), std::string::npos) << v << " " << hover;
  }
}

}  // namespace
}  // namespace orvik::materials
