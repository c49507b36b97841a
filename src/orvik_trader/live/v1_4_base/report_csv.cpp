/*
 * Turns rows of named, typed values into report text, as a CSV file or as an HTML table. Both
 * writers take their columns from the first row and look up each cell by key, so rows may hold
 * their keys in another order or lack some. Both pass each value through csv_value_text, which
 * keeps the two outputs alike in how a value reads.
 */
#include "orvik_trader/live/v1_4_base/report_csv.h"

#include <cmath>

#include "orvik_trader/clock.h"
#include "orvik_trader/csv.h"
#include "orvik_trader/files.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live/alerts/text_util.h"

namespace orvik::live {

// One overload per alternative of CsvValue, so a bool or an integer matches exactly instead of
// converting to another number type.
std::string csv_value_text(const CsvValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Decimal& d) const { return d.to_string(); }
    std::string operator()(const date::year_month_day& d) const { return iso_date(d); }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(double v) const { return std::isnan(v) ? std::string() : float_text(v); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
  };
  return std::visit(Visitor{}, value);
}

void write_csv(const std::filesystem::path& path, const std::vector<CsvRecord>& rows) {
  if (rows.empty()) {
    write_file_atomic(path, "");
    return;
  }
  CsvRow header;
  for (const auto& [key, value] : rows.front()) header.push_back(key);
  std::vector<CsvRow> out;
  out.reserve(rows.size());
  for (const CsvRecord& record : rows) {
    // Cells start empty, so a key this record lacks leaves its column blank and later cells stay
    // in place.
    CsvRow cells(header.size());
    for (std::size_t c = 0; c < header.size(); ++c) {
      for (const auto& [key, value] : record) {
        if (key == header[c]) {
          cells[c] = csv_value_text(value);
          break;
        }
      }
    }
    out.push_back(std::move(cells));
  }
  // Qualified because the CSV formatter in the outer namespace shares this function's name.
  write_file_atomic(path, orvik::write_csv(header, out, "\r\n"));
}

std::string html_table(const std::vector<CsvRecord>& rows) {
  using alerts_text::html_escape;
  if (rows.empty()) return "<p>No rows.</p>\n";
  std::vector<std::string> columns;
  for (const auto& [key, value] : rows.front()) columns.push_back(key);
  std::string out = "<table>\n<thead><tr>";
  for (const std::string& c : columns) out += "<th>" + html_escape(c) + "</th>";
  out += "</tr></thead>\n<tbody>\n";
  for (const CsvRecord& row : rows) {
    out += "<tr>";
    for (const std::string& c : columns) {
      std::string cell;
      for (const auto& [key, value] : row) {
        if (key == c) cell = csv_value_text(value);
      }
      out += "<td>" + html_escape(cell) + "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n";
  return out;
}

}  // namespace orvik::live
