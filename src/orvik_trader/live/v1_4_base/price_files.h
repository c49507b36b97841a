#pragma once
// The week folder's watchlist and daily price files, and the candle made from a price
// file. Symbols become file names only through materials::safe_name, the helper the zone
// builder writes with, so readers and writers agree and no name leaves its folder.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik_trader/live/v1_4_base/records.h"
#include "orvik_trader/materials/price_rows.h"
#include "orvik_trader/materials/series.h"

namespace orvik::live {

// The rows of a symbol's daily price file, in the file's order. `whole_numbers` tells, for open,
// high, low, close and volume, that every value of the file was a whole number, so the
// exact decimal of a value is that whole number rather than its float text ("100", not
// "100.0").
struct DailyPriceTable {
  std::string symbol;
  std::vector<materials::PriceBar> rows;
  std::array<bool, 5> whole_numbers{};
  std::size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
};

// The watchlist: one symbol a line, trimmed and upper-cased, empty lines dropped, order and
// repeats kept. A missing file throws Error "FileNotFoundError".
std::vector<std::string> load_watchlist(const fs::path& path);

// A daily price CSV: a "timestamp" or "date" column (exactly those lower-case names) and
// open, high, low, close in any letter case; volume optional (0 when absent). Rows without
// a readable date are dropped. Throws "FileNotFoundError" for a missing file and
// ValueError for a file without a date column, without a price column, or with a value
// that is no number.
DailyPriceTable load_daily_price_csv(const fs::path& path, std::string_view symbol);

// The first existing regime history of the symbol in the folder:
// "<symbol>_5y_1d_regular_hours.csv" in lower case, in upper case, then
// "<symbol>_1y_1d_regular_hours.csv" in lower case. None existing throws
// "FileNotFoundError" "No daily history CSV found for <symbol> in <folder>".
fs::path historical_daily_path(const fs::path& data_dir, std::string_view symbol);

// The history rows dated before the candle's session plus one row made from the candle,
// sorted by date (rows on or after the session are dropped).
DailyPriceTable append_synthetic_candle(const DailyPriceTable& history, const DailyCandle& candle);

// The candle of the last row on or before the session date (the last row without one).
// A row of an earlier day than the session asked for gives a candle whose data_warning
// names the substitution. Throws ValueError "No <symbol> daily row on/before <date>" when
// none, and when the row lacks a price: a candle without a close must not reach a decision.
DailyCandle make_candle_from_daily_csv(const fs::path& path, std::string_view symbol,
                                       std::optional<date::year_month_day> session_date = std::nullopt);

// Replaces or adds the candle's session row of a daily price file, replacing the file
// whole through "<name>.tmp" so a reader sees the old table or the new. A missing file
// starts with timestamp, open, high, low, close, volume; a file without "timestamp"
// throws ValueError.
void upsert_daily_candle_csv(const fs::path& path, const DailyCandle& candle);

// open, high, low, close and volume of one daily row.
using DailyRowValues = std::array<double, 5>;
// The same for several dates at once: the file's rows of those dates are replaced by the
// new ones (a later entry of a date wins), the table sorted by timestamp, the last of equal
// stamps kept.
void replace_daily_rows_csv(const fs::path& path,
                            const std::vector<std::pair<date::year_month_day, DailyRowValues>>& rows);

}  // namespace orvik::live
