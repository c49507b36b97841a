#include "orvik_trader/csv.h"

#include <fmt/core.h>

#include "orvik_trader/error.h"

namespace orvik {

std::optional<std::size_t> CsvTable::column(std::string_view name) const {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return i;
  }
  return std::nullopt;
}

CsvTable parse_csv(std::string_view text, bool has_header) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  std::vector<CsvRow> records;
  CsvRow row;
  std::string field;
  bool in_quotes = false;
  bool row_started = false;  // a line holding nothing at all is skipped, not an empty record
  std::size_t line = 1;
  std::size_t quote_line = 0;

  auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
  };
  auto end_row = [&] {
    if (row_started) {
      end_field();
      records.push_back(std::move(row));
      row.clear();
    }
    row_started = false;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        if (c == '\n' || (c == '\r' && !(i + 1 < text.size() && text[i + 1] == '\n'))) ++line;
        field += c;
      }
      continue;
    }
    switch (c) {
      case '"':
        // A quote opens a quoted section only at the start of a field; elsewhere it is text.
        row_started = true;
        if (field.empty()) {
          in_quotes = true;
          quote_line = line;
        } else {
          field += c;
        }
        break;
      case ',':
        row_started = true;
        end_field();
        break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        [[fallthrough]];
      case '\n':
        end_row();
        ++line;
        break;
      default:
        row_started = true;
        field += c;
    }
  }
  if (in_quotes) {
    throw Error(fmt::format("unterminated quoted field starting on line {}", quote_line), "CSVError");
  }
  end_row();

  CsvTable table;
  std::size_t first = 0;
  if (has_header && !records.empty()) {
    table.header = std::move(records[0]);
    first = 1;
  }
  for (std::size_t i = first; i < records.size(); ++i) table.rows.push_back(std::move(records[i]));
  return table;
}

namespace {

// One pass over the bytes, no call per character: hover texts make tens of megabytes.
bool needs_quotes(std::string_view field) {
  unsigned any = 0;
  for (const char c : field) any |= static_cast<unsigned>((c == ',') | (c == '"') | (c == '\r') | (c == '\n'));
  return any != 0;
}

}  // namespace

void append_csv_field(std::string& out, std::string_view field) {
  if (!needs_quotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_field(std::string_view field) {
  std::string out;
  append_csv_field(out, field);
  return out;
}

namespace {

void write_row(std::string& out, const CsvRow& row, std::string_view eol) {
  // A row of one empty field is written quoted, so it does not read back as a blank line.
  if (row.size() == 1 && row[0].empty()) {
    out += "\"\"";
  } else {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      append_csv_field(out, row[i]);
    }
  }
  out += eol;
}

}  // namespace

std::string write_csv(const CsvRow& header, const std::vector<CsvRow>& rows, std::string_view eol) {
  std::string out;
  write_row(out, header, eol);
  for (const auto& row : rows) write_row(out, row, eol);
  return out;
}

}  // namespace orvik
