/*
 * Opens text and CSV files and turns the outcome into a value, an empty result or a typed error,
 * and converts a table's timestamp column to UTC seconds. The text and CSV readers all go through
 * read_text_if_present, so an unreadable file raises the same OSError whichever one is called.
 */
#include "orvik_trader/live/v1_4_base/file_reading.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4_base/date_time_text.h"
#include "orvik_trader/text.h"

namespace orvik::live {

std::optional<std::string> read_text_if_present(const std::filesystem::path& path) {
  ReadResult r = read_file(path);
  if (r.outcome == ReadOutcome::Missing) return std::nullopt;
  if (r.outcome == ReadOutcome::Unreadable) {
    throw Error(fmt::format("cannot read {}: {}", path.string(), r.error), "OSError");
  }
  return std::move(r.text);
}

std::string read_text_or_not_found(const std::filesystem::path& path, const std::string& missing_message) {
  if (auto text = read_text_if_present(path)) return std::move(*text);
  throw Error(missing_message.empty() ? fmt::format("No such file or directory: '{}'", path.string()) : missing_message,
              "FileNotFoundError");
}

CsvTable read_csv_or_not_found(const std::filesystem::path& path) {
  return parse_csv(read_text_or_not_found(path));
}

std::vector<std::optional<std::chrono::sys_seconds>> read_timestamp_column(const std::filesystem::path& path,
                                                                           const CsvTable& table, std::size_t col) {
  std::vector<std::optional<std::chrono::sys_seconds>> out;
  out.reserve(table.rows.size());
  // A row too short to reach the column yields an empty view, so the result keeps one entry per
  // row and can be indexed alongside table.rows.
  const auto cell = [&](const CsvRow& row) -> std::string_view {
    return col < row.size() ? trim_view(row[col]) : std::string_view{};
  };
  // The format is decided for the column as a whole. A single blank or dashed cell switches the
  // compact reading off, and "20260601" then gives no value, since the date-time parser requires
  // dashes.
  const bool all_compact = std::all_of(table.rows.begin(), table.rows.end(), [&](const CsvRow& row) {
    const std::string_view v = cell(row);
    return v.size() == 8 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
  for (const CsvRow& row : table.rows) {
    const std::string_view v = cell(row);
    if (all_compact) {
      const std::string iso = fmt::format("{}-{}-{}", v.substr(0, 4), v.substr(4, 2), v.substr(6, 2));
      const auto t = parse_date_time_text(iso);
      // An impossible date such as 20260231 throws here, whereas in the other branch it would give
      // an empty entry.
      if (!t) throw ValueError(fmt::format("{}: timestamp {} is no date", path.string(), v));
      out.push_back(std::chrono::floor<std::chrono::seconds>(t->wall));
      continue;
    }
    const auto t = parse_date_time_text(v);
    if (!t) {
      out.push_back(std::nullopt);
    } else {
      // Stamps with an offset count in UTC; stamps without one are taken as UTC already.
      out.push_back(std::chrono::floor<std::chrono::seconds>(t->offset ? t->wall - *t->offset : t->wall));
    }
  }
  return out;
}

}  // namespace orvik::live
