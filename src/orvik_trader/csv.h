#pragma once
// One CSV reader and one writer (RFC 4180 quoting; an empty field is a missing value).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

using CsvRow = std::vector<std::string>;

struct CsvTable {
  CsvRow header;
  std::vector<CsvRow> rows;
  // Index of a header column, or none.
  std::optional<std::size_t> column(std::string_view name) const;
};

// Parses text (any line ending; quoted fields may hold commas, quotes and line breaks;
// a leading UTF-8 byte-order mark is dropped). The first row is the header when
// `has_header`. Throws Error "CSVError" with the line number on an unterminated quote.
CsvTable parse_csv(std::string_view text, bool has_header = true);

// Quotes a field only when it holds a comma, a quote, CR or LF.
std::string csv_field(std::string_view field);
// csv_field appended to `out`.
void append_csv_field(std::string& out, std::string_view field);
// Writes header and rows, each line ended by `eol` ("\n" unless the file form says "\r\n").
std::string write_csv(const CsvRow& header, const std::vector<CsvRow>& rows,
                      std::string_view eol = "\n");

}  // namespace orvik
