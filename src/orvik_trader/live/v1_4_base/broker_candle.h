#pragma once
// The day's candle from the broker's bars. Bars of another session than the one asked
// for, or bars too old for the decision time, still make a candle, but one whose
// data_warning says so; every decision priced off it carries that warning.
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4_base/records.h"
#include "orvik_trader/models.h"

namespace orvik::live {

// Bars are grouped by their Eastern date; the session is the given date or the latest
// present (a given date without bars is replaced by the latest, with the substituted-
// session warning). With a cutoff (Eastern time of day) only bars stamped at or before it
// count (none left throws broker::MarketDataUnavailable), and a last bar older than the
// threshold (minutes) adds the stale/delayed warning. Volume is in shares (bar volume times
// IBKR_US_STOCK_VOLUME_LOT). No bars throws ValueError "No IBKR bars returned for <symbol>".
// `clock` gives today's Eastern date.
DailyCandle make_candle_from_ibkr_bars(std::string_view symbol, const std::vector<HistoricalBar>& bars,
                                       std::optional<date::year_month_day> session_date,
                                       std::optional<std::chrono::seconds> cutoff,
                                       std::optional<long long> staleness_threshold_minutes, Clock& clock);

}  // namespace orvik::live
