#pragma once
// Lifecycle segments of a symbol's daily zones (stretches of days over which a zone kept
// its status, shown type and bounds) and the pruning of segments that lie within 2 % of a
// more important one. They feed the chart script; nothing in the system reads them back.
#include <filesystem>
#include <string>
#include <vector>

#include "orvik_trader/csv.h"
#include "orvik_trader/files.h"
#include "orvik_trader/materials/zone_table.h"

namespace orvik::materials {

inline constexpr double MIN_ZONE_GAP_PCT = 0.02;
inline constexpr std::size_t DEFAULT_MAX_INACTIVE_SEGMENTS = 120;

struct ZoneSegment {
  std::string ticker;
  std::string zone_id;
  std::string zone_type;
  std::string status;
  DateTime start{};
  DateTime end{};
  double low = 0.0;   // bounds on the first day, full precision
  double high = 0.0;
  double strength = 0.0;     // of the last day
  double probability = 0.0;  // of the last day
  int touch_count = 0;       // of the last day
  std::string role;          // of the first day
  bool is_current = false;   // ends on the latest day of the zones table
  // Set by pruning: "kept" or "removed_close_lt_2pct", and the kept zone that caused a removal.
  std::string prune_status;
  std::string prune_reference;
};

// Every current segment and the `max_inactive` most recent others, sorted by start,
// zone id, end.
std::vector<ZoneSegment> segment_lifecycle(const std::vector<ZoneRow>& zones,
                                           std::size_t max_inactive = DEFAULT_MAX_INACTIVE_SEGMENTS);
std::vector<ZoneSegment> segment_lifecycle(const ZoneTable& table,
                                           std::size_t max_inactive = DEFAULT_MAX_INACTIVE_SEGMENTS);

struct PruneResult {
  std::vector<ZoneSegment> kept;   // sorted by low, high, start
  std::vector<ZoneSegment> audit;  // kept then removed, sorted by prune status, low, high
};
PruneResult prune_segments(const std::vector<ZoneSegment>& segments);

// Gap between two segments as a fraction of their mean centre (at least 1.0).
double segment_gap_pct(const ZoneSegment& a, const ZoneSegment& b);

// prune_segments, writing the audit file (only when there is at least one segment).
std::vector<ZoneSegment> prune_close_zones(const std::vector<ZoneSegment>& segments,
                                           const std::filesystem::path& audit_path,
                                           const AtomicWriteOptions& options = {});

// CSV rows of segments, with or without the two prune columns.
CsvRow segment_header(bool with_prune);
std::vector<CsvRow> segment_rows(const std::vector<ZoneSegment>& segments, bool with_prune);

}  // namespace orvik::materials
