#include "orvik_trader/paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/platform/platform.h"
#include "support/data_folder.h"

namespace orvik {
namespace {

using namespace date;

class Paths : public test::DataFolderTest {};

TEST_F(Paths, LayoutUnderTheDataRoot) {
  const fs::path d = data();
  EXPECT_EQ(data_root(), d);
  const std::pair<fs::path, fs::path> cases[] = {
      {config_dir(), d / "config"},
      {state_dir(), d / "state"},
      {weeks_dir(), d / "weeks"},
      {ledger_dir(), d / "ledger"},
      {logs_dir(), d / "logs"},
      {cache_dir(), d / "cache"},
      {env_file(), d / "config" / "orvik.env"},
      {settings_json(), d / "config" / "settings.json"},
      {user_watchlist_file(), d / "config" / "UserWatchlist.txt"},
      {do_not_manage_file(), d / "config" / "DoNotManage.txt"},
      {alert_settings_file(), d / "config" / "alert_settings.json"},
      {active_week_state_file(), d / "state" / "active_week.json"},
      {bot_control_file(), d / "state" / "bot_control.json"},
      {alert_runtime_file(), d / "state" / "alert_runtime.json"},
      {alert_errors_log(), d / "state" / "alert_errors.log"},
      {trade_ledger_file(), d / "ledger" / "trade_ledger.jsonl"},
      {fx_rate_cache(), d / "cache" / "usd_fx_rate.json"},
      {insider_cache_dir(), d / "cache" / "fmp_insider_cache"},
      {price_cache_dir(), d / "cache" / "price_history"},
      {week_dir(2026_y / March / 2), d / "weeks" / "March 2, 2026 week V1.3"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // No accessor creates anything.
  EXPECT_FALSE(fs::exists(d));
}

TEST_F(Paths, EnsureDirsCreatesTheSixFoldersAndIsRepeatable) {
  EXPECT_EQ(ensure_dirs(), data());
  EXPECT_EQ(ensure_dirs(), data());
  for (const char* sub : {"config", "state", "weeks", "ledger", "logs", "cache"}) {
    EXPECT_TRUE(fs::is_directory(data() / sub)) << sub;
  }
  EXPECT_FALSE(fs::exists(data() / "billing"));
}

TEST_F(Paths, EnsureDirsReportsAFileInTheWay) {
  std::ofstream(data()) << "not a folder";
  EXPECT_THROW(ensure_dirs(), fs::filesystem_error);
}

TEST_F(Paths, DataRootFallbacks) {
  env_set("ORVIK_TRADER_DATA", "   ");
  env_set("LOCALAPPDATA", "  " + scratch().string() + "  ");
  EXPECT_EQ(data_root(), scratch() / "OrvikTrader");
  env_set("LOCALAPPDATA", "");
  EXPECT_EQ(data_root(), platform::local_app_data() / "OrvikTrader");
  env_unset("LOCALAPPDATA");
  EXPECT_EQ(data_root(), platform::local_app_data() / "OrvikTrader");
  env_set("ORVIK_TRADER_DATA", "~/orvik-data");
  EXPECT_EQ(data_root(), platform::home_dir() / "orvik-data");
}

TEST_F(Paths, SettingsFileAndRuntimeFileOverrides) {
  env_set("ORVIK_TRADER_ENV", scratch().string() + "/a.env");
  env_set("SIVRA_ENV_FILE", scratch().string() + "/b.env");
  EXPECT_EQ(env_file(), scratch() / "a.env");
  env_set("ORVIK_TRADER_ENV", "  ");
  EXPECT_EQ(env_file(), scratch() / "b.env");
  env_set("SIVRA_ENV_FILE", "~/second.env");
  EXPECT_EQ(env_file(), platform::home_dir() / "second.env");
  env_set("SIVRA_ALERT_RUNTIME", scratch().string() + "/rt.json");
  EXPECT_EQ(alert_runtime_file(), scratch() / "rt.json");
}

TEST(WeekFolderName, FormatsAndReadsBack) {
  EXPECT_EQ(week_folder_name(2026_y / March / 2), "March 2, 2026 week V1.3");
  EXPECT_EQ(week_folder_name(2026_y / January / 5), "January 5, 2026 week V1.3");
  const std::pair<const char*, std::optional<year_month_day>> cases[] = {
      {"March 2, 2026 week V1.3", 2026_y / March / 2},
      {"March 02, 2026 week V1.3", 2026_y / March / 2},
      {"mARCH 2, 2026 week V1.3", 2026_y / March / 2},
      {"December 28, 2026 week V1.3", 2026_y / December / 28},
      {"March 2, 2026", std::nullopt},
      {"March 2, 2026 week V1.2", std::nullopt},
      {"Mar 2, 2026 week V1.3", std::nullopt},
      {"March 2 2026 week V1.3", std::nullopt},
      {"March 123, 2026 week V1.3", std::nullopt},
      {"February 30, 2026 week V1.3", std::nullopt},
      {"March 2, 26 week V1.3", std::nullopt},
      {"March x, 2026 week V1.3", std::nullopt},
      {"week V1.3", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(parse_week_folder_name(name), want) << name;
}

TEST_F(Paths, MutexNamesFollowTheDataRoot) {
  env_set("ORVIK_TRADER_DATA", "C:\\Users\\ann\\AppData\\Local\\OrvikTrader");
  EXPECT_EQ(gui_mutex_name(), "OrvikTrader_GUI__C__Users_ann_AppData_Local_OrvikTrader");
  EXPECT_EQ(loop_mutex_name(),
            "OrvikTrader_LOOP__C__Users_ann_AppData_Local_OrvikTrader__05_live_paper_trader_v1_3");
  const std::string absent = loop_mutex_name();
  env_set("SIVRA_STATE_SUBDIR", "   ");
  EXPECT_EQ(loop_mutex_name(), absent);
  env_set("SIVRA_STATE_SUBDIR", "");
  EXPECT_EQ(loop_mutex_name(), absent);
  env_set("SIVRA_STATE_SUBDIR", " 06_second ");
  EXPECT_EQ(loop_mutex_name(),
            "OrvikTrader_LOOP__C__Users_ann_AppData_Local_OrvikTrader__06_second");
}

TEST_F(Paths, MutexNamesKeepTheTailAndOneUnderscorePerCharacter) {
  env_set("ORVIK_TRADER_DATA", "/tmp/\xc3\x85sa data");  // "Åsa data"
  EXPECT_EQ(gui_mutex_name(), "OrvikTrader_GUI___tmp__sa_data");
  EXPECT_EQ(loop_mutex_name(), "OrvikTrader_LOOP___tmp__sa_data__05_live_paper_trader_v1_3");

  std::string long_root = "/" + std::string(150, 'a') + "/tail";
  env_set("ORVIK_TRADER_DATA", long_root);
  std::string gui = gui_mutex_name();
  ASSERT_EQ(gui.size(), std::string("OrvikTrader_GUI__").size() + 120);
  EXPECT_EQ(gui.substr(gui.size() - 5), "_tail");
  std::string loop = loop_mutex_name();
  EXPECT_EQ(loop.size(), std::string("OrvikTrader_LOOP__").size() + 160);
  EXPECT_EQ(loop.substr(loop.size() - 31), "tail__05_live_paper_trader_v1_3");
}

TEST_F(Paths, ModuleCommandsAreArgumentLists) {
  auto runner = runner_command({"--loop", "--send"});
  ASSERT_EQ(runner.size(), 3u);
  EXPECT_EQ(fs::path(runner[0]).filename(), "OrvikTraderRun");
  EXPECT_EQ(runner[1], "--loop");
  EXPECT_EQ(runner[2], "--send");
  auto zones = zone_builder_command({"--week-dir", "a b; rm -rf /"}, true);
  ASSERT_EQ(zones.size(), 3u);
  EXPECT_EQ(fs::path(zones[0]).filename(), "OrvikTraderZones");
  EXPECT_EQ(zones[2], "a b; rm -rf /");
  EXPECT_EQ(zone_builder_module(), "orvik_trader.materials.zone_builder");
  // A development run still yields a command for a module outside the table.
  EXPECT_EQ(module_command("orvik_trader.tools.other", {"x"}).size(), 2u);
}

TEST(PackagedModuleCommand, ProgramFileInTheInstallRootOrAFailure) {
  auto cmd = packaged_module_command("/opt/orvik", "orvik_trader.app.gui", {"--selftest-ui"});
  EXPECT_EQ(cmd, (std::vector<std::string>{"/opt/orvik/OrvikTrader", "--selftest-ui"}));
  try {
    packaged_module_command("/opt/orvik", "orvik_trader.tools.other", {});
    FAIL() << "expected a failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no packaged executable for module orvik_trader.tools.other");
  }
}

TEST(BuildValues, DevelopmentRunHasNoneAndThePackageVersion) {
  ASSERT_FALSE(is_frozen());
  for (const char* name : {"VERSION", "MATERIALS_PUBKEY_HEX", "MATERIALS_URL", "UPDATE_URL", "SERVICE_URL", "OTHER"}) {
    EXPECT_EQ(build_value(name), "") << name;
  }
  // Where and when a build was made is known in every build.
  EXPECT_EQ(build_value("BUILT_AT"), BUILD_STAMP_BUILT_AT);
  EXPECT_EQ(build_value("GIT_COMMIT"), BUILD_STAMP_GIT_COMMIT);
  EXPECT_FALSE(build_value("GIT_COMMIT").empty());
  EXPECT_EQ(program_version(), "0.2.10");
  EXPECT_TRUE(fs::exists(install_root() / "src" / "orvik_trader"));
}

}  // namespace
}  // namespace orvik
