// The weekly build against the loopback materials service: a signed bundle is installed and
// its zones built by a stand-in zone builder program; an unsigned one is refused. The local
// builder is a stand-in script in a temporary folder.
#include "orvik_trader/live/v1_4/sessions/weekly_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "live/v1_4_fixtures.h"
#include "materials/bundle_fixtures.h"
#include "materials/hub_service.h"
#include "orvik_trader/encoding.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4_v2/earnings_calendar.h"
#include "orvik_trader/net.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"

namespace orvik::live {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace mf = materials::fixtures;
using test_support::eastern;
using test_support::write_text;

const std::string ARCHIVE_PATH = "/materials/bundle_2026-03-02.zip";
const std::string SIG_PATH = "/materials/bundle_2026-03-02.zip.sig";
const std::string NEW_WEEK = "March 2, 2026 week V1.3";
const std::string OLD_WEEK = "February 23, 2026 week V1.3";

// An executable stand-in program that runs `body` under /bin/sh.
fs::path stub_program(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path file = dir / name;
  write_text(file, "#!/bin/sh\n" + body + "\n");
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::string text = fs::exists(file) ? read_file_or_throw(file) : "";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    out.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

class WeeklyBuildTest : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    env_set("ORVIK_MATERIALS_PUBKEY", to_hex(mf::maker_keys().public_key));
    env_set("ORVIK_MATERIALS_URL", service_.base_url());
    env_unset("ORVIK_MATERIALS_SOURCE");
    env_unset("ORVIK_MATERIALS_WAIT_MINUTES");
    set_extra_ca_bundle(service_.ca_file());
    set_event_dispatcher([this](std::string_view t, std::string_view m, const json& payload) {
      events.push_back({std::string(t), std::string(m), payload});
    });
    fs::create_directories(data() / "state");
    old_week = data() / "weeks" / OLD_WEEK;
  }
  void TearDown() override {
    set_event_dispatcher({});
    set_extra_ca_bundle(std::nullopt);
    DataFolderTest::TearDown();
  }

  // The week active before the build, with its ranked tickers.
  void make_previous_week(const std::string& tickers) {
    write_text(old_week / "Tickers.txt", tickers);
    write_text(data() / "state" / "active_week.json", fmt::format("{{\"week_dir\": \"{}\"}}", old_week.string()));
    previous_config = make_v13_config(old_week, V1Limits{});
  }

  void publish(const std::string& tickers, const mf::TestKeys& keys = mf::maker_keys()) {
    std::vector<mf::ZipEntry> entries = {{"Tickers.txt", tickers},
                                         {"01_active_watchlist/paper_trade_symbols_active_STRICT.txt", tickers}};
    const auto [archive, sig] = mf::signed_archive(entries, mf::manifest_for(entries), keys);
    service_.set(ARCHIVE_PATH, {200, archive});
    service_.set(SIG_PATH, {200, sig + "\n"});
  }

  // A zone builder that records its arguments and prints eight lines.
  fs::path recording_zone_builder() {
    return stub_program(scratch(), "zones_ok",
                        fmt::format("printf '%s\\n' \"$@\" > '{}'\nfor i in 1 2 3 4 5 6 7 8; do echo \"zone line $i\"; "
                                    "done\necho '!!! AAPL: stale prices' >&2\nexit 0",
                                    args_file().string()));
  }
  fs::path args_file() const { return scratch() / "zone_args.txt"; }

  WeeklyBuildOptions options(const fs::path& zone_builder) {
    WeeklyBuildOptions o;
    o.status = [this](std::string_view l) { said.emplace_back(l); };
    o.clock = &clock;
    o.zone_builder_program = std::vector<std::string>{zone_builder.string()};
    o.working_dir = scratch();
    o.hub_wait_minutes = 0;
    if (previous_config) o.config = &*previous_config;
    return o;
  }

  std::string failure(const WeeklyBuildOptions& o) {
    try {
      run_weekly_build_v1_4(o);
    } catch (const WeeklyBuildUnavailable& e) {
      return e.what();
    }
    return "built";
  }

  fs::path pointer_target() { return *read_active_week_dir(data() / "state" / "active_week.json"); }

  struct Seen {
    std::string type, message;
    json payload;
  };
  mf::MaterialsService service_;
  // Saturday 28 February 2026, 09:30 Eastern: the build window of the week of 2 March.
  SimulatedClock clock{eastern(2026, 2, 28, 9, 30)};
  fs::path old_week;
  std::optional<V13Config> previous_config;
  std::vector<std::string> said;
  std::vector<Seen> events;
};

using E2EWeeklyBuild = WeeklyBuildTest;

TEST_F(E2EWeeklyBuild, ServiceModeInstallsTheSignedBundleBuildsZonesOfflineAndReportsTheNewList) {
  make_previous_week("AAPL\nMSFT\n\n nvda \n");
  publish("NVDA\nTSLA\nAAPL\n");

  const fs::path active = run_weekly_build_v1_4(options(recording_zone_builder()));

  const fs::path new_week = data() / "weeks" / NEW_WEEK;
  EXPECT_EQ(active, new_week);
  EXPECT_EQ(pointer_target(), new_week);
  // The Friday due on Saturday morning is the day before; the bundle is for the Monday after.
  EXPECT_THAT(lines_of(args_file()),
              ElementsAre("--week-dir", new_week.string(), "--end-date", "2026-02-27", "--offline"));
  EXPECT_THAT(said, ::testing::Contains(StartsWith("Fetching weekly materials for week 2026-03-02 (source Fri "
                                                   "2026-02-27) from " + service_.base_url() + " (poll up to 0 min)")));
  // Only the last six lines of the builder's output are relayed.
  std::vector<std::string> relayed;
  for (const auto& l : said)
    if (l.rfind("  zones| ", 0) == 0) relayed.push_back(l);
  EXPECT_THAT(relayed, ElementsAre("  zones| zone line 3", "  zones| zone line 4", "  zones| zone line 5",
                                   "  zones| zone line 6", "  zones| zone line 7", "  zones| zone line 8"));
  EXPECT_THAT(said, ::testing::Contains("V1.4 weekly materials ready: " + new_week.string()));

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "weekly_build");
  EXPECT_EQ(events[0].message, "Next week watchlist BUILT (" + NEW_WEEK +
                                   "): 2 kept, 1 added, 1 dropped. ADDED: TSLA | DROPPED: MSFT | Full list (ranked): "
                                   "NVDA TSLA AAPL");
  EXPECT_EQ(events[0].payload.value("alert_level", ""), "detail");
  EXPECT_EQ(events[0].payload.value("added", ""), "TSLA");
  EXPECT_EQ(events[0].payload.value("dropped", ""), "MSFT");
  EXPECT_EQ(events[0].payload.value("week_dir", ""), NEW_WEEK);
  // The event is recorded in the log of the week that was active before the build.
  EXPECT_THAT(read_file_or_throw(previous_config->paths.gui_events_path), HasSubstr("\"weekly_build\""));
}

TEST_F(E2EWeeklyBuild, AnUnsignedBundleIsRefusedAndNothingMoves) {
  make_previous_week("AAPL\n");
  publish("TSLA\n", mf::stranger_keys());
  const fs::path zones = recording_zone_builder();

  const std::string why = failure(options(zones));

  EXPECT_THAT(why, StartsWith("weekly materials unavailable from the Orvik hub: REFUSED bundle for 2026-03-02"));
  EXPECT_EQ(pointer_target(), old_week);
  EXPECT_FALSE(fs::exists(data() / "weeks" / NEW_WEEK));
  EXPECT_FALSE(fs::exists(args_file()));
  EXPECT_TRUE(events.empty());
}

TEST_F(E2EWeeklyBuild, AFailedOrHungZoneBuildFailsTheBuildWithTheNewWeekLeftActive) {
  struct Case {
    std::string name, body, expected;
  };
  const std::vector<Case> cases = {
      {"exit3", "echo 'partial output'\necho 'zone engine broke' >&2\nexit 3", "local zone build failed (exit 3): zone engine broke\n"},
      {"exit4_stdout_only", "echo 'only stdout'\nexit 4", "local zone build failed (exit 4): only stdout\n"},
      {"hangs", "sleep 60 &\nwait", "local zone build timed out (45 min)"},
  };
  make_previous_week("AAPL\n");
  publish("AAPL\nTSLA\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WeeklyBuildOptions o = options(stub_program(scratch(), c.name, c.body));
    o.as_of = date::year{2026} / date::February / 27;
    o.zone_build_timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(failure(o), c.expected);
    EXPECT_EQ(pointer_target(), data() / "weeks" / NEW_WEEK);
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(E2EWeeklyBuild, TheFirstWeekHasNothingToDiffAndWithoutAConfigurationNoEventIsSent) {
  publish("AAPL\nTSLA\n");
  V13Config config = make_v13_config(old_week, V1Limits{});
  WeeklyBuildOptions o = options(recording_zone_builder());
  o.config = &config;
  run_weekly_build_v1_4(o);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Next week watchlist BUILT (" + NEW_WEEK + "): AAPL TSLA (no previous week to diff)");
  EXPECT_EQ(events[0].payload.value("dropped", "?"), "");

  events.clear();
  said.clear();
  o.config = nullptr;
  run_weekly_build_v1_4(o);
  EXPECT_TRUE(events.empty());
  EXPECT_THAT(said, ::testing::Contains("V1.4 weekly materials ready: " + (data() / "weeks" / NEW_WEEK).string()));
}

TEST_F(WeeklyBuildTest, TheWaitForAnUnpublishedBundleComesFromTheCallerThenTheSettings) {
  struct Case {
    std::optional<double> caller;
    std::optional<std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "(poll up to 60 min)"},
      {std::nullopt, "180", "(poll up to 180 min)"},
      {std::nullopt, "  ", "(poll up to 0 min)"},
      {std::nullopt, "soon", "(poll up to 60 min)"},
      {0.0, "180", "(poll up to 0 min)"},
  };
  service_.set(ARCHIVE_PATH, {500, "down"});
  service_.set(SIG_PATH, {500, "down"});
  for (const Case& c : cases) {
    if (c.env) env_set("ORVIK_MATERIALS_WAIT_MINUTES", *c.env);
    else env_unset("ORVIK_MATERIALS_WAIT_MINUTES");
    said.clear();
    WeeklyBuildOptions o = options(recording_zone_builder());
    o.hub_wait_minutes = c.caller;
    EXPECT_THAT(failure(o), StartsWith("weekly materials unavailable from the Orvik hub: materials host returned HTTP 500"));
    ASSERT_FALSE(said.empty());
    EXPECT_THAT(said.front(), HasSubstr(c.expected)) << c.expected;
  }
}

TEST_F(WeeklyBuildTest, LocalModeRefusesWithoutTheBuilderAndRunsItWhenPresent) {
  env_set("ORVIK_MATERIALS_SOURCE", "local");
  WeeklyBuildOptions o = options(recording_zone_builder());
  o.local_builder = scratch() / "server" / "build_weekly_materials";
  EXPECT_EQ(failure(o), "V1.3 weekly builder not found at " + o.local_builder->string());
  EXPECT_TRUE(said.empty());

  make_previous_week("AAPL\nMSFT\n");
  const fs::path built = data() / "weeks" / NEW_WEEK;
  fs::create_directories(scratch() / "server");
  o.local_builder = stub_program(scratch() / "server", "build_weekly_materials",
                                 fmt::format("printf '%s\\n' \"$@\" > '{}'\necho 'scanner: 500 names'\necho\n"
                                             "mkdir -p '{}'\nprintf 'MSFT\\nNVDA\\n' > '{}/Tickers.txt'\n"
                                             "printf '{{\"week_dir\": \"%s\"}}' '{}' > \"$2\"",
                                             args_file().string(), built.string(), built.string(), built.string()));
  o.as_of = date::year{2026} / date::February / 27;
  o.universe = scratch() / "universe.csv";
  o.config = &*previous_config;

  EXPECT_EQ(run_weekly_build_v1_4(o), built);
  EXPECT_THAT(lines_of(args_file()),
              ElementsAre("--active-week-state", (data() / "state" / "active_week.json").string(), "--watchlist-method",
                          "rs_filtered", "--universe", o.universe->string(), "--as-of-date", "2026-02-27",
                          "--refresh-scanner"));
  EXPECT_THAT(said, ::testing::Contains("  build| scanner: 500 names"));
  EXPECT_THAT(said, ::testing::Not(::testing::Contains("  build| ")));
  const json meta = parse_json(read_file_or_throw(built / "weekly_build_meta.json"));
  EXPECT_EQ(meta.value("as_of", ""), "2026-02-27");
  EXPECT_THAT(meta.value("built_at_et", ""), StartsWith("2026-02-28T09:30:00"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.value("added", ""), "NVDA");
  EXPECT_EQ(events[0].payload.value("dropped", ""), "AAPL");
}

TEST_F(WeeklyBuildTest, AFailingLocalBuilderReportsItsLastTwelveLines) {
  env_set("ORVIK_MATERIALS_SOURCE", "local");
  make_previous_week("AAPL\n");
  WeeklyBuildOptions o = options(recording_zone_builder());
  o.local_builder = stub_program(scratch(), "builder_fails", "for i in $(seq 1 15); do echo \"step $i\"; done\nexit 2");
  std::string expected = "V1.3 weekly builder failed with exit code 2: step 4";
  for (int i = 5; i <= 15; ++i) expected += fmt::format(" | step {}", i);
  EXPECT_EQ(failure(o), expected);

  // A builder that ends well without setting the pointer has built nothing usable.
  fs::remove(data() / "state" / "active_week.json");
  o.local_builder = stub_program(scratch(), "builder_idle", "echo done");
  EXPECT_EQ(failure(o), "V1.3 weekly builder completed but did not update active-week state.");
}

TEST_F(WeeklyBuildTest, EarningsWithinTheNextSevenDaysAreListed) {
  // Today is Saturday 28 February 2026 (Eastern).
  const fs::path week = data() / "weeks" / NEW_WEEK;
  EarningsCalendar calendar;
  auto add = [&](const std::string& symbol, const std::string& day) {
    EarningsRecord r;
    r.symbol = symbol;
    r.next_earnings_date = day;
    calendar[symbol] = r;
  };
  add("TODAY", "2026-02-28");
  add("LAST", "2026-03-07");
  add("LATE", "2026-03-08");
  add("PAST", "2026-02-27");
  add("EMPTY", "");
  add("BAD", "2026-3-1");
  save_earnings_calendar(week, calendar);
  const auto upcoming =
      upcoming_earnings_by_symbol(week, {"today", "LAST", "LATE", "PAST", "EMPTY", "BAD", "NONE", "TODAY"}, clock);
  EXPECT_THAT(upcoming, ElementsAre(::testing::Pair("LAST", Date(date::year{2026} / 3 / 7)),
                                    ::testing::Pair("TODAY", Date(date::year{2026} / 2 / 28))));
  write_text(week / "06_earnings_blackout" / "earnings_calendar.json", "{not json");
  EXPECT_TRUE(upcoming_earnings_by_symbol(week, {"TODAY"}, clock).empty());
}

}  // namespace
}  // namespace orvik::live
