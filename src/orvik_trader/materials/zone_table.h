#pragma once
// The daily zones table of one symbol: the engine's history with the ticker in front and
// the tradable zone beside it, its width capped at MAX_ZONE_WIDTH_PCT of its centre.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/csv.h"
#include "orvik_trader/files.h"
#include "orvik_trader/materials/zone_engine/types.h"

namespace orvik::materials {

inline constexpr double MAX_ZONE_WIDTH_PCT = 0.02;

// A zone capped around its centre (the centre never moves): no wider than
// MAX_ZONE_WIDTH_PCT of the centre, and `width` at least 0.01.
struct CappedZone {
  double low = 0.0;
  double high = 0.0;
  double center = 0.0;
  double width = 0.0;
  std::optional<double> width_pct;  // absent when the centre is 0
};
CappedZone cap_zone_width(double price_low, double price_high, double price_mid);

struct ZoneRow {
  std::string ticker;
  ZoneHistoryRow zone;
  // The capped zone the strategy trades on; zone.price_* keep the engine's bounds.
  double low = 0.0;
  double high = 0.0;
  double center = 0.0;
  double width = 0.0;
  std::optional<double> width_pct;  // absent when the centre is 0
};

// Caps every history row's zone around its centre (the centre never moves).
std::vector<ZoneRow> cap_zone_widths(std::string_view ticker, std::vector<ZoneHistoryRow> history);

// A symbol's daily zones as the builder keeps them: the engine's compact history, each
// row capped when it is read, so the table is never copied.
struct ZoneTable {
  std::string ticker;
  ZoneHistoryTable history;

  CappedZone capped(const ZoneHistoryTable::Row& r) const {
    return cap_zone_width(r.price_low, r.price_high, r.price_mid());
  }
  bool empty() const { return history.empty(); }
  std::size_t size() const { return history.size(); }
};

// Header and rows of the daily zones file: ticker, the history columns, then
// low, high, center, width, width_pct.
CsvRow zone_table_header();
// The whole file as text, each line ended by `eol` (a history of five years is tens of
// megabytes, so it is written straight into one buffer).
std::string zone_table_csv(const std::vector<ZoneRow>& rows, std::string_view eol);
std::string zone_table_csv(const ZoneTable& table, std::string_view eol);
// The same text replacing `file` through the atomic write, made and written piece by piece.
void write_zone_table(const std::filesystem::path& file, const std::vector<ZoneRow>& rows, std::string_view eol);
void write_zone_table(const std::filesystem::path& file, const ZoneTable& table, std::string_view eol,
                      const AtomicWriteOptions& options = {});

// The latest as_of of the table (none when empty).
std::optional<DateTime> latest_as_of(const std::vector<ZoneRow>& rows);
std::optional<DateTime> latest_as_of(const ZoneTable& table);

// One row of the width summary over the given rows of their latest as_of.
struct WidthSummary {
  std::string ticker;
  std::string version;
  DateTime as_of{};
  std::size_t current_zone_count = 0;
  double median_width = 0.0;
  double mean_width = 0.0;
  double max_width = 0.0;
  std::optional<double> median_width_pct;
  std::optional<double> mean_width_pct;
};
// None when `rows` is empty.
std::optional<WidthSummary> width_summary(std::string_view ticker, const std::vector<ZoneRow>& rows,
                                          std::string_view version);
// Over the table's rows, or only those of the zones named in `zone_ids` when given.
std::optional<WidthSummary> width_summary(const ZoneTable& table, std::string_view version,
                                          const std::set<std::string>* zone_ids = nullptr);
CsvRow width_summary_header();
CsvRow width_summary_row(const WidthSummary& s);

}  // namespace orvik::materials
