/*
 * Binds a live broker connection to the reads the cash-flow pass takes as callbacks, then runs the
 * pass with them. Building the callbacks reads nothing: a broker call happens when the pass
 * invokes its callback. Three of them hold the broker by reference, so it must outlive the
 * returned reads.
 */
#include "orvik_trader/live/v1_4/cycle/cash_flow_pass.h"

#include "orvik_trader/broker/helpers.h"

namespace orvik::live {

json execution_row_json(const broker::ExecutionRow& row) {
  return json{{"order_id", row.order_id},
              {"exec_id", row.exec_id},
              {"symbol", row.symbol},
              {"side", row.side},
              {"shares", row.shares},
              {"price", row.price},
              {"average_price", row.average_price},
              {"time", row.time},
              {"commission", row.commission},
              {"commission_currency", row.commission_currency},
              {"sec_type", row.sec_type},
              {"currency", row.currency},
              {"account", row.account}};
}

CashFlowReads gateway_cash_flow_reads(broker::IBKRBroker& broker) {
  CashFlowReads reads;
  reads.executions = [&broker]() -> ExecutionRows {
    try {
      std::vector<json> rows;
      // Rows gather in a local list first, so a failure partway through gives none rather than a
      // partial list that would pass for complete.
      for (const auto& row : broker.executions(CASH_FLOW_EXECUTIONS_TIMEOUT_S)) rows.push_back(execution_row_json(row));
      return rows;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  reads.fx_ledgers = [&broker] { return broker.fx_ledgers(CASH_FLOW_LEDGER_TIMEOUT_S); };
  reads.account_summary = [&broker] { return broker.account_summary(); };
  // Works purely on the summary rows it is handed, so it captures no broker.
  reads.net_liquidation_usd = [](const std::vector<AccountValue>& rows) { return broker::account_net_liquidation(rows); };
  return reads;
}

std::optional<V13RiskState> run_decision_cash_flow_pass(const V13Config& config, broker::IBKRBroker& broker,
                                                        const Date& active_date, Clock& clock, const Status& say) {
  return run_cash_flow_pass(config, active_date, gateway_cash_flow_reads(broker), clock, say);
}

}  // namespace orvik::live
