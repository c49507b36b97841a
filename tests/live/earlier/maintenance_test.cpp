// The earlier versions' after-close maintenance with stub rebuild programs (tiny shell
// scripts started as programs with argument lists) and, for V1.2, the simulator's bars.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "live/earlier/earlier_fixture.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/earlier/maintenance.h"
#include "orvik_trader/live/earlier/v1_2_cycle.h"
#include "orvik_trader/paths.h"

namespace orvik::live::earlier::testing {
namespace {

using ::testing::HasSubstr;

// An executable shell script.
void write_script(const fs::path& path, const std::string& body) {
  // The interpreter line lets the file be started directly as a program, with no shell command
  // line around it.
  write_text(path, "#!/bin/sh\n" + body + "\n");
  // Set after the write, since the file must exist first; without the execute bit the program
  // could not be started.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

// Sorted because a directory iterator gives no fixed order, and the tests index into the result. A
// folder that does not exist gives an empty list, as the error code overload does not throw.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A week whose price histories already run through 4 June, seen after that day's close, with an
// installation folder that has no rebuild script until a test writes one.
class Maintenance : public EarlierE2E {
 protected:
  void SetUp() override {
    EarlierE2E::SetUp();
    // The base fixture stands at 15:55, before the close. This time also ends up in the file
    // names, as 20260604_163000.
    clock.set(eastern(2026, 6, 4, 16, 30));
    config = v1_config();
    write_text(config.paths.watchlist_path, "MSFT\n");
    // The histories end on 4 June, a day later than those of write_week, so the session being
    // maintained has its row in the files.
    write_text(config.paths.data_dir / "spy_5y_1d_regular_hours.csv", rising_daily_csv(day_of(2026, 6, 4), 120, 400, 0.5));
    write_text(config.paths.data_dir / "qqq_5y_1d_regular_hours.csv", rising_daily_csv(day_of(2026, 6, 4), 120, 300, 0.6));
    write_text(week_price_file(week, "MSFT"), rising_daily_csv(day_of(2026, 6, 4), 30, 45, 0.1));
    root = data() / "install";
    fs::create_directories(root / "server");
  }
  // Enough for V1, which works from the files; the V1.2 test adds the settings and the gateway
  // itself.
  EarlierMaintenanceOptions options() {
    EarlierMaintenanceOptions o;
    o.status = [this](std::string_view l) { lines.emplace_back(l); };
    o.clock = &clock;
    o.install_root = root;
    return o;
  }
  fs::path maintenance_dir(std::string_view subdir = V1_SUBDIR) { return week / subdir / "maintenance"; }
  fs::path v1_script() { return root / "server" / std::string(V1_ZONE_REBUILD_SCRIPT); }

  V1Config config;
  fs::path root;
};

struct RebuildCase {
  const char* name;
  const char* script;  // none: no rebuild script installed
  // The missing script's path lies in the temporary folder and is not known when the cases are
  // listed, so the test appends it.
  const char* status;  // the zone rebuild status, after the script path for a missing one
};

// The fixture already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class V1Rebuild : public Maintenance, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(V1Rebuild, RecordsTheRebuildOutcomeAndWritesTheFourFiles) {
  const RebuildCase& c = GetParam();
  if (c.script) write_script(v1_script(), c.script);
  const fs::path report = run_after_close_maintenance(config, options());

  const std::string status = c.script ? c.status : std::string(c.status) + v1_script().string();
  // The closing tag pins where the status ends. For FailedWithoutErrorOutput nothing may follow
  // the colon and space, so the script's "working" on standard output must not appear there.
  EXPECT_THAT(read_text(report), HasSubstr("Zone rebuild status: " + status + ".</div>"));
  const auto files = files_in(maintenance_dir());
  // A failed or absent rebuild still leaves the full set. The indexes below rely on the sorted
  // order of the four name prefixes.
  ASSERT_EQ(files.size(), 4u);
  // The session date, then the moment of the run: the two differ in meaning even when they fall on
  // one day.
  const std::string tail = "2026-06-04_20260604_163000";
  EXPECT_EQ(files[0].filename(), "after_close_maintenance_" + tail + ".html");
  EXPECT_EQ(files[1].filename(), "daily_data_updates_" + tail + ".csv");
  EXPECT_EQ(files[2].filename(), "official_market_regime_" + tail + ".json");
  EXPECT_EQ(files[3].filename(), "zone_changes_" + tail + ".csv");
  EXPECT_THAT(read_text(files[1]), HasSubstr("MSFT,2026-06-04,"));
}

// The last case writes markup to standard error: it must reach the page escaped, with its final
// newline kept before the full stop.
INSTANTIATE_TEST_SUITE_P(
    Cases, V1Rebuild,
    ::testing::Values(RebuildCase{"Absent", nullptr, "not run: builder not found at "},
                      RebuildCase{"Completed", "pwd > ran_in\necho built", "completed"},
                      RebuildCase{"FailedWithoutErrorOutput", "echo working\nexit 2", "failed with exit code 2: "},
                      RebuildCase{"FailedWithErrorOutput", "echo 'bad <zone> & more' >&2\nexit 3",
                                  "failed with exit code 3: bad &lt;zone&gt; &amp; more\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Maintenance, RebuildRunsInTheInstallationFolder) {
  write_script(v1_script(), "pwd > ran_in");
  run_after_close_maintenance(config, options());
  // The canonical path is compared so that a temporary folder reached through a symbolic link
  // still matches; pwd adds the newline.
  EXPECT_EQ(read_text(root / "ran_in"), fs::canonical(root).string() + "\n");
}

TEST_F(Maintenance, RebuildPastItsBoundIsStoppedAndNoReportMarksTheDay) {
  // With exec the shell becomes the sleep, so there is a single process to stop and no child that
  // could outlive it. Its 30 seconds are far beyond the bound of 300 ms.
  write_script(v1_script(), "exec sleep 30");
  EarlierMaintenanceOptions o = options();
  o.rebuild_timeout = std::chrono::milliseconds(300);
  try {
    run_after_close_maintenance(config, o);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "TimeoutExpired");
  }
  EXPECT_FALSE(maintenance_report_for_date(config, day_of(2026, 6, 4)));
  EXPECT_TRUE(fs::exists(week_price_file(week, "SPY")));  // the price files stay updated
}

TEST_F(Maintenance, ASecondCallReturnsTheDaysReportUnlessForced) {
  const fs::path first = run_after_close_maintenance(config, options());
  EXPECT_EQ(run_after_close_maintenance(config, options()), first);
  EXPECT_TRUE(said("After-close maintenance already exists for latest trading session 2026-06-04."));
  EXPECT_EQ(files_in(maintenance_dir()).size(), 4u);
  // The file names carry the time to the second. Without this step the forced run would write the
  // same four names again, and the count below would stay at 4 instead of reaching 8.
  clock.advance(Seconds(1));
  EarlierMaintenanceOptions forced = options();
  forced.force = true;
  const fs::path second = run_after_close_maintenance(config, forced);
  EXPECT_NE(second, first);
  EXPECT_EQ(files_in(maintenance_dir()).size(), 8u);
  // With two reports for one session, the lookup gives the later one.
  EXPECT_EQ(maintenance_report_for_date(config, day_of(2026, 6, 4)), second);
}

// A flat daily bar; its date has no time of day, unlike that of minute_bar.
broker::tws::Bar daily_bar(const char* day, const char* close) {
  broker::tws::Bar b;
  b.date = day;
  b.open = b.high = b.low = b.close = decimal_from(close);
  b.volume = Decimal(1000);
  b.wap = decimal_from(close);
  b.bar_count = 1;
  return b;
}

// V1.2: the broker's official bars and positions, the zone builder program with the week.
TEST_F(Maintenance, V12TakesTheBrokersBarsAndRunsTheZoneBuilderOnTheWeek) {
  const V1Config v12 = make_v12_config(week, V1Limits{});
  // Two days per symbol with closes far apart: had the row of 4 June been taken from the earlier
  // bar, it would show 1 and not 461.
  for (const auto& [symbol, close] : {std::pair{"SPY", "461.00"}, {"QQQ", "373.00"}, {"MSFT", "51.00"}})
    sim_.set_bars(symbol, {daily_bar("20260603", "1.00"), daily_bar("20260604", close)});
  // The file name is relative, so finding args in the installation folder also shows that the
  // builder was started there.
  write_script(root / "builder", "echo \"$@\" > args");
  EarlierMaintenanceOptions o = options();
  o.settings = settings();
  o.make_broker = factory();
  o.zone_builder_program = std::vector<std::string>{(root / "builder").string()};
  const fs::path report = run_after_close_maintenance_v1_2(v12, o);

  EXPECT_EQ(report.parent_path(), maintenance_dir(V1_2_SUBDIR));
  EXPECT_THAT(report.filename().string(), ::testing::StartsWith("after_close_maintenance_v1_2_2026-06-04_"));
  EXPECT_EQ(read_text(root / "args"), "--week-dir " + week.string() + "\n");
  const std::string html = read_text(report);
  EXPECT_THAT(html, HasSubstr("Zone rebuild status: completed."));
  // The position the base fixture gives the simulator, so this row comes from the broker and not
  // from a state file.
  EXPECT_THAT(html, HasSubstr("<td>DU111</td><td>AAPL</td><td>100</td>"));
  // Read through the V1 config although the run used the V1.2 one: both keep the regime histories
  // in the same folder of the week.
  EXPECT_THAT(read_text(config.paths.data_dir / "spy_5y_1d_regular_hours.csv"), HasSubstr("2026-06-04,461"));
  EXPECT_TRUE(said("Disconnecting from IBKR after V1.2 maintenance."));

  // The first run left a report for the day, so the second must be forced to get as far as the
  // builder. With no program set and the builder marked unavailable, the status names the module
  // looked for.
  o.force = true;
  o.zone_builder_program.reset();
  o.zone_builder_available = false;
  clock.advance(Seconds(1));
  EXPECT_THAT(read_text(run_after_close_maintenance_v1_2(v12, o)),
              HasSubstr("Zone rebuild status: not run: V1.2 builder not found at " + zone_builder_module() + "."));
}

}  // namespace
}  // namespace orvik::live::earlier::testing
