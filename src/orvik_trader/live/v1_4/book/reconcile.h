#pragma once
// Brings the managed-position book in line with the broker's positions: positions that are
// gone leave the book (their stop cancelled with confirmation or queued), quantities changed
// outside the engine are synced and re-stopped, longs opened outside the engine are adopted
// with a support-anchored stop (or an existing broker stop linked), a zone build and a
// watchlist slot. Shorts are never managed, only reported loudly.
//
// Invariants:
//   1. The broker is the truth about what is held; a failed positions read ends the call
//      (it is never taken as "no positions").
//   2. No stop is placed over another SELL order that could sell the same shares, and a
//      resized stop goes in only after the old one is confirmed gone.
//   3. A stop level derived from the broker's average cost alone is never placed.
//   4. Missing reports never mean flat: a position leaves the book, and its stop is
//      cancelled, only when a complete positions read and a complete open-order listing
//      say it is gone and a second pair of complete reads RECONCILE_CONFIRM_WAIT_S later
//      (on the injected clock) says so again. A position the second read shows is kept.
//      Otherwise nothing is closed or cancelled in that pass, and an important alert goes
//      out once per held episode. Any pass that closes two or more positions at once alerts.
//   5. A book set aside as unparsable is rebuilt from the broker only on two complete reads
//      that agree; until then it stays marked set aside for every other pass.
//   6. Without `transmit` no order is sent or cancelled; the book is still brought in line
//      and saved, and stop ids of closed positions are still queued.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "orvik_trader/status.h"

namespace orvik::live {

struct ReconcileDiff {
  std::string symbol;
  std::string kind;  // "closed", "quantity_changed", "adopted", "short_skipped"
  std::string detail;
  std::int64_t broker_quantity = 0;
  std::int64_t logged_quantity = 0;
  std::string average_cost;
  bool operator==(const ReconcileDiff&) const = default;
};

struct ReconcilePlan {
  std::vector<ReconcileDiff> closed, quantity_changed, adopted, shorts;
  std::vector<ReconcileDiff> all_diffs() const;
  bool has_changes() const { return !all_diffs().empty(); }
};

struct WatchlistEvictionResult {
  std::vector<std::string> watchlist;
  std::optional<std::string> evicted;
  bool overflow = false;
  bool changed = false;
  bool operator==(const WatchlistEvictionResult&) const = default;
};

struct ReconcileResult {
  ReconcilePlan plan;
  std::vector<std::string> adopted_symbols;
  std::vector<std::string> new_watchlist_tickers;
  bool watchlist_changed = false;
  std::int64_t position_count = 0;
  bool breach_block_new_entries = false;
  bool held = false;  // the pass kept the book: the broker's reads were incomplete or unconfirmed
};

// Builds one ticker's daily zones; true when built. May throw (reported, adoption goes on).
using ZoneBuildFn = std::function<bool(const std::string& ticker)>;

// Every position whose quantity is not 0, by upper-case symbol (a later row replaces an earlier).
std::map<std::string, PositionSnapshot> _all_positions_map(const std::vector<PositionSnapshot>& positions);
ReconcilePlan diff_broker_vs_state(const std::map<std::string, PositionSnapshot>& broker_positions,
                                   const ManagedBook& managed);
WatchlistEvictionResult apply_watchlist_eviction(const std::vector<std::string>& watchlist,
                                                 const std::string& new_ticker, const std::set<std::string>& held,
                                                 std::size_t max_watchlist = DEFAULT_MAX_WATCHLIST);
// The pool row (eligible zones, else the whole snapshot) with the greatest high at or below
// the price, else the one with the greatest low below it; none otherwise.
struct SupportZone {
  double low = 0.0, high = 0.0, center = 0.0;
  std::string zone_id;  // "adopted" when the snapshot has no zone_id column
};
std::optional<SupportZone> select_support_zone(const ZoneTable& snapshot, const Decimal& reference_price);
std::pair<V13ManagedPosition, Decimal> build_adopted_position(const std::string& symbol, std::int64_t quantity,
                                                              const Decimal& average_cost, const Date& session_date,
                                                              const DailyCandle& candle,
                                                              const DailyPriceTable& history,
                                                              const ZoneTable& zone_snapshot, const V13Config& config);
// The week's price file of the symbol when it exists, else the data folder's regime history
// (which throws "FileNotFoundError" when there is none).
std::filesystem::path _daily_source_path(const V13Config& config, const std::string& symbol);
// The short symbols; an important alert per new or changed short (again after 1800 s) and a
// detail event when one is gone. Never throws (empty set on failure).
std::set<std::string> _flag_unexpected_shorts(const V13Config& config, Clock& clock,
                                              const std::vector<PositionSnapshot>& positions,
                                              const std::string& context, const ManagedBook* managed = nullptr) noexcept;
void reset_short_alert_memory_for_tests() noexcept;
// Also forgets which other security types were named (_stock_rows).
void reset_reconcile_held_memory_for_tests() noexcept;

// The broker's longs as far as they are the bot's: a DoNotManage name the book holds counts
// no more than the record's shares (the rest are the investor's, and a stop or a sell sized
// to them would take them over); every other row as the broker holds it.
broker::PositionMap _bot_held_positions(broker::PositionMap held, const ManagedBook& book);

// The broker's stock rows. Every other row (an option on a held symbol, a future) is named
// once per contract while the process runs, as a status line and a "reconcile" event of
// level "skip", and otherwise left alone: the strategy counts, stops and sells shares only.
std::vector<PositionSnapshot> _stock_rows(const V13Config& config, Clock& clock,
                                          const std::vector<PositionSnapshot>& rows, const Status& say) noexcept;

// The wait before the second pair of reads that confirms a position gone.
inline constexpr double RECONCILE_CONFIRM_WAIT_S = 10.0;

// The reads a position's absence must survive before anything treats it as gone: a complete
// open-order listing now, then RECONCILE_CONFIRM_WAIT_S later (on the clock) a second
// positions read and another complete listing. `why` is set when a read failed or did not
// complete; then nothing may be taken as gone in that pass. Never throws.
struct ConfirmingRead {
  std::vector<PositionSnapshot> positions;
  std::string why;
};
ConfirmingRead _confirming_positions_read(broker::IBKRBroker& broker, Clock& clock) noexcept;

ReconcileResult reconcile_positions(const V13Config& config, broker::IBKRBroker& broker, bool transmit,
                                    const Status& say, const Date& session_date, Clock& clock,
                                    const ZoneBuildFn& build_zone = {});

}  // namespace orvik::live
