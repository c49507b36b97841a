#pragma once
// What the stop monitors stand on outside regular hours, when the resting GTC stops cannot
// trigger: the quote usability gate (shared with the regular-hours failsafe), the breach
// confirmation, the per-position extended-hours exit guard, and the controlled exit that
// sells in small outside-hours LIMIT children inside a slippage collar.
//
// Invariants of the controlled exit:
//   1. At most one bot sell of the symbol works at a time: the next child is priced only
//      once the previous one's cancel is confirmed; an unconfirmed cancel halts the exit,
//      queues the child for re-cancel and keeps the guard "pending_eth_exit".
//   2. No child may still work when regular hours open, because the full-size GTC stop goes
//      live then: a child is not sent when the open is nearer than ETH_CHILD_OPEN_MARGIN_S.
//   3. Shares sold are always followed up (record resized, old stop cancelled, resized stop
//      placed), also when a later step of the exit failed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "orvik_trader/status.h"

namespace orvik::live {

inline constexpr std::string_view ETH_GUARD_PENDING = "pending_eth_exit";
inline constexpr std::string_view ETH_GUARD_ROUTING_BLOCKED = "eth_routing_blocked";

inline constexpr double ETH_CHILD_REPORT_WAIT_S = 15.0;
inline constexpr double ETH_CHILD_CANCEL_WAIT_S = 5.0;
// The longest a child can work (its report wait and its cancel) plus the sell follow-up's
// cancel of the old stop, with room to spare.
inline constexpr double ETH_CHILD_OPEN_MARGIN_S = 30.0;

// Consecutive breaching quote samples and the monotonic time of the first.
struct BreachRecord {
  std::int64_t count = 0;
  std::optional<double> since;
  bool operator==(const BreachRecord&) const = default;
};

struct QuoteGate {
  bool usable = false;
  std::string reason;
  bool operator==(const QuoteGate&) const = default;
};
// The first failing test gives the reason; the stop takes no part.
QuoteGate eth_liquidity_ok(const std::optional<broker::Quote>& quote, const Decimal& stop_price,
                           const V13RiskRules& rules);

struct BreachVerdict {
  bool confirmed = false;
  std::string reason;
  BreachRecord breach;
};
// On a usable quote: breaching needs bid <= stop x (1 - eth_bid_buffer_pct) and mid <= stop;
// confirmed after eth_confirm_samples samples and eth_confirm_seconds since the first.
BreachVerdict evaluate_eth_stop_trigger(const broker::Quote& quote, const Decimal& stop_price,
                                        const V13RiskRules& rules, const std::optional<BreachRecord>& breach,
                                        double now_monotonic);

// Bid or mid (the bid without an ask) at or below the stop; no buffer, no confirmation.
bool _eth_quote_below_stop(const std::optional<broker::Quote>& quote, const Decimal& stop_price);

// Replaces the guard of a managed symbol in the state file; nothing for an unmanaged one.
void _set_eth_exit_state(const V13Config& config, Clock& clock, std::string_view symbol, std::string_view state);

// False only when a complete open-order snapshot shows no working non-stop SELL of the symbol.
bool _eth_child_may_still_rest(broker::IBKRBroker* broker, std::string_view symbol);

// At the start of every extended-hours window: lifts every routing cooldown and releases a
// "pending_eth_exit" guard that nothing queued or resting explains.
void _clear_eth_routing_blocks(const V13Config& config, Clock& clock, const Status& say,
                               broker::IBKRBroker* broker = nullptr);
// While regular hours are open: lifts every routing cooldown.
void _clear_eth_routing_blocks_at_rth_open(const V13Config& config, Clock& clock, const Status& status = {});

// Sells the broker's long `qty` in outside-hours LIMIT children; the outcome text. Failures
// the loop does not catch reach the caller after the follow-up and the guard handling.
std::string execute_eth_controlled_exit(broker::IBKRBroker& broker, const V13Config& config,
                                        const std::string& symbol, const V13ManagedPosition& position,
                                        std::int64_t qty, bool emergency, const Settings* settings,
                                        const Status& say, Clock& clock);

// The out-of-hours margin_status event (NetLiquidation, ExcessLiquidity, mode); an
// ExcessLiquidity missing from the summary is derived.
void _emit_account_status_display(const V13Config& config, broker::IBKRBroker& broker, const Status& say,
                                  Clock& clock);

}  // namespace orvik::live
