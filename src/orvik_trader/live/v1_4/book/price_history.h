#pragma once
// Daily price history of a symbol for the engine's decisions: the week's price file, else
// the regime history, healed when missing by the fallback sources (the web service, else the
// broker's bars through the materials layer) or by a broker backfill of five years of daily
// bars. Every path of a symbol is named through the one price-file helper; every file is
// replaced whole, so a reader sees the old table or the new.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/materials/price_history_fallback.h"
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

// Days of daily history a fetch asks for (about five years), back from today (Eastern).
inline constexpr int HISTORY_FETCH_DAYS = 1835;

// The fallback sources' daily table of the symbol ("." written "-") written to `out_path`;
// none when no source had rows or on any failure. Never throws.
std::optional<std::filesystem::path> _fetch_and_cache_daily_history(
    const std::string& symbol, const std::filesystem::path& out_path, Clock& clock,
    const materials::PriceHistoryContext& context = {}) noexcept;

// Backfills, through yesterday, the week price file of every held symbol that has none; a
// failed backfill emits one risk_alert for the symbol. Does nothing without a broker.
void prefetch_held_position_history(broker::IBKRBroker* broker, const V13Config& config,
                                    const std::vector<std::string>& held_symbols, Clock& clock, const Status& say = {});

// The week's price file, else the regime history, else (with `allow_fetch`) a fetch into
// the week's price file. Throws "FileNotFoundError" when none can be had.
DailyPriceTable load_history_for_symbol(const V13Config& config, const std::string& symbol, Clock& clock,
                                        bool allow_fetch = true, const materials::PriceHistoryContext& context = {});

}  // namespace orvik::live
