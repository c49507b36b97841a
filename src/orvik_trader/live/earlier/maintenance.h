#pragma once
// The after-close maintenance of the earlier strategy versions: the day's official daily
// bars merged into the week's price files (SPY and QQQ also into the data folder's regime
// histories), the official regime snapshot, a zone rebuild by the version's builder, the
// zone changes, and four files whose last, the HTML report, marks the day as maintained.
// V1 and V1.2 are one procedure; each keeps its files in its own week subfolder.
//
// The zone builders run as child programs with argument lists, never a shell line. A
// builder that is not installed, or one that exits non-zero, is recorded in the report's
// zone rebuild status and the maintenance completes; one that cannot be started or runs
// past its bound ends the maintenance with that failure before the report is written.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/live/earlier/cycle_steps.h"
#include "orvik_trader/live/v1_4_base/report_csv.h"

namespace orvik::live::earlier {

inline constexpr std::string_view V1_ZONE_REBUILD_SCRIPT = "build_strict_watchlist_balanced_1d_zones";
inline constexpr std::chrono::seconds V1_ZONE_REBUILD_TIMEOUT{600};
inline constexpr std::chrono::seconds V12_ZONE_REBUILD_TIMEOUT{900};

struct EarlierMaintenanceOptions {
  std::optional<bool> use_ibkr;      // none: the version's default (V1 off, V1.2 on)
  std::optional<Date> session_date;  // none: the SPY candle's day
  std::optional<Settings> settings;  // none: read from the settings file
  Status status;
  bool force = false;
  Clock* clock = nullptr;  // the real clock when none
  BrokerFactory make_broker;

  // In place of the installation folder: where "server" is looked in and the builder runs.
  std::optional<fs::path> install_root;
  // V1.2: the zone builder program and its leading arguments, and whether it is there, in
  // place of the installed one.
  std::optional<std::vector<std::string>> zone_builder_program;
  std::optional<bool> zone_builder_available;
  std::optional<std::chrono::milliseconds> rebuild_timeout;  // none: the version's bound
};

// The path of the day's maintenance HTML (an existing one unless forced).
fs::path run_after_close_maintenance(const V1Config& config, const EarlierMaintenanceOptions& options = {});
fs::path run_after_close_maintenance_v1_2(const V1Config& config, const EarlierMaintenanceOptions& options = {});

// The newest maintenance HTML of the day in the version's maintenance folder.
std::optional<fs::path> maintenance_report_for_date(const V1Config& config, const Date& session_date);
std::optional<fs::path> v12_maintenance_report_for_date(const V1Config& config, const Date& session_date);

// The two reports; every value is escaped.
void write_maintenance_html(const fs::path& path, const Date& session_date, const MarketRegimeSnapshot& regime,
                            const std::vector<CsvRecord>& data_rows, const std::vector<CsvRecord>& zone_changes,
                            const std::vector<PositionSnapshot>& positions, const std::string& zone_rebuild_status);
void write_v12_maintenance_html(const fs::path& path, const Date& session_date, const MarketRegimeSnapshot& regime,
                                const std::vector<CsvRecord>& data_rows, const std::vector<CsvRecord>& zone_changes,
                                const std::vector<PositionSnapshot>& positions,
                                const std::string& zone_rebuild_status);

// Whether the zone builder program can be located (a failed lookup counts as absent).
bool _zone_builder_available();

}  // namespace orvik::live::earlier
