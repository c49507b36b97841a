#pragma once
// After-close maintenance: brings the active week's materials up to the close. Pulls the
// official daily bars of the watchlist, SPY, QQQ and every held symbol, merges them into the
// week's price files (and SPY and QQQ into the regime histories), builds the official
// broad-market regime, rebuilds the week's zones with the zone builder program, lists the
// zone changes, writes the maintenance files and the HTML report (whose existence marks the
// session as maintained), refreshes the QQQ traffic light and records a maintenance event.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4_base/report_csv.h"
#include "orvik_trader/models.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// The zone rebuild may not hold up what follows the maintenance (stop verification, the
// extended-hours monitor, the day's summary): past this the builder's process group is
// killed, the time-out is reported like a failed rebuild and the maintenance goes on.
inline constexpr std::chrono::seconds MAINTENANCE_ZONE_BUILD_TIMEOUT{2700};
inline constexpr std::string_view MAINTENANCE_DIR = "maintenance";

struct MaintenanceOptions {
  bool use_ibkr = true;
  std::optional<Date> session_date;  // none: the session of the latest SPY bar
  std::optional<Settings> settings;  // none: read from the settings file
  Status status;
  bool force = false;
  Clock* clock = nullptr;  // the real clock when none

  // The zone builder program and its leading arguments in place of the installed one, and
  // its working folder in place of the install root (tests).
  std::optional<std::vector<std::string>> zone_builder_program;
  std::optional<fs::path> working_dir;
  std::chrono::milliseconds zone_build_timeout = MAINTENANCE_ZONE_BUILD_TIMEOUT;
  // In place of the lookup for the installed zone builder (tests).
  std::optional<bool> zone_builder_available;
};

// The path of the HTML report (an existing report of the session unless forced). Fails on
// an unknown session, a broker connection failure or a failure to write the files, after
// the broker session is closed.
fs::path run_after_close_maintenance_v1_4(const V13Config& config, const MaintenanceOptions& options = {});

// The newest report of the session in the week's maintenance folder, else in the nearest
// other week folder (by name, descending) that has one.
std::optional<fs::path> v13_maintenance_report_for_date(const V13Config& config, const Date& session_date);

void write_v13_maintenance_html(const fs::path& path, const Date& session_date,
                                const std::optional<MarketRegimeSnapshot>& regime,
                                const std::vector<CsvRecord>& data_rows, const std::vector<CsvRecord>& zone_changes,
                                const std::vector<PositionSnapshot>& positions, const std::string& zone_rebuild_status,
                                const std::vector<std::string>& warnings = {});

// The dates a merge wrote, as the maintenance's status line names them: each date up to
// MERGED_DAYS_LISTED of them, else the first and the last with the count.
inline constexpr std::size_t MERGED_DAYS_LISTED = 5;
std::string merged_days_note(const std::vector<Date>& days);

// Adds the broker's daily bars (dated up to `through`) to an existing price file: only the
// dates the file lacks, or every one with `overwrite`. The dates written, in order; empty
// (and the file untouched) when the file is missing, nothing is new, or anything fails.
std::vector<Date> _merge_daily_bars_csv(const fs::path& path, const std::vector<HistoricalBar>& bars,
                                        const Date& through, bool overwrite) noexcept;

// The data folder's regime history of the symbol, or where a new one goes.
fs::path _regime_csv_path(const V13Config& config, const std::string& symbol);
// Symbols of the open managed positions; none when the book cannot be read.
std::set<std::string> _open_held_symbols(const V13Config& config, Clock& clock) noexcept;
// The important alert that a zone rebuild failed or did not run.
void _alert_zone_rebuild_failure(const V13Config& config, Clock& clock, const std::string& status) noexcept;

}  // namespace orvik::live
