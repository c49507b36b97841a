#pragma once
// The zone builder: for every ticker of a watchlist it makes sure a daily price file of
// about five years exists in the week folder, runs the zone engine, caps each zone at 2 %
// of its price and writes the symbol's daily zones file, lifecycle segments and chart
// script, then a width summary and a build manifest for the whole run.
//
// Every file goes through the atomic write, so a build killed at its time-out leaves the
// old file or the new one, never part of one. Price files are found through safe_name
// (symbol_names.h) by writers and readers alike.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/materials/price_history_fallback.h"
#include "orvik_trader/materials/series.h"
#include "orvik_trader/materials/zone_engine/config.h"
#include "orvik_trader/materials/zone_table.h"
#include "orvik_trader/status.h"

namespace orvik::materials {

namespace fs = std::filesystem;

inline constexpr std::size_t CACHED_CSV_STUB_ROWS = 30;
inline constexpr long long CACHED_CSV_MAX_STALE_DAYS = 10;
inline constexpr std::size_t ZONE_MIN_BARS = 60;

// The engine settings of the builder: max_active_zones 44, all else the defaults.
ZoneEngineConfig balanced_config();

// The seam for the online price history (web and broker legs): given the fetch symbol
// and the window as YYYY-MM-DD, the daily bars. May throw; a failure counts as no bars.
// Lines it wants the investor to see go to `out`.
using FetchDailyHistory = std::function<FetchedHistory(
    const std::string& symbol, const std::string& start, const std::string& end, const Status& out)>;

struct ZoneBuilderOptions {
  fs::path week_dir;
  std::optional<fs::path> watchlist;
  std::optional<std::string> start_date;  // YYYY-MM-DD
  std::optional<std::string> end_date;    // YYYY-MM-DD
  bool refresh = false;
  bool offline = false;
};

// Command-line outcome: options to run with, or an exit status after help or a usage error
// (the texts already written to `out` / `err`).
std::variant<ZoneBuilderOptions, int> parse_args(const std::vector<std::string>& args,
                                                 std::ostream& out, std::ostream& err);

// The run's window as YYYY-MM-DD: end defaults to `today`, start to end less five calendar
// years (29 February becomes 28 February) and ten days.
std::pair<std::string, std::string> default_dates(const std::optional<std::string>& end,
                                                  const std::optional<std::string>& start,
                                                  DateTime today);
// A strict YYYY-MM-DD date, or none.
std::optional<DateTime> parse_ymd(std::string_view text);

// The last "paper_trade_symbols_active_*STRICT*.txt" of the week's watchlist folder by
// name, else the week's Tickers.txt.
fs::path default_watchlist(const fs::path& week_dir);

// A price file that reads, has at least 30 rows and ends at most 10 days before `end`.
bool cached_csv_usable(const fs::path& file, DateTime end);

struct PriceFileChoice {
  std::optional<fs::path> file;
  std::string source;  // cached, cached-stale, unavailable, or the fetcher's word
};
PriceFileChoice download_daily(std::string_view ticker, const fs::path& price_dir,
                               const std::string& start, const std::string& end, bool refresh,
                               bool offline, const FetchDailyHistory& fetch, Clock& clock,
                               const Status& out);

// The price file as the engine's bar table (Open, High, Low, Close, Volume), sorted by
// date. Throws on a missing column, a bad date or a bad number.
Frame load_ohlcv(const fs::path& file);
// Rows of a price file as its bar count: the lines after the header, at least 0.
std::size_t price_file_bars(const fs::path& file);
// Writes bars as a price file (timestamp, open, high, low, close, volume).
void write_price_file(const fs::path& file, const std::vector<PriceBar>& bars);

// The zones table of a ticker from its price file; none when the engine gives no rows.
std::optional<ZoneTable> build_zones(std::string_view ticker, const fs::path& price_file);

// About how much memory building a ticker of this many price rows takes at its peak.
std::size_t zone_build_bytes(std::size_t bars);
// What the tickers built side by side may take together, unless the context says otherwise.
inline constexpr std::size_t ZONE_BUILD_MEMORY_BUDGET = std::size_t{160} << 20;

// Everything the program needs from outside: the online price seam (empty: none), the
// clock for pauses, today's local date, where output lines go (each flushed at once), and
// how many tickers are built side by side (0: one per ticker, up to the hardware threads)
// and how much memory those builds may take together (0: ZONE_BUILD_MEMORY_BUDGET). A
// ticker waits for earlier builds to finish while its own would overrun the budget; one
// alone is always built.
struct ZoneBuilderContext {
  FetchDailyHistory fetch;
  Clock* clock = nullptr;
  DateTime today{};
  Status out;
  std::size_t max_workers = 0;
  std::size_t memory_budget = 0;
};

// Today's date on the PC's own calendar (UTC when the machine has no time zone set).
DateTime local_today(Clock& clock);

// The whole run. Returns 0 after a run that reached its end; throws on a failure that
// ends the run (a week folder that is not there, unreadable watchlist, unparsable price
// file, failed zone write). A missing week folder fails before anything is created.
//
// Price files are found or fetched one ticker after another in watchlist order (the
// online sources are paced); each ticker's zones are built and written on a worker as soon
// as its price file is there. Output lines, the manifest and the width summary come out
// exactly as a one-ticker-at-a-time run gives them: lines in watchlist order, and a
// failure that ends the run is the first one in watchlist order, after the lines of the
// tickers before it. `out` is called from one thread at a time.
int run_zone_builder(const ZoneBuilderOptions& options, const ZoneBuilderContext& context);

}  // namespace orvik::materials
