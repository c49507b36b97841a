/*
 * Loads watchlists and daily price CSV files, builds candles from them, and writes daily rows
 * back. Loaded rows travel with a whole-number flag per column, which make_candle_from_daily_csv
 * uses to convert integer columns through integers. Writing goes through replace_daily_rows_csv,
 * which merges, sorts and deduplicates the whole table in memory before replacing the file;
 * upsert_daily_candle_csv is its single-row form. append_synthetic_candle works on a table in
 * memory and touches no file.
 */
#include "orvik_trader/live/v1_4_base/price_files.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "orvik_trader/csv.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live/v1_4_base/file_reading.h"
#include "orvik_trader/live/v1_4_base/date_time_text.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"
#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/materials/zone_files.h"

namespace orvik::live {

using materials::DateTime;

std::vector<std::string> load_watchlist(const fs::path& path) {
  const std::string text = read_text_or_not_found(path);
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs one step past the end and treats that position as a newline, so a last line
  // without a line break is still taken. File order and repeated tickers are kept.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    const char c = end ? '\n' : text[i];
    if (c != '\n' && c != '\r' && c != '\v' && c != '\f') continue;
    const std::string ticker = normalize_symbol(std::string_view(text).substr(start, i - start));
    if (!ticker.empty()) out.push_back(ticker);
    start = i + 1;
  }
  return out;
}

namespace {

constexpr std::array<const char*, 5> PRICE_COLUMNS{"open", "high", "low", "close", "volume"};

// Judges the text and not the value: "12" and "-3" are whole, while "12.0" and a blank cell are
// not.
bool is_whole_text(std::string_view s) {
  s = trim_view(s);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

double number_cell(const fs::path& path, std::string_view column, const std::string& cell) {
  // A blank is a missing value and becomes NaN; only text that cannot be parsed is an error.
  if (trim_view(cell).empty()) return materials::nan();
  const auto v = parse_float(cell);
  if (!v) throw ValueError(fmt::format("{}: {} value '{}' is no number", path.string(), column, cell));
  return *v;
}

double to_double(const Decimal& d) { return d.to_double(); }

}  // namespace

DailyPriceTable load_daily_price_csv(const fs::path& path, std::string_view symbol) {
  const CsvTable table = read_csv_or_not_found(path);
  std::vector<std::optional<DateTime>> dates;
  if (const auto ts = table.column("timestamp")) {
    dates = read_timestamp_column(path, table, *ts);
  } else if (const auto dc = table.column("date")) {
    for (const CsvRow& row : table.rows) {
      const auto t = *dc < row.size() ? parse_date_time_text(row[*dc]) : std::nullopt;
      // Uses the written wall date and ignores any offset, unlike the timestamp column, which is
      // converted to UTC.
      dates.push_back(t ? std::optional<DateTime>(std::chrono::floor<std::chrono::seconds>(t->wall)) : std::nullopt);
    }
  } else {
    throw ValueError(path.string() + " has no timestamp/date column");
  }

  std::array<std::optional<std::size_t>, 5> cols;
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < PRICE_COLUMNS.size(); ++i) {
    for (std::size_t c = 0; c < table.header.size(); ++c) {
      // Headers match in any letter case, and the first matching column wins.
      if (ascii_lower(table.header[c]) == PRICE_COLUMNS[i]) {
        cols[i] = c;
        break;
      }
    }
    // Index 4 is the volume, the one column that may be absent.
    if (!cols[i] && i < 4) missing.push_back(fmt::format("'{}'", PRICE_COLUMNS[i]));
  }
  if (!missing.empty()) {
    throw ValueError(fmt::format("{} is missing columns: [{}]", path.string(), fmt::join(missing, ", ")));
  }

  DailyPriceTable out;
  out.symbol = std::string(symbol);
  // Flags start as true and are cleared by the first cell that is not whole. A missing volume
  // stays flagged because its values are all filled with 0.
  for (std::size_t i = 0; i < 5; ++i) out.whole_numbers[i] = cols[i].has_value() || i == 4;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const CsvRow& row = table.rows[r];
    std::array<double, 5> v{};
    for (std::size_t i = 0; i < 5; ++i) {
      if (!cols[i]) {
        v[i] = 0.0;
        continue;
      }
      const std::string cell = *cols[i] < row.size() ? row[*cols[i]] : std::string();
      v[i] = number_cell(path, PRICE_COLUMNS[i], cell);
      if (!is_whole_text(cell)) out.whole_numbers[i] = false;
    }
    // Undated rows are dropped only after their cells were read, so a bad number in one still
    // throws and a fractional or blank cell still clears the column's flag.
    if (!dates[r]) continue;
    // Dates are cut to midnight so that they compare equal to the session days built from calendar
    // dates.
    out.rows.push_back({std::chrono::floor<std::chrono::days>(*dates[r]), v[0], v[1], v[2], v[3], v[4]});
  }
  return out;
}

fs::path historical_daily_path(const fs::path& data_dir, std::string_view symbol) {
  const std::string safe = materials::safe_name(symbol);
  // The order is the preference: the five-year file in lower case, then with the symbol's own
  // case, then the one-year file.
  for (const std::string& name : {ascii_lower(safe) + "_5y_1d_regular_hours.csv", safe + "_5y_1d_regular_hours.csv",
                                  ascii_lower(safe) + "_1y_1d_regular_hours.csv"}) {
    const fs::path p = data_dir / name;
    std::error_code ec;
    // The error_code form does not throw, so a path that cannot be checked counts as absent and
    // the next name is tried.
    if (fs::exists(p, ec)) return p;
  }
  throw Error(fmt::format("No daily history CSV found for {} in {}", symbol, data_dir.string()),
              "FileNotFoundError");
}

DailyPriceTable append_synthetic_candle(const DailyPriceTable& history, const DailyCandle& candle) {
  const DateTime day{date::sys_days{candle.session_date}};
  DailyPriceTable out;
  out.symbol = candle.symbol;
  // The synthetic row is a float row, so no column stays whole-numbered.
  for (const materials::PriceBar& row : history.rows) {
    // Rows on the candle's day and after it are both left out, so the candle replaces its own day
    // and ends the table.
    if (row.date < day) out.rows.push_back(row);
  }
  out.rows.push_back({day, to_double(candle.open), to_double(candle.high), to_double(candle.low),
                      to_double(candle.close), to_double(candle.volume)});
  // The kept history may be out of order; sorting puts the rows in the ascending order
  // trailing_close_mean depends on.
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [](const materials::PriceBar& a, const materials::PriceBar& b) { return a.date < b.date; });
  return out;
}

namespace {

Decimal exact(double v, bool whole) {
  // The finite test matters because casting NaN or infinity to an integer is undefined.
  if (whole && std::isfinite(v)) return decimal_from(static_cast<long long>(v));
  return decimal_from(v);
}

}  // namespace

DailyCandle make_candle_from_daily_csv(const fs::path& path, std::string_view symbol,
                                       std::optional<date::year_month_day> session_date) {
  DailyPriceTable table = load_daily_price_csv(path, symbol);
  // Sorting lets the searches below take the last match as the latest day. Among rows of one date,
  // the later one in the file wins.
  std::stable_sort(table.rows.begin(), table.rows.end(),
                   [](const materials::PriceBar& a, const materials::PriceBar& b) { return a.date < b.date; });
  const materials::PriceBar* row = nullptr;
  if (session_date) {
    const DateTime day{date::sys_days{*session_date}};
    for (const materials::PriceBar& r : table.rows) {
      // Keeps overwriting, so the latest row on or before the day remains. With rows for May 28,
      // May 29 and June 2, asking for June 1 gives May 29 and sets the warning further down.
      if (r.date <= day) row = &r;
    }
    if (row == nullptr) {
      throw ValueError(fmt::format("No {} daily row on/before {}", symbol, iso_date(*session_date)));
    }
  } else {
    if (table.rows.empty()) throw ValueError(fmt::format("{} has no daily rows for {}", path.string(), symbol));
    row = &table.rows.back();
  }
  const std::array<double, 4> prices{row->open, row->high, row->low, row->close};
  for (std::size_t i = 0; i < prices.size(); ++i) {
    // A blank price was loaded as NaN and is refused here, before it could enter a candle as a
    // number.
    if (std::isnan(prices[i])) {
      throw ValueError(fmt::format("{}: the {} row of {} has no {} price", path.string(), symbol,
                                   materials::date_text(row->date), PRICE_COLUMNS[i]));
    }
  }
  DailyCandle c;
  c.symbol = std::string(symbol);
  c.session_date = date::year_month_day{std::chrono::floor<date::days>(row->date)};
  c.open = exact(row->open, table.whole_numbers[0]);
  c.high = exact(row->high, table.whole_numbers[1]);
  c.low = exact(row->low, table.whole_numbers[2]);
  c.close = exact(row->close, table.whole_numbers[3]);
  c.volume = exact(row->volume, table.whole_numbers[4]);
  c.source = path.string();
  if (session_date && c.session_date != *session_date) {
    // Another day's row priced as the session's must say so wherever it is traded on.
    c.data_warning = fmt::format("Daily price file for {} has no row for {}; substituted {} from {}.", symbol,
                                 iso_date(*session_date), iso_date(c.session_date), path.string());
  }
  return c;
}

void upsert_daily_candle_csv(const fs::path& path, const DailyCandle& candle) {
  // The order must match PRICE_COLUMNS, because the values are written to their columns by index.
  const std::array<Decimal, 5> values{candle.open, candle.high, candle.low, candle.close, candle.volume};
  DailyRowValues row{};
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = values[i].to_double();
  replace_daily_rows_csv(path, {{candle.session_date, row}});
}

// Old rows of the given days are removed and the new ones appended, then the table is sorted,
// reduced to one row per stamp and written out. Other columns of the file survive, but are blank
// in the new rows.
void replace_daily_rows_csv(const fs::path& path, const std::vector<std::pair<date::year_month_day, DailyRowValues>>& new_rows) {
  std::error_code ec;
  // A bare file name has an empty parent, hence the ".". A failure to create the folder is not
  // reported at this point.
  fs::create_directories(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  CsvTable table;
  if (const auto text = read_text_if_present(path)) {
    table = parse_csv(*text);
  } else {
    table.header = {"timestamp", "open", "high", "low", "close", "volume"};
  }
  const auto ts_col = table.column("timestamp");
  if (!ts_col) throw ValueError(path.string() + " has no timestamp column");
  for (const char* name : PRICE_COLUMNS) {
    if (!table.column(name)) table.header.emplace_back(name);
  }
  const std::size_t width = table.header.size();
  // Pads short rows and cuts cells beyond the header, so that the loops below can index each row
  // up to `width`.
  for (CsvRow& row : table.rows) row.resize(width);

  struct Row {
    std::optional<DateTime> ts;
    CsvRow cells;
  };
  // Read while the rows are still complete, since stamps and rows are paired by index.
  const std::vector<std::optional<DateTime>> stamps = read_timestamp_column(path, table, *ts_col);
  std::set<DateTime> replaced;
  for (const auto& [day, values] : new_rows) replaced.insert(DateTime{date::sys_days{day}});
  std::vector<Row> rows;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& t = stamps[r];
    // Compares by day, so a row stamped 2026-06-01 16:00 gives way to a new row for 2026-06-01.
    // Rows without a readable stamp pass through.
    if (t && replaced.count(DateTime{std::chrono::floor<std::chrono::days>(*t)})) continue;
    rows.push_back({t, table.rows[r]});
  }
  for (const auto& [day, values] : new_rows) {
    Row added{DateTime{date::sys_days{day}}, CsvRow(width)};
    for (std::size_t i = 0; i < PRICE_COLUMNS.size(); ++i) {
      added.cells[*table.column(PRICE_COLUMNS[i])] = float_text(values[i]);
    }
    rows.push_back(std::move(added));
  }

  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    // Rows without a stamp go last. The stable sort keeps later rows behind earlier ones of the
    // same stamp, which the next loop relies on.
    if (!a.ts || !b.ts) return a.ts.has_value() && !b.ts.has_value();
    return *a.ts < *b.ts;
  });
  std::vector<Row> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // If two new rows name the same day, the later one therefore wins. Two empty stamps also
    // compare equal, so undated rows fold into the last of them.
    if (i + 1 < rows.size() && rows[i + 1].ts == rows[i].ts) continue;  // the last of each stamp stays
    kept.push_back(std::move(rows[i]));
  }

  // The numeric columns are rewritten as floats (a whole volume becomes 52345600.0); a
  // column holding text stays as written.
  std::vector<bool> numeric(width, true);
  for (std::size_t c = 0; c < width; ++c) {
    if (c == *ts_col) continue;
    for (const Row& r : kept) {
      // One filled cell that is no number marks the whole column as text; blanks do not count
      // against it.
      if (!trim_view(r.cells[c]).empty() && !parse_float(r.cells[c])) numeric[c] = false;
    }
  }
  // The stamp format is chosen for the whole column: a single stamp with a time of day makes every
  // row carry one.
  const bool all_midnight = std::all_of(kept.begin(), kept.end(), [](const Row& r) {
    return !r.ts || std::chrono::floor<std::chrono::days>(*r.ts) == *r.ts;
  });
  std::vector<CsvRow> out;
  out.reserve(kept.size());
  for (Row& r : kept) {
    CsvRow cells = r.cells;
    for (std::size_t c = 0; c < width; ++c) {
      if (c == *ts_col) {
        if (!r.ts) {
          cells[c].clear();
        } else if (all_midnight) {
          cells[c] = materials::date_text(*r.ts);
        } else {
          // Written without an offset. The stamps are in UTC and read_timestamp_column takes
          // offset-free text as UTC, so reading the file back gives the same instants.
          cells[c] = date::format("%F %T", *r.ts);
        }
      } else if (numeric[c] && !trim_view(cells[c]).empty()) {
        // The parse cannot come back empty, because `numeric` was worked out from these same
        // cells. A cell spelling NaN is written as a blank.
        const double v = *parse_float(cells[c]);
        cells[c] = std::isnan(v) ? std::string() : float_text(v);
      }
    }
    out.push_back(std::move(cells));
  }
  // The file is replaced only here, so an exception in the steps above leaves the previous
  // contents as they were.
  write_file_atomic(path, orvik::write_csv(table.header, out, materials::platform_eol()),
                    AtomicWriteOptions{.temp_pattern = "{name}.tmp"});
}

}  // namespace orvik::live
