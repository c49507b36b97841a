#include <gtest/gtest.h>

#include "orvik_trader/app/runner/modes.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "support/data_folder.h"

namespace orvik::app::runner {
namespace {

struct ModeCase {
  const char* name;
  std::optional<std::string> settings_file;
  const char* mode;
};

class RunnerModes : public test::DataFolderTest {};

TEST_F(RunnerModes, TradingModeIsLiveOnlyForALiveProfileWithLiveTradingAllowed) {
  const std::vector<ModeCase> cases = {
      {"paper profile", "IBKR_PROFILE=tws-paper\n", "paper"},
      {"live profile, live trading allowed", "IBKR_PROFILE=tws-live\nALLOW_LIVE_TRADING=true\n", "live"},
      {"live profile, live trading not allowed", "IBKR_PROFILE=tws-live\n", "paper"},
      // Settings the strict reader refuses: the setup rules read the same file.
      {"refused settings of a live file", "IBKR_PROFILE=tws-live\nALLOW_LIVE_TRADING=true\nIBKR_PORT=many\n", "live"},
      {"refused settings of a paper file", "IBKR_PROFILE=tws-paper\nIBKR_PORT=many\n", "paper"},
      {"no settings file", std::nullopt, "paper"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    env_reset_overlay();  // each file's keys must not linger in the overlay
    env_set("ORVIK_TRADER_DATA", data().string());
    RunnerOptions options;
    options.env_file = scratch() / (std::string(c.name) + ".env");
    if (c.settings_file) write_file_atomic(options.env_file, *c.settings_file);
    EXPECT_EQ(_trading_mode(options), c.mode);
  }
}

TEST_F(RunnerModes, HubModeFollowsTheMaterialsSource) {
  env_set("ORVIK_MATERIALS_SOURCE", "local");
  EXPECT_FALSE(_hub_mode());
  env_set("ORVIK_MATERIALS_SOURCE", " HUB ");
  EXPECT_TRUE(_hub_mode());
}

}  // namespace
}  // namespace orvik::app::runner
