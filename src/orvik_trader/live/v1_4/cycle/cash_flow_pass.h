#pragma once
// The decision cycle's cash-flow pass over the gateway: the broker reads the pass needs
// (ledgers, account summary and today's executions with their own time limits) and the
// pass itself, which tells deposits and withdrawals from trading and currency conversions
// and shifts the drawdown anchors by a confirmed transfer.
#include <optional>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "orvik_trader/status.h"

namespace orvik::live {

inline constexpr double CASH_FLOW_LEDGER_TIMEOUT_S = 10.0;
inline constexpr double CASH_FLOW_EXECUTIONS_TIMEOUT_S = 8.0;

// One execution as the trade-cash arithmetic reads it: "order_id", "exec_id", "symbol",
// "side", "shares", "price", "average_price", "time", "commission", "commission_currency",
// "sec_type", "currency", "account".
json execution_row_json(const broker::ExecutionRow& row);

// The gateway's reads. A failed executions read is "unreadable" (none), never "no fills":
// a window without its fills would read every sale as a deposit. The ledger and summary
// reads pass their failures on for the pass to report.
CashFlowReads gateway_cash_flow_reads(broker::IBKRBroker& broker);

// The pass of the decision cycle for the session `active_date`: the state to hand to the
// risk governor (rebased on a confirmed transfer, snapshot advanced; not saved), or none
// when the pass stopped early and the state read before it stands.
std::optional<V13RiskState> run_decision_cash_flow_pass(const V13Config& config, broker::IBKRBroker& broker,
                                                        const Date& active_date, Clock& clock, const Status& say);

}  // namespace orvik::live
