#include "orvik_trader/live/v1_4/book/price_history.h"

#include <map>

#include <fmt/format.h>

#include "orvik_trader/csv.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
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
        const Date day(date::floor<date::days>(bar.timestamp.get_local_time()));
        if (through && day > *through) continue;
        rows[day] = {iso_date(day), bar.open.to_string(), bar.high.to_string(), bar.low.to_string(),
                     bar.close.to_string(), (bar.volume * Decimal(100)).to_string()};
      } catch (...) {
        // A bar that cannot be read is skipped.
      }
    }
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
    try {
      if (say) say(fmt::format("{}: IBKR daily-history backfill failed ({}).", symbol, describe(e)));
    } catch (...) {
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace orvik::live
