#pragma once
// The AVWAP load day: when QQQ's decision-time close lies within a narrow band of one of its
// anchored-VWAP lines (by default only on the first day of a cluster of such days), the
// cycle tries to buy every Nasdaq-listed watchlist name in rank order, with the regime and
// zone tests off. This module decides whether today is such a day, plans the candidates,
// makes the load-day entry decision with its stop reference and strips the broad-market
// exit reasons from load positions.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/risk/avwap.h"
#include "orvik_trader/live/v1_4/risk/entry_sizing.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// The verdict for the session (`active_date`: a date text starting YYYY-MM-DD) from the
// QQQ cache (else the regime CSV) and the cycle's QQQ candle. Never throws: a failure is a
// state that is no load day, with a note.
AvwapLoadState resolve_avwap_load_day(const V13Config& config, const std::string& active_date,
                                      const std::optional<DailyCandle>& qqq_candle, const Status& say = {}) noexcept;

// The nearest earlier trading day within 14 days, or none.
std::optional<Date> _previous_trading_session(const Date& session);

// Normalised ticker to upper-case exchange text (empty for a blank cell) from the week's
// newest active watchlist CSV; empty when the file is missing, unreadable or lacks a column.
std::map<std::string, std::string> load_watchlist_exchanges(const fs::path& week_dir);

struct AvwapLoadPlan {
  std::vector<SignalDecision> skips;
  std::map<std::string, std::int64_t> ranks;  // eligible symbol -> load rank from 1
};
AvwapLoadPlan plan_avwap_load_candidates(const std::vector<std::string>& watchlist, const ManagedBook& open_positions,
                                         const std::map<std::string, DailyCandle>& candles,
                                         const std::map<std::string, std::string>& exchanges);

// (decision, 1 when broad-market exit reasons were removed, else 0).
std::pair<SignalDecision, int> strip_regime_exit_reasons(const SignalDecision& decision);

struct AvwapReferenceZone {
  Decimal low, high, center;
  std::string zone_id;
  std::string source;  // "touched", "containing", "nearest_below" or "20dlow"
  bool operator==(const AvwapReferenceZone&) const = default;
};
std::optional<AvwapReferenceZone> select_avwap_load_reference_zone(const DailyCandle& candle, const ZoneTable& snapshot,
                                                                   const DailyPriceTable& history, const Date& day,
                                                                   const std::optional<Decimal>& min_stop_pct = std::nullopt);

struct AvwapLoadEntryExtras {
  std::optional<DailyCandle> fill_candle;  // prices the limit and the size; the candle when none
  std::optional<Decimal> min_stop_pct;
  std::string* zone_source_out = nullptr;  // receives the reference zone's source label
};
// BUY (approved) or SKIP: like the ordinary entry decision, without the market-regime gate
// and with a stop reference that falls back to the 20-day low.
SignalDecision build_avwap_load_entry_decision_v1_4(
    const std::string& symbol, const DailyCandle& candle, const ZoneTable& snapshot,
    const MarketRegimeSnapshot& market_regime, const ManagedBook& open_positions, std::int64_t entries_approved_so_far,
    const V13Config& config, const V13RiskAssessment& risk_assessment, const DailyPriceTable& history,
    const std::optional<Decimal>& buying_power, const Date& day, std::optional<std::int64_t> rank = std::nullopt,
    std::optional<std::int64_t> watchlist_size = std::nullopt,
    const std::optional<Decimal>& exposure_room_override = std::nullopt, SizingTrace* sizing_trace = nullptr,
    const AvwapLoadEntryExtras& extras = {});

std::string describe_avwap_load_rule(const V13RiskRules& rules);

}  // namespace orvik::live
