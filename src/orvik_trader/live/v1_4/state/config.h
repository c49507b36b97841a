#pragma once
// The engine's state subfolder (SIVRA_STATE_SUBDIR, read once), the week paths and the
// configuration built from a week folder.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "orvik_trader/live/v1_4/state/records.h"

namespace orvik::live {

// The subfolder an environment value names: trimmed, the default when absent or blank.
std::string state_subdir_from(const std::optional<std::string>& env_value);
// V13_STATE_SUBDIR: SIVRA_STATE_SUBDIR as it was at the first call (a change takes effect
// at the next start).
const std::string& v13_state_subdir();
// V13_IS_CONSUMER_DEPLOYMENT: this process is a second instance for another account.
bool is_consumer_subdir(const std::string& subdir);
bool v13_is_consumer_deployment();

// DEFAULT_ACTIVE_WEEK_STATE and DEFAULT_V13_WEEK_DIR (the week of Monday 1 June 2026).
fs::path default_active_week_state();
fs::path default_v13_week_dir();

// After-close maintenance rebuilds zones only when the zone builder program is deployed
// beside this one; any failure of the lookup gives false.
bool _shared_zone_builder_available();

struct V13PathOverrides {
  std::optional<fs::path> watchlist;
  std::optional<fs::path> zones_dir;
  std::optional<fs::path> data_dir;
  std::optional<fs::path> state;
  std::optional<fs::path> risk_state;
  std::optional<fs::path> reports;
  std::optional<fs::path> logs;  // moves log_dir only; the event log stays in the state subfolder
};
V13Paths make_v13_paths(const fs::path& week_dir, const V13PathOverrides& overrides = {});

struct V13ConfigOptions {
  V13PathOverrides paths;
  bool close_unmanaged_on_market_exit = false;
  std::optional<V13RiskRules> risk_rules;
  bool use_futures_regime = false;
  std::optional<std::chrono::seconds> decision_time;
  std::optional<std::chrono::seconds> order_window_start;
  std::optional<std::chrono::seconds> order_window_end;
};
// The limits are copied with no cash reserve and the rules' position count.
V13Config make_v13_config(const fs::path& week_dir, const V1Limits& limits, const V13ConfigOptions& options = {});

}  // namespace orvik::live
