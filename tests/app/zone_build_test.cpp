#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "orvik_trader/app/zone_build.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/materials/week_layout.h"
#include "support/temp_dir.h"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A stand-in builder: a shell script written here, run through /bin/sh with the builder's
// arguments; it records them and behaves as the case tells.
class ZoneBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    week = tmp.path() / "week";
    fs::create_directories(week);
    config = live::make_v13_config(week, live::V1Limits{});
  }
  BuildZone builder(const std::string& body, std::chrono::milliseconds timeout = ZONE_BUILD_TIMEOUT) {
    const fs::path script = tmp.path() / "stub_builder.sh";
    std::ofstream(script) << "week=\"$2\"; list=\"$4\"\n"
                          << "echo \"$@\" > '" << (tmp.path() / "args.txt").string() << "'\n"
                          << "cp \"$list\" '" << (tmp.path() / "list_seen.txt").string() << "'\n"
                          << body;
    ZoneBuildOptions o;
    o.program = std::vector<std::string>{"/bin/sh", script.string()};
    o.working_dir = tmp.path();
    o.timeout = timeout;
    return make_zone_builder(config, [this](std::string_view l) { lines.emplace_back(l); }, o);
  }
  bool said(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  fs::path list_file(const std::string& name) const { return week / materials::ACTIVE_WATCHLIST_DIR / name; }

  test::TempDir tmp{"orvik-zonebuild"};
  fs::path week;
  live::V13Config config;
  std::vector<std::string> lines;
};

const std::string kManifestBuilt =
    "mkdir -p \"$week/02_balanced_1d_zones\"\n"
    "printf 'ticker,daily_bars,source,source_csv,start_date,end_date,unpruned_segments,pruned_segments,pine_script,"
    "pruned_csv\\nBRK.B,1250,fmp,x.csv,2021-06-01,2026-06-01,40,30,p.pine,z.csv\\n' > "
    "\"$week/02_balanced_1d_zones/balanced_1d_build_manifest_strict_watchlist_v1_2.csv\"\n";

TEST_F(ZoneBuild, ExitZeroWithTheTickerBuiltPassesOnTheWarnings) {
  BuildZone build = builder("echo 'Building 1d zones for 1 ticker(s) ...'\necho '!!! ZONE GUARD note'\n" +
                            kManifestBuilt + "exit 0\n");
  EXPECT_TRUE(build("brk.b"));
  EXPECT_EQ(read_file_or_throw(tmp.path() / "list_seen.txt"), "BRK.B\n");
  EXPECT_EQ(read_file_or_throw(tmp.path() / "args.txt"),
            "--week-dir " + week.string() + " --watchlist " + list_file("_reconcile_BRK-B.txt").string() +
                " --refresh\n");
  EXPECT_TRUE(said("[zone-build BRK.B] !!! ZONE GUARD note"));
  EXPECT_FALSE(said("Building 1d zones"));
  EXPECT_EQ(lines.back(), "V1.4 zone built for adopted ticker BRK.B.");
  EXPECT_FALSE(fs::exists(list_file("_reconcile_BRK-B.txt")));
}

TEST_F(ZoneBuild, ExitZeroWithTheTickerFailedInTheManifestIsAFailure) {
  BuildZone build = builder(
      "echo '!!! ZONE GUARD AAPL: price download FAILED'\nmkdir -p \"$week/02_balanced_1d_zones\"\n"
      "printf 'ticker,daily_bars,source,source_csv,start_date,end_date,unpruned_segments,pruned_segments,pine_script,"
      "pruned_csv\\nAAPL,0,DOWNLOAD FAILED (RuntimeError),,,,0,0,,\\n' > "
      "\"$week/02_balanced_1d_zones/balanced_1d_build_manifest_strict_watchlist_v1_2.csv\"\nexit 0\n");
  EXPECT_FALSE(build("AAPL"));
  EXPECT_TRUE(said("[zone-build AAPL] !!! ZONE GUARD AAPL: price download FAILED"));
  EXPECT_THAT(lines.back(), HasSubstr("V1.4 zone build for AAPL failed: the build manifest shows AAPL not "
                                      "built (DOWNLOAD FAILED (RuntimeError))"));
  EXPECT_FALSE(fs::exists(list_file("_reconcile_AAPL.txt")));
}

TEST_F(ZoneBuild, ExitZeroWithAnOldManifestIsAFailure) {
  builder(kManifestBuilt + "exit 0\n")("BRK.B");
  lines.clear();
  EXPECT_FALSE(builder("exit 0\n")("BRK.B"));
  EXPECT_THAT(lines.back(), HasSubstr("did not rewrite its build manifest"));
}

TEST_F(ZoneBuild, NonZeroExitReportsTheLastFourHundredCharactersOfErrors) {
  BuildZone build = builder("i=0; while [ $i -lt 100 ]; do printf 'error line %03d\\n' $i >&2; i=$((i+1)); done\n"
                            "printf 'THE END' >&2\nexit 3\n");
  EXPECT_FALSE(build("MSFT"));
  const std::string& l = lines.back();
  ASSERT_THAT(l, HasSubstr("V1.4 zone build for MSFT failed (exit 3): "));
  const std::string tail = l.substr(l.find("(exit 3): ") + 10);
  EXPECT_EQ(tail.size(), 400u);
  EXPECT_THAT(tail, ::testing::EndsWith("error line 099\nTHE END"));
  EXPECT_FALSE(fs::exists(list_file("_reconcile_MSFT.txt")));
}

TEST_F(ZoneBuild, AHangIsKilledAtTheTimeOut) {
  BuildZone build = builder("sleep 30\n", std::chrono::milliseconds(300));
  EXPECT_FALSE(build("NVDA"));
  EXPECT_THAT(lines.back(), HasSubstr("V1.4 zone build for NVDA errored: "));
  EXPECT_THAT(lines.back(), HasSubstr("timed out"));
  EXPECT_FALSE(fs::exists(list_file("_reconcile_NVDA.txt")));
}

TEST_F(ZoneBuild, AMissingProgramIsAnError) {
  ZoneBuildOptions o;
  o.program = std::vector<std::string>{(tmp.path() / "no_such_builder").string()};
  o.working_dir = tmp.path();
  BuildZone build = make_zone_builder(config, [this](std::string_view l) { lines.emplace_back(l); }, o);
  EXPECT_FALSE(build("AAPL"));
  EXPECT_THAT(lines.back(), HasSubstr("V1.4 zone build for AAPL errored: "));
  EXPECT_FALSE(fs::exists(list_file("_reconcile_AAPL.txt")));
}

TEST_F(ZoneBuild, ATickerThatIsNoSymbolNamesNoFileAndRunsNothing) {
  BuildZone build = builder("exit 0\n");
  EXPECT_FALSE(build("../../etc"));
  EXPECT_FALSE(fs::exists(tmp.path() / "args.txt"));
  EXPECT_FALSE(fs::exists(week / materials::ACTIVE_WATCHLIST_DIR));
}

}  // namespace
}  // namespace orvik::app
