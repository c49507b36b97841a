#pragma once
// A symbol's daily zones file as the strategy reads it: the snapshot of one as_of date and
// the zone-change report that compares the last two.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "orvik_trader/live/v1_4_base/report_csv.h"

namespace orvik::live {

// Rows of named text cells. Number columns are read on demand (an empty cell is NaN).
struct ZoneTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;

  std::optional<std::size_t> column(std::string_view name) const;
  // The column's index; a missing column throws Error "KeyError" naming it.
  std::size_t require(std::string_view name) const;
  const std::string& text(std::size_t row, std::size_t column) const;
  double number(std::size_t row, std::size_t column) const;
  std::size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
};

// The columns the strategy reads as numbers; a cell in them that is no number fails the read.
inline constexpr std::string_view ZONE_NUMBER_COLUMNS[] = {"low", "high", "center", "strength_score",
                                                           "probability_score"};

// "<zones>/<SAFE>/<SAFE>_balanced_1d_daily_zones.csv", named as the zone builder names it.
std::filesystem::path daily_zones_path(const std::filesystem::path& zones_dir, std::string_view symbol);

// The whole file; "FileNotFoundError" "Missing zone file for <symbol>: <path>" when missing;
// ValueError for an as_of that is no date or a value of a number column (or touch_count)
// that is no number.
ZoneTable load_zones_table(const std::filesystem::path& zones_dir, std::string_view symbol);

// The rows of the latest as_of on or before the date, every column; none gives an empty
// table with the file's columns.
ZoneTable load_zone_snapshot(const std::filesystem::path& zones_dir, std::string_view symbol,
                             date::year_month_day as_of);

// The rows whose as_of is the date, restricted to zone_id, zone_type, status, role, low,
// high, center, strength_score, probability_score, touch_count (missing ones throw KeyError).
ZoneTable zone_snapshot_for_date(const ZoneTable& zones, date::year_month_day as_of);

// Compares the last two as_of snapshots of the symbol's zones file.
std::vector<CsvRecord> detect_zone_changes(const std::filesystem::path& zones_dir, std::string_view symbol);

}  // namespace orvik::live
