#pragma once
// Daily price history of a symbol for the engine's decisions: the broker backfill that
// writes five years of daily bars as a week price file.
#include <filesystem>
#include <optional>
#include <string>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// Requests "5 Y" of "1 day" regular-hours bars, keeps those dated up to `through` (all when
// none), and replaces `out_path` through "<name>.tmp" beside it with the sorted rows
// "timestamp,open,high,low,close,volume" (volume x 100 shares per unit). False when no bar
// came or on any failure (said as "{symbol}: IBKR daily-history backfill failed ({exc}).").
// Never throws.
bool _ibkr_backfill_daily_history(broker::IBKRBroker& broker, const std::filesystem::path& out_path,
                                  const std::string& symbol, const Status& say = {},
                                  std::optional<Date> through = std::nullopt) noexcept;

}  // namespace orvik::live
