/*
 * Reads a symbol's daily zones CSV into a table of text cells and cuts dated snapshots from it.
 * Loading checks the dates and number cells once, so a bad cell fails the read with the file's
 * path rather than turning up later as NaN. Snapshots pick rows by the calendar day of their as_of
 * cell; rows with a blank as_of belong to no snapshot. The change report loads the table, takes
 * the last two distinct days, indexes both snapshots by zone id and compares them.
 */
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "orvik_trader/clock.h"
#include "orvik_trader/error.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live/v1_4_base/file_reading.h"
#include "orvik_trader/live/v1_4_base/date_time_text.h"
#include "orvik_trader/text.h"
#include "orvik_trader/materials/series.h"
#include "orvik_trader/materials/symbol_names.h"

namespace orvik::live {

// Names match exactly, case included; of two columns with the same name the first is used.
std::optional<std::size_t> ZoneTable::column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
  }
  return std::nullopt;
}

std::size_t ZoneTable::require(std::string_view name) const {
  if (const auto c = column(name)) return *c;
  throw Error(fmt::format("zone table has no column '{}'", name), "KeyError");
}

// A row index past the end throws, while a column past the end of a short row reads as empty. The
// empty string is static because the function returns a reference.
const std::string& ZoneTable::text(std::size_t row, std::size_t col) const {
  static const std::string empty;
  const auto& r = rows.at(row);
  return col < r.size() ? r[col] : empty;
}

// Blank and unparsable text both give NaN here. Telling them apart is the job of load_zones_table,
// which rejects unparsable cells in the columns it checks.
double ZoneTable::number(std::size_t row, std::size_t col) const {
  const std::string& t = text(row, col);
  if (trim_view(t).empty()) return materials::nan();
  const auto v = parse_float(t);
  return v ? *v : materials::nan();
}

std::filesystem::path daily_zones_path(const std::filesystem::path& zones_dir, std::string_view symbol) {
  return zones_dir / materials::safe_name(symbol) / materials::daily_zones_file_name(symbol);
}

namespace {

// Takes the day from the wall-clock part of the stamp and ignores any offset, so 23:30 on May 22
// stays May 22 whatever its zone. The path serves only the error message.
std::optional<date::year_month_day> as_of_date(const std::filesystem::path& path, const std::string& cell) {
  if (trim_view(cell).empty()) return std::nullopt;
  const auto t = parse_date_time_text(cell);
  if (!t) throw ValueError(fmt::format("{}: as_of value '{}' is no date", path.string(), cell));
  return date::year_month_day{std::chrono::floor<date::days>(t->wall)};
}

// One entry per row, in row order, so that index r means the same row in the result and in the
// table. A blank cell gives an empty entry; a table without an as_of column throws.
std::vector<std::optional<date::year_month_day>> as_of_dates(const std::filesystem::path& path,
                                                             const ZoneTable& t) {
  const std::size_t c = t.require("as_of");
  std::vector<std::optional<date::year_month_day>> out;
  out.reserve(t.size());
  for (std::size_t r = 0; r < t.size(); ++r) out.push_back(as_of_date(path, t.text(r, c)));
  return out;
}

// The dates must come from as_of_dates on this same table, since both are read by one index. An
// empty entry equals no day, so undated rows drop out.
ZoneTable rows_of_date(const ZoneTable& t, const std::vector<std::optional<date::year_month_day>>& dates,
                       date::year_month_day day) {
  ZoneTable out;
  out.columns = t.columns;
  for (std::size_t r = 0; r < t.size(); ++r) {
    if (dates[r] == day) out.rows.push_back(t.rows[r]);
  }
  return out;
}

}  // namespace

ZoneTable load_zones_table(const std::filesystem::path& zones_dir, std::string_view symbol) {
  const std::filesystem::path path = daily_zones_path(zones_dir, symbol);
  CsvTable csv =
      parse_csv(read_text_or_not_found(path, fmt::format("Missing zone file for {}: {}", symbol, path.string())));
  ZoneTable t{std::move(csv.header), std::move(csv.rows)};
  // Brings each row to the header's width: short rows gain empty cells, and cells beyond the
  // header are cut. The change report and snapshots can then rely on rows of equal length.
  for (auto& row : t.rows) row.resize(t.columns.size());
  // Called for its checks alone: a missing as_of column or a cell that is no date throws here,
  // before a caller sees the table.
  as_of_dates(path, t);
  // touch_count is checked along with the number columns though it is not listed among them.
  std::vector<std::string_view> checked(std::begin(ZONE_NUMBER_COLUMNS), std::end(ZONE_NUMBER_COLUMNS));
  checked.push_back("touch_count");
  for (std::string_view name : checked) {
    const auto c = t.column(name);
    // An absent number column is no error at this point; the callers that need it ask through
    // require.
    if (!c) continue;
    for (std::size_t r = 0; r < t.size(); ++r) {
      const std::string& cell = t.text(r, *c);
      if (!trim_view(cell).empty() && !parse_float(cell)) {
        throw ValueError(fmt::format("{}: {} value '{}' is no number", path.string(), name, cell));
      }
    }
  }
  return t;
}

// Finds the newest day that is not after as_of, then keeps that day's rows. With days May 20, May
// 22 and May 26 and an as_of of May 25, the May 22 rows are returned.
ZoneTable load_zone_snapshot(const std::filesystem::path& zones_dir, std::string_view symbol,
                             date::year_month_day as_of) {
  const ZoneTable t = load_zones_table(zones_dir, symbol);
  const auto dates = as_of_dates(daily_zones_path(zones_dir, symbol), t);
  std::optional<date::year_month_day> latest;
  for (const auto& d : dates) {
    if (d && *d <= as_of && (!latest || *d > *latest)) latest = d;
  }
  if (!latest) return ZoneTable{t.columns, {}};
  return rows_of_date(t, dates, *latest);
}

namespace {
constexpr std::string_view SNAPSHOT_COLUMNS[] = {"zone_id", "zone_type", "status", "role", "low", "high",
                                                 "center", "strength_score", "probability_score", "touch_count"};
}

// Unlike load_zone_snapshot this needs an exact day: no row of that day gives a table with
// headings and no rows, not an earlier snapshot.
ZoneTable zone_snapshot_for_date(const ZoneTable& zones, date::year_month_day as_of) {
  std::vector<std::size_t> cols;
  ZoneTable out;
  for (std::string_view name : SNAPSHOT_COLUMNS) {
    // Source indexes are gathered in step with the output headings, so each row copied below lines
    // up with them whatever the file's column order.
    cols.push_back(zones.require(name));
    out.columns.emplace_back(name);
  }
  // No path is known here; it would appear only in the message for a bad date.
  const auto dates = as_of_dates({}, zones);
  for (std::size_t r = 0; r < zones.size(); ++r) {
    if (dates[r] != as_of) continue;
    std::vector<std::string> row;
    for (std::size_t c : cols) row.push_back(zones.text(r, c));
    out.rows.push_back(std::move(row));
  }
  return out;
}

namespace {

// A blank cell becomes a NaN double, which csv_value_text writes as an empty field.
CsvValue number_value(const ZoneTable& t, std::size_t row, std::string_view col) {
  return t.number(row, t.require(col));
}

// Row r must belong to table t: the zone's fields are read from that snapshot, while both dates
// are given by the caller. A removed zone therefore passes the previous snapshot, the last place
// it has a row.
CsvRecord change_row(std::string_view symbol, std::string_view change, const std::string& id,
                     date::year_month_day prev, date::year_month_day latest, const ZoneTable& t, std::size_t r,
                     std::string details) {
  return {{"symbol", std::string(symbol)},
          {"change_type", std::string(change)},
          {"zone_id", id},
          {"previous_as_of", prev},
          {"latest_as_of", latest},
          {"zone_type", t.text(r, t.require("zone_type"))},
          {"status", t.text(r, t.require("status"))},
          {"role", t.text(r, t.require("role"))},
          {"low", number_value(t, r, "low")},
          {"high", number_value(t, r, "high")},
          {"details", std::move(details)}};
}

// Maps each id to its row. The map's sorted keys also make the report's order within each kind of
// change independent of the file's row order.
std::map<std::string, std::size_t> by_zone_id(const ZoneTable& t) {
  std::map<std::string, std::size_t> out;
  const std::size_t c = t.require("zone_id");
  for (std::size_t r = 0; r < t.size(); ++r) out[t.text(r, c)] = r;  // a repeated id: the last row
  return out;
}

}  // namespace

// Returns at least one record in every case that does not throw: a missing file, too little
// history and no difference each have their own change_type. Differences come in three groups: new
// zones, removed zones, then changed ones.
std::vector<CsvRecord> detect_zone_changes(const std::filesystem::path& zones_dir, std::string_view symbol) {
  const std::filesystem::path path = daily_zones_path(zones_dir, symbol);
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as missing instead of throwing.
  if (!std::filesystem::exists(path, ec)) {
    // This record and the one for short history carry four keys, not the eleven of change_row. As
    // write_csv takes its header from the first row, a report starting with one of them has only
    // these columns.
    return {{{"symbol", std::string(symbol)},
             {"change_type", std::string("missing_zone_file")},
             {"zone_id", std::string()},
             {"details", path.string()}}};
  }
  const ZoneTable t = load_zones_table(zones_dir, symbol);
  std::set<date::year_month_day> distinct;
  for (const auto& d : as_of_dates(path, t)) {
    if (d) distinct.insert(*d);
  }
  // Counts days, not rows: many zones on a single day still leave nothing to compare.
  if (distinct.size() < 2) {
    return {{{"symbol", std::string(symbol)},
             {"change_type", std::string("insufficient_zone_history")},
             {"zone_id", std::string()},
             {"details", std::string()}}};
  }
  // The set is sorted, so the last two elements are the newest days. For May 20, May 22 and May 26
  // this compares May 26 with May 22, however far apart they lie.
  const date::year_month_day latest_day = *distinct.rbegin();
  const date::year_month_day prev_day = *std::next(distinct.rbegin());
  const ZoneTable prev = zone_snapshot_for_date(t, prev_day);
  const ZoneTable latest = zone_snapshot_for_date(t, latest_day);
  const auto prev_ids = by_zone_id(prev);
  const auto latest_ids = by_zone_id(latest);

  std::vector<CsvRecord> out;
  for (const auto& [id, r] : latest_ids) {
    if (!prev_ids.contains(id)) {
      out.push_back(change_row(symbol, "new_zone", id, prev_day, latest_day, latest, r,
                               "new zone id in latest zone snapshot"));
    }
  }
  for (const auto& [id, r] : prev_ids) {
    if (!latest_ids.contains(id)) {
      out.push_back(change_row(symbol, "removed_zone", id, prev_day, latest_day, prev, r,
                               "zone id absent from latest zone snapshot"));
    }
  }
  // Ids in both snapshots are compared on three text fields only; a zone whose bounds or scores
  // moved counts as unchanged. A status going from A to B gives the details "status: A -> B", and
  // several differences are joined by "; ".
  for (const auto& [id, r] : latest_ids) {
    const auto p = prev_ids.find(id);
    if (p == prev_ids.end()) continue;
    std::vector<std::string> diffs;
    for (std::string_view field : {"zone_type", "status", "role"}) {
      const std::string& before = prev.text(p->second, prev.require(field));
      const std::string& after = latest.text(r, latest.require(field));
      if (before != after) diffs.push_back(fmt::format("{}: {} -> {}", field, before, after));
    }
    if (!diffs.empty()) {
      out.push_back(change_row(symbol, "changed_zone", id, prev_day, latest_day, latest, r,
                               fmt::format("{}", fmt::join(diffs, "; "))));
    }
  }
  if (out.empty()) {
    // Same keys in the same order as change_row, so the report keeps its columns when there is
    // nothing to list.
    out.push_back({{"symbol", std::string(symbol)},
                   {"change_type", std::string("no_change")},
                   {"zone_id", std::string()},
                   {"previous_as_of", prev_day},
                   {"latest_as_of", latest_day},
                   {"zone_type", std::string()},
                   {"status", std::string()},
                   {"role", std::string()},
                   {"low", std::string()},
                   {"high", std::string()},
                   {"details", std::string("latest zone snapshot has same zone ids/status fields as previous snapshot")}});
  }
  return out;
}

}  // namespace orvik::live
