#pragma once
// The first strategy version's book: its managed-position state file, its exposure sums,
// the entry sizing and the entry decision. The V1.2 cycle uses all of it unchanged.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "orvik_trader/decimal.h"
#include "orvik_trader/live/v1_4_base/records.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "orvik_trader/models.h"

namespace orvik::live::earlier {

namespace fs = std::filesystem;

// Upper-case symbol -> its open managed position.
using PositionBook = std::map<std::string, ManagedPosition>;

inline constexpr std::string_view V1_SUBDIR = "05_live_paper_trader_v1";
inline constexpr std::string_view V1_2_SUBDIR = "05_live_paper_trader_v1_2";
inline constexpr std::string_view SYNC_NOTE = "; quantity/avg cost synced from IBKR position";

// The rows whose status is exactly "open". A missing file is an empty book; a file that
// cannot be read throws "OSError" (never taken as empty); text that is not a JSON array of
// objects, a row key the record lacks, or an open row without one of symbol through
// zone_center throws ValueError.
PositionBook load_state(const fs::path& path);
// A JSON array sorted by symbol, 2-blank indent, non-ASCII escaped; parent folders created.
// Replaced whole, so a failed write leaves the earlier book.
void save_state(const fs::path& path, const PositionBook& positions);

// Sum of entry price times quantity, money().
Decimal gross_exposure(const PositionBook& positions);
Decimal effective_gross_exposure(const V1Config& config, const PositionBook& positions);
Decimal planned_new_entry_notional(const V1Config& config, const PositionBook& positions);

// Shares, at least 0: the least of the risk, notional-cap, exposure and cash sizes. A
// close at or below 0 (or not a number) sizes nothing.
std::int64_t size_entry(const DailyCandle& candle, const Decimal& zone_low, const V1Config& config,
                        const PositionBook& open_positions);

// The reason of a BUY blocked because its candle carries a data warning.
inline constexpr std::string_view STALE_ENTRY_PREFIX = "stale/delayed intraday data - entry BLOCKED: ";

// A BUY or SKIP. A candle with a data warning never approves a BUY: prices that are stale or
// from another session must not be sent to the broker, so what would have been a BUY is a
// SKIP whose reason starts with STALE_ENTRY_PREFIX.
SignalDecision build_entry_decision(const std::string& symbol, const DailyCandle& candle, const ZoneTable& snapshot,
                                    const MarketRegimeSnapshot& market_regime, const PositionBook& open_positions,
                                    std::int64_t entries_approved_so_far, const V1Config& config);

// The planned position of an approved BUY made on the candle's day.
ManagedPosition planned_position(const SignalDecision& buy, const DailyCandle& candle, std::string_view notes);

// The template with the broker's whole-share quantity and average cost, SYNC_NOTE appended.
ManagedPosition sync_managed_position_from_ibkr(const ManagedPosition& position, const PositionSnapshot& broker_row);

}  // namespace orvik::live::earlier
