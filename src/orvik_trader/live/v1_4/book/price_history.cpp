/*
 * Finds or builds the daily price table of a symbol. A load tries the symbol's week file, then the
 * long-term history, and goes to the fallback sources only when that second file is reported
 * missing; the fetched rows land in the week file and are read back from there. Held symbols can
 * be healed beforehand from the broker, and because both routes write the same week path, a later
 * load finds the file at its first step. The two fetchers turn failures into false or an empty
 * optional, while the load throws.
 */
#include "orvik_trader/live/v1_4/book/price_history.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "orvik_trader/csv.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/materials/zone_builder.h"
#include "orvik_trader/materials/zone_files.h"

namespace orvik::live {

bool _ibkr_backfill_daily_history(broker::IBKRBroker& broker, const std::filesystem::path& out_path,
                                  const std::string& symbol, const Status& say, std::optional<Date> through) noexcept {
  try {
    broker::IBKRBroker::HistoricalRequest request;
    request.symbol = symbol;
    request.duration = "5 Y";
    request.bar_size = "1 day";
    request.use_regular_trading_hours = true;
    const std::vector<HistoricalBar> bars = broker.historical_bars(request);
    std::map<Date, CsvRow> rows;  // sorted by date; a later bar of a date replaces an earlier one
    for (const HistoricalBar& bar : bars) {
      try {
        // The day comes from the bar's own local time, floored, so a time of day on the stamp does
        // not change the date it is filed under.
        const Date day(date::floor<date::days>(bar.timestamp.get_local_time()));
        if (through && day > *through) continue;
        rows[day] = {iso_date(day), bar.open.to_string(), bar.high.to_string(), bar.low.to_string(),
                     bar.close.to_string(), (bar.volume * Decimal(100)).to_string()};
      } catch (...) {
        // A bar that cannot be read is skipped.
      }
    }
    // Returning before the write means an empty answer never replaces a file that already exists.
    if (rows.empty()) return false;
    std::vector<CsvRow> out;
    for (auto& [day, row] : rows) out.push_back(std::move(row));
    AtomicWriteOptions options;
    options.temp_pattern = "{name}.tmp";
    write_file_atomic(out_path, write_csv({"timestamp", "open", "high", "low", "close", "volume"}, out,
                                          materials::platform_eol()),
                      options);
    return true;
  } catch (const std::exception& e) {
    // Reporting can throw too, and an exception leaving a noexcept function would end the process,
    // so the message has its own guard.
    try {
      if (say) say(fmt::format("{}: IBKR daily-history backfill failed ({}).", symbol, describe(e)));
    } catch (...) {
    }
    return false;
  } catch (...) {
    return false;
  }
}

std::optional<std::filesystem::path> _fetch_and_cache_daily_history(const std::string& symbol,
                                                                    const std::filesystem::path& out_path, Clock& clock,
                                                                    const materials::PriceHistoryContext& context) noexcept {
  try {
    // The caller's context is const, so a copy takes the clock; a clock already set in the context
    // wins over the argument.
    materials::PriceHistoryContext ctx = context;
    if (ctx.clock == nullptr) ctx.clock = &clock;
    // The UTC instant becomes an Eastern date first: at 01:00 UTC it is still the previous day in
    // New York, and the window must end on that day.
    const auto today = date::sys_days{eastern_date(clock.utc_now())};
    const materials::DateTime end{today};
    const materials::DateTime start{today - date::days{HISTORY_FETCH_DAYS}};
    const materials::FetchedHistory fetched =
        materials::fetch_fallback_daily_frame(materials::yahoo_symbol(symbol), start, end, ctx);
    if (fetched.bars.empty()) return std::nullopt;
    materials::write_price_file(out_path, fetched.bars);
    return out_path;
  } catch (...) {
    return std::nullopt;
  }
}

void prefetch_held_position_history(broker::IBKRBroker* broker, const V13Config& config,
                                    const std::vector<std::string>& held_symbols, Clock& clock, const Status& say) {
  if (broker == nullptr) return;
  // std::unique drops only adjacent repeats, so the sort has to come first. Without it a symbol
  // named twice whose backfill fails would be requested and alerted twice.
  std::vector<std::string> symbols = held_symbols;
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  // Stopping at yesterday keeps today's possibly unfinished bar out of the file, which later loads
  // would take as a full day.
  const Date yesterday{date::sys_days{eastern_date(clock.utc_now())} - date::days{1}};
  for (const std::string& symbol : symbols) {
    const std::filesystem::path target = _source_price_csv_path(config, symbol);
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as missing and is backfilled
    // instead of throwing out of the loop.
    if (std::filesystem::exists(target, ec)) continue;
    orvik::say(say, fmt::format("V1.4 held position {} has no daily history in this week's materials — backfilling "
                                "~5y from IBKR.",
                                symbol));
    if (!_ibkr_backfill_daily_history(*broker, target, symbol, say, yesterday))
      emit_event(config, clock, "risk_alert",
                 fmt::format("{}: could not backfill daily history from IBKR (held off-watchlist). Its "
                             "history-dependent exit logic will be skipped this cycle; the broker hard stop is retained.",
                             symbol),
                 json{{"symbol", symbol}});
  }
}

DailyPriceTable load_history_for_symbol(const V13Config& config, const std::string& symbol, Clock& clock,
                                        bool allow_fetch, const materials::PriceHistoryContext& context) {
  const std::filesystem::path week_file = _source_price_csv_path(config, symbol);
  std::error_code ec;
  // A week file that exists is final: if it cannot be read the error goes to the caller, and
  // neither the regime history nor a fetch is tried.
  if (std::filesystem::exists(week_file, ec)) return load_daily_price_csv(week_file, symbol);
  try {
    return load_daily_price_csv(historical_daily_path(config.paths.data_dir, symbol), symbol);
  } catch (const Error& e) {
    // Only a missing file may lead to a fetch. Another kind of error, such as one from a damaged
    // history file, is passed on unchanged.
    if (e.kind() != "FileNotFoundError" || !allow_fetch) throw;
    if (auto fetched = _fetch_and_cache_daily_history(symbol, week_file, clock, context))
      return load_daily_price_csv(*fetched, symbol);
    // Rethrows the history file's original error, so a failed fetch looks to the caller like the
    // plain missing file.
    throw;
  }
}

}  // namespace orvik::live
