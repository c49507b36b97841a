// After-close maintenance end to end: the broker simulator behind the real gateway under the
// simulated clock, a temporary week folder, and stand-in zone builder programs that succeed,
// fail or hang.
#include "orvik_trader/live/v1_4/sessions/after_close_maintenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <fmt/format.h>

#include "live/v1_4_fixtures.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/csv.h"
#include "orvik_trader/files.h"
#include "orvik_trader/text.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "support/data_folder.h"
#include "tws_sim/sim.h"

namespace orvik::live {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::eastern;
using test_support::write_text;

Date ymd(int y, unsigned m, unsigned d) { return date::year{y} / date::month{m} / date::day{d}; }

std::string day_text(date::sys_days d) { return iso_date(Date(d)); }

// A daily price file of `n` sessions ending on `last`, closes rising by one.
std::string price_file(Date last, int n, double first_close = 100.0) {
  std::string out = "timestamp,open,high,low,close,volume\n";
  for (int i = 0; i < n; ++i) {
    const date::sys_days d = date::sys_days(last) - date::days(n - 1 - i);
    const double c = first_close + i;
    out += fmt::format("{},{},{},{},{},1000\n", day_text(d), c, c + 1, c - 1, c);
  }
  return out;
}

broker::tws::Bar daily_bar(Date day, const char* close) {
  broker::tws::Bar b;
  b.date = fmt::format("{:04}{:02}{:02}", int(day.year()), unsigned(day.month()), unsigned(day.day()));
  b.open = b.high = b.low = b.close = decimal_from(close);
  b.volume = decimal_from("7");
  b.wap = decimal_from(close);
  b.bar_count = 1;
  return b;
}

// Bars of 29 May and 1 to 4 June 2026.
std::vector<broker::tws::Bar> five_days(const char* close) {
  std::vector<broker::tws::Bar> out;
  for (Date d : {ymd(2026, 5, 29), ymd(2026, 6, 1), ymd(2026, 6, 2), ymd(2026, 6, 3), ymd(2026, 6, 4)})
    out.push_back(daily_bar(d, close));
  return out;
}

fs::path stub_program(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path file = dir / name;
  write_text(file, "#!/bin/sh\n" + body + "\n");
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class MaintenanceTest : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    broker::reset_connect_stamps_for_tests();
    set_event_dispatcher([this](std::string_view t, std::string_view m, const json&) {
      events.push_back(std::string(t) + ": " + std::string(m));
    });
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    write_text(week / "01_active_watchlist" / "paper_trade_symbols_active_STRICT.txt", "AAPL\nMSFT\n");
    config = make_v13_config(week, V1Limits{});
    // SPY and QQQ histories through 2 June; the watchlist's price files as the builder left them.
    write_text(config.paths.data_dir / "spy_5y_1d_regular_hours.csv", price_file(ymd(2026, 6, 2), 90, 500));
    write_text(config.paths.data_dir / "qqq_5y_1d_regular_hours.csv", price_file(ymd(2026, 6, 2), 90, 400));
    write_text(_source_price_csv_path(config, "AAPL"), price_file(ymd(2026, 6, 2), 30));
    write_text(_source_price_csv_path(config, "SPY"), price_file(ymd(2026, 6, 3), 30, 500));
    write_text(_source_price_csv_path(config, "QQQ"), price_file(ymd(2026, 6, 3), 30, 400));
    // MSFT has a zone history of two snapshots; AAPL has none.
    const fs::path zones = daily_zones_path(config.paths.zones_dir, "MSFT");
    write_text(zones,
               "ticker,as_of,zone_id,zone_type,base_type,status,role,low,high,center,strength_score,"
               "probability_score,touch_count\n"
               "MSFT,2026-06-02,Z1,support,,active,support,1,2,1.5,0.5,0.5,1\n"
               "MSFT,2026-06-03,Z1,support,,flipped,support,1,2,1.5,0.5,0.5,1\n");
  }
  void TearDown() override {
    set_event_dispatcher({});
    DataFolderTest::TearDown();
  }

  void hold(const std::string& symbol) {
    ManagedBook book = _open_book();
    V13ManagedPosition p;
    p.symbol = symbol;
    p.quantity = 10;
    p.entry_date = "2026-05-20";
    p.entry_price = "50";
    book[symbol] = p;
    save_v13_state(config.paths.state_path, book, clock);
  }
  ManagedBook _open_book() {
    try {
      return load_v13_state(config.paths.state_path, clock);
    } catch (...) {
      return {};
    }
  }

  MaintenanceOptions options(const fs::path& zone_builder) {
    MaintenanceOptions o;
    o.status = [this](std::string_view l) { said.emplace_back(l); };
    o.clock = &clock;
    o.zone_builder_program = std::vector<std::string>{zone_builder.string()};
    o.working_dir = scratch();
    return o;
  }
  fs::path recording_zone_builder() {
    return stub_program(scratch(), "zones_ok",
                        fmt::format("printf '%s\\n' \"$@\" > '{}'\necho 'building MSFT   '\necho\necho '!!! AAPL: "
                                    "no fresh prices'\nexit 0",
                                    args_file().string()));
  }
  fs::path args_file() const { return scratch() / "zone_args.txt"; }
  fs::path maintenance_dir() const { return week / v13_state_subdir() / "maintenance"; }
  bool said_line(const std::string& part) const {
    return std::any_of(said.begin(), said.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::string only_file(const std::string& prefix) const {
    for (const std::string& name : files_in(maintenance_dir()))
      if (name.rfind(prefix, 0) == 0) return read_file_or_throw(maintenance_dir() / name);
    return "<none>";
  }

  // Thursday 4 June 2026, 16:30 Eastern.
  SimulatedClock clock{eastern(2026, 6, 4, 16, 30)};
  fs::path week;
  V13Config config;
  std::vector<std::string> said, events;
};

class E2EMaintenance : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    sim_.add_account("DU111", "USD");
    port_ = sim_.start();
    sim_.set_time(eastern(2026, 6, 4, 16, 30));
    sim_.set_position("DU111", "NVDA", 10, "50");
    for (const char* s : {"AAPL", "MSFT", "SPY", "QQQ", "NVDA"}) sim_.set_bars(s, five_days("42.5"));
  }
  void TearDown() override {
    sim_.stop();
    MaintenanceTest::TearDown();
  }
  MaintenanceOptions broker_options(const fs::path& zone_builder) {
    MaintenanceOptions o = options(zone_builder);
    Settings s;
    s.profile = IBKRProfile::TWS_PAPER;
    s.host = "127.0.0.1";
    s.port = port_;
    s.client_id = 7;
    o.settings = s;
    return o;
  }
  tws_sim::Simulator sim_;
  int port_ = 0;
};

// A history far behind the close gains hundreds of days in one merge; its status line (shown
// in the investor's Runtime Log) names the span, not every date.
TEST_F(E2EMaintenance, AHistoryFarBehindIsNamedByItsSpanNotDateByDate) {
  hold("NVDA");
  write_text(_source_price_csv_path(config, "NVDA"), price_file(ymd(2025, 12, 31), 10, 1));
  std::vector<broker::tws::Bar> bars;
  for (date::sys_days d = date::sys_days(ymd(2026, 1, 1)); d <= date::sys_days(ymd(2026, 6, 3)); d += date::days(1))
    bars.push_back(daily_bar(Date(d), "42.5"));
  sim_.set_bars("NVDA", bars);
  MaintenanceOptions o = broker_options(recording_zone_builder());
  o.session_date = ymd(2026, 6, 3);
  run_after_close_maintenance_v1_4(config, o);
  const std::string merged = "V1.4 maintenance: daily history completed from the 5-day IBKR pull -- ";
  bool found = false;
  for (const std::string& line : said) {
    if (line.rfind(merged, 0) != 0) continue;
    found = true;
    // The broker answers for the period asked (5 days, a weekend among them).
    EXPECT_THAT(line, HasSubstr("NVDA: 2026-05-29 to 2026-06-03 (6 days)"));
    EXPECT_LT(line.size(), 400u);
  }
  EXPECT_TRUE(found);
}

TEST_F(E2EMaintenance, BringsTheWeekUpToTheCloseAndASecondRunReturnsTheSameReport) {
  hold("NVDA");  // held, not on the watchlist
  hold("AMD");   // the same, without a price file: backfilled from the broker
  sim_.set_bars("AMD", five_days("17.25"));
  write_text(_source_price_csv_path(config, "NVDA"), price_file(ymd(2026, 6, 3), 10, 1));
  MaintenanceOptions o = broker_options(recording_zone_builder());
  o.session_date = ymd(2026, 6, 3);

  const fs::path report = run_after_close_maintenance_v1_4(config, o);

  EXPECT_EQ(report.parent_path(), maintenance_dir());
  EXPECT_THAT(report.filename().string(), StartsWith("after_close_maintenance_v1_4_2026-06-03_20260604_1630"));
  EXPECT_TRUE(said_line("Received 1 IBKR position row(s)."));
  // A watchlist symbol only gains the missing day; the bar after the session is never written.
  const std::string aapl = read_file_or_throw(_source_price_csv_path(config, "AAPL"));
  EXPECT_THAT(aapl, HasSubstr("2026-05-29,"));  // already there: untouched
  EXPECT_THAT(aapl, Not(HasSubstr("2026-05-29,42.5")));
  EXPECT_THAT(aapl, HasSubstr("2026-06-03,42.5,42.5,42.5,42.5,700.0"));
  EXPECT_THAT(aapl, Not(HasSubstr("2026-06-04")));
  // A held off-watchlist symbol has its last days overwritten from the broker.
  const std::string nvda = read_file_or_throw(_source_price_csv_path(config, "NVDA"));
  EXPECT_THAT(nvda, HasSubstr("2026-06-01,42.5,42.5,42.5,42.5,700.0"));
  EXPECT_THAT(nvda, Not(HasSubstr("2026-06-04")));
  EXPECT_THAT(read_file_or_throw(_source_price_csv_path(config, "AMD")), HasSubstr("2026-06-03,17.25"));
  // SPY's regime history gains 3 June.
  EXPECT_THAT(read_file_or_throw(config.paths.data_dir / "spy_5y_1d_regular_hours.csv"), HasSubstr("2026-06-03,42.5"));
  EXPECT_THAT(said, Contains("V1.4 maintenance: daily history completed from the 5-day IBKR pull -- AAPL: 2026-06-03; "
                             "AMD: 2026-05-29, 2026-06-01, 2026-06-02, 2026-06-03; NVDA: 2026-05-29, 2026-06-01, 2026-06-02, 2026-06-03"));
  // A watchlist symbol without a price file gets the session's row alone.
  EXPECT_EQ(parse_csv(read_file_or_throw(_source_price_csv_path(config, "MSFT"))).rows.size(), 1u);

  std::ifstream args(args_file());
  std::vector<std::string> seen;
  for (std::string l; std::getline(args, l);) seen.push_back(l);
  EXPECT_THAT(seen, ElementsAre("--week-dir", week.string(), "--end-date", "2026-06-03"));
  EXPECT_THAT(said, Contains("  zones| building MSFT"));
  EXPECT_THAT(said, Contains("  zones| !!! AAPL: no fresh prices"));
  EXPECT_THAT(said, Not(Contains("  zones| ")));
  EXPECT_THAT(said, Contains("V1.4 balanced 1D zone rebuild completed."));

  const CsvTable changes = parse_csv(only_file("zone_changes_v1_4_2026-06-03_"));
  EXPECT_THAT(changes.header, ElementsAre("symbol", "change_type", "zone_id", "previous_as_of", "latest_as_of",
                                          "zone_type", "status", "role", "low", "high", "details"));
  ASSERT_EQ(changes.rows.size(), 2u);
  EXPECT_EQ(changes.rows[0][1], "missing_zone_file");
  EXPECT_EQ(changes.rows[1][1], "changed_zone");
  const CsvTable data_rows = parse_csv(only_file("daily_data_updates_v1_4_2026-06-03_"));
  EXPECT_THAT(data_rows.header, ElementsAre("symbol", "session_date", "open", "high", "low", "close", "volume", "source"));
  EXPECT_EQ(data_rows.rows.size(), 6u);
  EXPECT_THAT(only_file("official_market_regime_v1_4_2026-06-03_"), HasSubstr("\"session_date\": \"2026-06-03\""));
  const std::string html = read_file_or_throw(report);
  EXPECT_THAT(html, HasSubstr("Zone rebuild status: completed (shared balanced 1D zone engine)."));
  EXPECT_THAT(html, HasSubstr("IBKR positions snapshot: 1 row(s)."));
  EXPECT_THAT(html, HasSubstr("<h2>Warnings &amp; Errors</h2>\n<p>None.</p>"));
  EXPECT_THAT(events, Contains(StartsWith("maintenance: After-close maintenance: daily bars + regime snapshot (")));
  EXPECT_THAT(events, Contains(HasSubstr("zones refreshed for 2 watchlist name(s); 2 zone change(s) detected. Held "
                                         "off-watchlist history refreshed: AMD, NVDA.")));
  EXPECT_THAT(events, Contains(StartsWith("traffic_light: ")));
  EXPECT_THAT(said, Contains("Disconnecting from IBKR after V1.4 maintenance."));

  // The session is maintained: a second run writes nothing and returns the same report.
  const auto before = files_in(maintenance_dir());
  said.clear();
  EXPECT_EQ(run_after_close_maintenance_v1_4(config, o), report);
  EXPECT_EQ(files_in(maintenance_dir()), before);
  EXPECT_THAT(said, Contains("V1.4 after-close maintenance already exists for latest trading session 2026-06-03."));
  EXPECT_THAT(said, Contains("Disconnecting from IBKR after V1.4 maintenance."));
}

TEST_F(MaintenanceTest, AFailedOrHungZoneRebuildIsReportedAndTheRestOfTheMaintenanceRuns) {
  struct Case {
    std::string name, body, status;
  };
  const std::vector<Case> cases = {
      {"fails", "echo 'step one'\necho 'engine broke' >&2\nexit 5", "failed with exit code 5: step one | engine broke"},
      // The builder's own child keeps the pipe open: only killing the process group ends it.
      {"hangs", fmt::format("echo started\nsleep 60 &\necho $! > '{}'\nwait", (scratch() / "grandchild.pid").string()),
       "timed out after 0.3 seconds; the zone builder was stopped"},
  };
  hold("NVDA");  // held off the watchlist without a price file: reported, not refreshed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    said.clear();
    events.clear();
    MaintenanceOptions o = options(stub_program(scratch(), c.name, c.body));
    o.use_ibkr = false;
    o.force = true;
    o.zone_build_timeout = std::chrono::milliseconds(300);
    clock.advance(std::chrono::seconds(1));  // a new stamp for each run

    const fs::path report = run_after_close_maintenance_v1_4(config, o);

    EXPECT_TRUE(said_line("Loading saved official daily bar for AAPL."));
    const std::string html = read_file_or_throw(report);
    EXPECT_THAT(html, HasSubstr("Zone rebuild status: " + c.status + "."));
    EXPECT_THAT(html, HasSubstr("<li class=\"warn\">" + c.status + "</li>"));
    EXPECT_THAT(html, HasSubstr("Held off-watchlist history NOT refreshed this run: NVDA."));
    EXPECT_THAT(events, Contains("risk_alert: ZONE REBUILD FAILED for June 1, 2026 week V1.3: " + c.status +
                                 " — the active week may have missing or stale zones; affected symbols will be "
                                 "SILENTLY SKIPPED for entries until this is repaired."));
    EXPECT_THAT(events, Contains(HasSubstr("detected. NOT refreshed: NVDA.")));
    EXPECT_THAT(events, Contains(StartsWith("traffic_light: ")));
  }
  // The hung builder's own child went with its process group.
  const std::string pid_text = read_file_or_throw(scratch() / "grandchild.pid");
  const fs::path stat = fs::path("/proc") / trim(pid_text) / "stat";
  if (fs::exists(stat)) {  // gone, or a zombie nobody has reaped yet
    const std::string text = read_file_or_throw(stat);
    EXPECT_EQ(text.substr(text.rfind(')') + 2, 1), "Z") << text;
  }
}

TEST_F(MaintenanceTest, WithoutTheZoneBuilderTheRebuildIsReportedAsNotRun) {
  MaintenanceOptions o = options(scratch() / "unused");
  o.zone_builder_available = false;
  o.use_ibkr = false;
  const std::string html = read_file_or_throw(run_after_close_maintenance_v1_4(config, o));
  EXPECT_THAT(html, HasSubstr("Zone rebuild status: not run: shared balanced 1D zone engine not found at "));
  EXPECT_THAT(events, Contains(StartsWith("risk_alert: ZONE REBUILD FAILED for ")));
}

TEST_F(MaintenanceTest, AnUnknownSessionEndsTheRun) {
  fs::remove(_source_price_csv_path(config, "SPY"));
  fs::remove(config.paths.data_dir / "spy_5y_1d_regular_hours.csv");
  MaintenanceOptions o = options(recording_zone_builder());
  o.use_ibkr = false;
  try {
    run_after_close_maintenance_v1_4(config, o);
    FAIL() << "expected a failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "V1.4 after-close maintenance: no SPY daily candle and no explicit session_date; cannot determine the "
                 "active trading session.");
  }
  EXPECT_TRUE(said_line("Daily bar update skipped for SPY: "));
  EXPECT_FALSE(fs::exists(args_file()));
  EXPECT_TRUE(files_in(maintenance_dir()).empty());
}

TEST_F(MaintenanceTest, AReportWrittenUnderTheNeighbouringWeekStillCounts) {
  const fs::path previous = data() / "weeks" / "May 25, 2026 week V1.3";
  const fs::path older = data() / "weeks" / "May 18, 2026 week V1.3";
  write_text(older / v13_state_subdir() / "maintenance" / "after_close_maintenance_v1_4_2026-05-29_20260529_163000.html", "");
  write_text(previous / v13_state_subdir() / "maintenance" / "after_close_maintenance_v1_4_2026-05-29_20260529_163000.html", "");
  write_text(previous / v13_state_subdir() / "maintenance" / "after_close_maintenance_v1_4_2026-05-29_20260529_170000.html", "");
  write_text(data() / "weeks" / "notes" / v13_state_subdir() / "maintenance" / "after_close_maintenance_v1_4_2026-05-29_20260530_000000.html", "");
  EXPECT_EQ(v13_maintenance_report_for_date(config, ymd(2026, 5, 29)),
            previous / v13_state_subdir() / "maintenance" / "after_close_maintenance_v1_4_2026-05-29_20260529_170000.html");
  EXPECT_EQ(v13_maintenance_report_for_date(config, ymd(2026, 5, 28)), std::nullopt);
}

}  // namespace
}  // namespace orvik::live
