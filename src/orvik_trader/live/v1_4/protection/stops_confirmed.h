#pragma once
// Placing, cancelling and recognising protective stops with the broker's confirmation.
//
// Invariants every caller relies on:
//   1. A stop counts as placed only when the broker reported on it and its state is active,
//      submitted, presubmitted or pendingsubmit ("live").
//   2. An order counts as gone only when its state is filled, cancelled, apicancelled or
//      inactive, when the broker answered with error 202, or when two complete open-order
//      listings in a row lack it ("terminal"). Everything else is "unconfirmed" and is
//      treated as still able to sell.
//   3. No stop is placed while another working SELL order of the symbol, or an order whose
//      cancel is not proven, could sell the same shares; a listing that failed or did not
//      complete never proves that nothing else sells ("unknown", not "clear").
//   4. A stop is never larger than the long the broker reports.
// Nothing here writes state files, emits events or keeps memory between calls, and no
// operation throws: broker failures become verdicts, refusals or empty answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// Prefixes of a placement detail that tell why no stop was placed; callers test them.
inline constexpr std::string_view NO_LONG_HELD = "NO LONG HELD";
inline constexpr std::string_view SELL_COVERED = "SELL ORDERS ALREADY COVER";
inline constexpr std::string_view SELL_COVER_UNKNOWN = "SELL COVER UNKNOWN";

inline constexpr int SELL_COVER_POLLS = 3;  // snapshots after the first
inline constexpr double SELL_COVER_PAUSE_S = 1.0;
inline constexpr double STOP_PLACE_TIMEOUT_S = 12.0;
inline constexpr double STOP_CANCEL_TIMEOUT_S = 5.0;
inline constexpr double FATE_PROBE_WAIT_S = 0.1;
inline constexpr double SUSPECT_FILL_SETTLE_S = 1.5;

// Order references of the engine's stops: "<prefix>:<suffix>", prefix "sivra" without settings.
inline constexpr std::string_view HARD_STOP_REF_SUFFIX = "v1.3-hard-stop";
inline constexpr std::string_view PROFIT_PROTECT_REF_SUFFIX = "v1.4-profit-protect";
// The settings' order reference prefix, "sivra" without settings (or with an empty one).
std::string order_ref_prefix(const Settings* settings);
std::string stop_order_ref(const Settings* settings, std::string_view suffix = HARD_STOP_REF_SUFFIX);

// (verdict, state): verdict "terminal", "live" or "unconfirmed"; state lower case.
// `ended_before`: the cancel was refused because the order had already ended, so this
// cancel did not take it off the shares: whatever was placed since may work beside it.
struct StopVerdict {
  std::string verdict;
  std::string state;
  bool ended_before = false;
  bool operator==(const StopVerdict&) const = default;
};

// A missing report is an empty one: ("unconfirmed", "unknown").
StopVerdict _classify_stop_report(const std::optional<broker::OrderReport>& report);
bool _stop_report_filled(const StopVerdict& v);

// Whole number of the value's decimal text, cut toward zero; 0 when it does not read.
std::int64_t _int_or_zero(const json& value);
// An order id given as a whole number or its text; none otherwise (never sent to the broker).
std::optional<long long> order_id_of(const json& value);

// Cancels and waits for the report. A non-whole id gives ("unconfirmed", "bad-id") without
// a broker call; a failing call gives ("unconfirmed", "cancel raised <kind>: <text>").
// The broker's refusal 10148 ("... cannot be cancelled, state: Cancelled.") names the
// order's own final state: a final one (cancelled, apicancelled, inactive, filled) is
// terminal in that state, with `ended_before` set; so is an order this session had already
// seen end before the cancel went out. Not terminal with error rows: ";err=<last four codes>" is
// appended to the state.
StopVerdict _cancel_stop_confirmed(broker::IBKRBroker& broker, const json& order_id,
                                   double timeout = STOP_CANCEL_TIMEOUT_S);

// The rows that could sell the symbol's shares: SELL, not gone, not a what-if, and a stop or
// trailing order of any origin or any order carrying a reference. A limit sell typed in TWS
// (empty reference) does not cover.
std::vector<broker::OpenOrderListRow> _sell_cover_rows(const std::vector<broker::OpenOrderListRow>& rows,
                                                       std::string_view symbol);
// "order 12 (STP 100 sh), order 0 (STP 50 sh, placed by hand in TWS)"; "none" for no rows.
std::string _describe_cover(const std::vector<broker::OpenOrderListRow>& rows);

// "filled", "gone" or "" (no terminal report) for an order asked about with a short wait.
std::string _reported_fate(broker::IBKRBroker& broker, long long order_id);

struct SellCoverAnswer {
  std::string answer;  // "covered", "clear" or "unknown"
  std::vector<long long> order_ids;
  std::string detail;
  bool suspect_filled = false;
  // "unknown" only because no listing completed: every suspect is proven gone and no
  // covering row was seen in what did arrive.
  bool listing_incomplete = false;
  bool operator==(const SellCoverAnswer&) const = default;
};
// Up to 1 + SELL_COVER_POLLS snapshots, SELL_COVER_PAUSE_S apart (through `clock`). Suspects
// (orders that were sent a cancel) must be reported terminal by their own report (which
// proves them gone whatever the listing shows) or be absent from two complete listings in a
// row. "clear" needs a complete listing without a covering row.
SellCoverAnswer _sell_cover_check(broker::IBKRBroker& broker, std::string_view symbol,
                                  const std::vector<long long>& suspect_ids, Clock& clock);

struct StopPlacement {
  std::optional<long long> order_id;  // kept when placed but not confirmed
  bool live = false;
  std::string detail;
  // Refused as SELL_COVER_UNKNOWN only because the open-order listing did not complete.
  bool listing_incomplete = false;
  bool operator==(const StopPlacement&) const = default;
};
// The sell-cover check (with the symbol's queued cancels as suspects when a configuration is
// given), the broker's long of the symbol (the stop is clamped to it), then a transmitted
// GTC SELL STP for regular hours and the wait for its report.
//
// `puts_back_cancelled`: this stop puts back one the caller has just cancelled itself (its
// own cancel ended it, not one refused because it had ended before), for no more than the
// shares held. A listing that did not complete then does not hold the placement back:
// whatever else may be working was working beside the old stop too, so the account ends
// where it started. Covering rows that were seen still refuse, and so does a SELL this
// session knows to be working on the symbol (one it placed or saw), listed or not.
StopPlacement _place_stop_confirmed(broker::IBKRBroker& broker, std::string_view symbol, std::int64_t qty,
                                    const Decimal& stop_price, const std::string& order_ref, const Status& say,
                                    Clock& clock, double place_timeout = STOP_PLACE_TIMEOUT_S,
                                    const std::vector<long long>& suspect_ids = {},
                                    const V13Config* config = nullptr, bool puts_back_cancelled = false);

// A stop typed in TWS: a stop or trailing order with no order id of its own and no
// reference. The API can neither cancel nor resize it; it counts only for what it covers.
bool _is_hand_stop(const broker::OpenOrderListRow& row);

// `_place_stop_confirmed` for the shares that stops typed in TWS leave uncovered: those
// stops do not refuse the placement, their shares are taken off the long instead, so the
// new stop and theirs together never exceed it (refused as SELL_COVERED when they already
// cover every share). Every other covering row still refuses.
StopPlacement _place_stop_beside_hand_stops(broker::IBKRBroker& broker, std::string_view symbol, std::int64_t qty,
                                            const Decimal& stop_price, const std::string& order_ref,
                                            const Status& say, Clock& clock,
                                            const std::vector<long long>& suspect_ids = {},
                                            const V13Config* config = nullptr,
                                            double place_timeout = STOP_PLACE_TIMEOUT_S);

// One listing before a flow cancels a stop to replace it: the covering rows other than the
// stop to be replaced and the given suspects. When there are any the replacement would be
// refused after the cancel, so the flow keeps the old stop instead. Empty when the listing
// failed (the flow then relies on putting the old stop back) and when the stop to be
// replaced is not among the working rows (keeping it would protect nothing).
std::vector<broker::OpenOrderListRow> _cover_besides(broker::IBKRBroker& broker, std::string_view symbol,
                                                     std::optional<long long> replaced,
                                                     const std::vector<long long>& suspect_ids = {});

// The ids (above 0) queued in the pending-cancel list for the symbol (any case), in queue
// order; empty on any failure.
std::vector<long long> _queued_cancel_ids(const V13Config& config, std::string_view symbol, Clock& clock);

// True only when a complete listing shows covering rows that are all hand-placed stops or
// trailing orders together covering at least the held shares (above 0).
bool _own_stops_cover_fully(broker::IBKRBroker& broker, std::string_view symbol, std::int64_t held);

// " — IBKR 201: text; IBKR 404: text — WHAT TO DO: hint" from the last two errors; "" without.
std::string _stop_rejection_hint(const broker::OrderReport& report);

// One snapshot: true when listed (any status), false when a complete snapshot lacks it,
// none when the snapshot failed or did not complete. Only false proves an order gone.
std::optional<bool> _order_in_open_orders(broker::IBKRBroker& broker, long long order_id);

struct StopMatch {
  std::string verdict;  // "none", "one" or "ambiguous"
  std::vector<broker::OpenOrderListRow> rows;
};
// Live SELL orders of type exactly STP or STP LMT of the symbol, any origin (previews left out).
StopMatch _match_protective_stops(const std::vector<broker::OpenOrderListRow>& rows, std::string_view symbol);
StopMatch _find_linkable_broker_stop(broker::IBKRBroker& broker, std::string_view symbol);

// The report's remaining quantity when not 0, else its total quantity, else 0.
std::int64_t _stop_covered_qty(const broker::OrderReport& report);

}  // namespace orvik::live
