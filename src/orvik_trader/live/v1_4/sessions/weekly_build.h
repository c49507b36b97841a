#pragma once
// The weekly build: makes a fresh week folder the active week. In service mode (every
// installed copy) it fetches and installs the signed weekly bundle and then builds the
// week's zones on this PC, offline; in local mode (a development run whose materials source
// is not "hub") it runs the maker's own weekly builder, which is not part of the delivered
// programs. Either way it ends by comparing the new watchlist with the previous week's and
// recording one weekly_build event in the log of the week that was active before.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4_v2/active_week.h"
#include "orvik_trader/status.h"

namespace orvik::live {

inline constexpr std::chrono::seconds SERVICE_ZONE_BUILD_TIMEOUT{2700};
inline constexpr std::chrono::seconds LOCAL_WEEKLY_BUILD_TIMEOUT{14400};
// Minutes to wait for an unpublished bundle when neither the caller nor
// ORVIK_MATERIALS_WAIT_MINUTES says.
inline constexpr double DEFAULT_HUB_WAIT_MINUTES = 60.0;

struct WeeklyBuildOptions {
  std::optional<Date> as_of;  // the source Friday; none: the one due now
  // Files handed to the local builder.
  std::optional<fs::path> universe;
  std::optional<fs::path> user_watchlist;
  Status status;  // lines are dropped when none
  // The configuration of the week active before the build; without it no event is sent.
  const V13Config* config = nullptr;
  std::optional<double> hub_wait_minutes;
  Clock* clock = nullptr;  // the real clock when none

  // Where this PC's programs are, in place of the installed ones (tests).
  std::optional<std::vector<std::string>> zone_builder_program;  // program and leading args
  std::optional<fs::path> local_builder;                         // DEFAULT_WEEKLY_BUILDER
  std::optional<fs::path> working_dir;                           // the install root
  std::chrono::milliseconds zone_build_timeout = SERVICE_ZONE_BUILD_TIMEOUT;
  std::chrono::milliseconds local_build_timeout = LOCAL_WEEKLY_BUILD_TIMEOUT;
  double poll_seconds = 600.0;  // between tries for an unpublished bundle
};

// DEFAULT_WEEKLY_BUILDER: "server/build_weekly_materials" in the install root.
fs::path default_weekly_builder();

// The path of the new active week folder. Throws WeeklyBuildUnavailable when the build
// cannot run or fails; a bundle installed before its zone build failed stays active.
fs::path run_weekly_build_v1_4(const WeeklyBuildOptions& options = {});

// Service mode: fetch and install the bundle of the week after the source Friday, then
// build its zones offline. The installed folder.
fs::path _hub_fetch_install_and_zone(const std::optional<Date>& as_of, const Status& say,
                                     std::optional<double> wait_minutes, const WeeklyBuildOptions& options = {});

// Says the folder is ready and, with a configuration, emits the watchlist comparison.
// Failures of the comparison are said, never raised. Returns `active`.
fs::path _finish_weekly_build(const fs::path& active, const std::vector<std::string>& prev_tickers,
                              const Status& say, const V13Config* config, Clock& clock);

// The week's Tickers.txt: stripped, upper-cased, blank lines left out. Empty when missing.
std::vector<std::string> read_week_tickers(const fs::path& week_dir);

// Symbol (upper case) to its next earnings date for the symbols that report between today
// and today + horizon_days (Eastern, both ends included). Empty on any failure.
std::map<std::string, Date> upcoming_earnings_by_symbol(const fs::path& week_dir,
                                                        const std::vector<std::string>& symbols, Clock& clock,
                                                        int horizon_days = 7) noexcept;

}  // namespace orvik::live
