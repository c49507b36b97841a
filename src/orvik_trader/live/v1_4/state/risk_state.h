#pragma once
// The risk state file risk_state.json (the governor's anchors and cooldown, the
// profit-protection equity history, the queue of stop cancels awaiting confirmation and
// the cash-flow snapshot) and the primitives that tell external cash flows (deposits,
// withdrawals, currency conversions) from trading results.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/models.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// The defaults when the file is missing, the stored fields otherwise (unknown keys
// dropped). A file that does not parse as a JSON object (its bytes not UTF-8 among them)
// is set aside under its ".corrupt-"
// name, the defaults are returned, and an important alert says that queued stop cancels
// and a de-risk cooldown may have been lost (through `alert`, else the dispatcher). A read
// that keeps failing raises after the "!!! STATE READ FAILED" line.
V13RiskState load_risk_state(const fs::path& path, Clock& clock, const StateAlert& alert = {});
void save_risk_state(const fs::path& path, const V13RiskState& state, Clock& clock);
std::string risk_state_text(const V13RiskState& state);

// Read-modify-write under the file's advisory lock, so that two writers (the decision
// cycle and a one-shot stop check beside the loop) never drop each other's changes, such
// as a queued stop cancel. Returns the state saved.
V13RiskState update_risk_state(const fs::path& path, Clock& clock,
                               const std::function<V13RiskState(V13RiskState)>& change,
                               const StateAlert& alert = {});
// Saves a whole state computed from an earlier load (the decision cycle's governor result)
// under the lock, keeping the queue of pending stop cancels as the file holds it now:
// the queue's own writers update it in place.
void save_risk_state_keeping_queue(const fs::path& path, const V13RiskState& state, Clock& clock,
                                   const StateAlert& alert = {});

// ---- The profit-protection equity history (recent_equity).

inline constexpr std::size_t RECENT_EQUITY_KEEP = 25;
// The marks of other dates, then [today, equity], cut to the last 25. A legacy flat list of
// marks is rewritten as pairs dated "legacy-0", "legacy-1", ... with a line through `say`.
V13RiskState record_recent_equity(const V13RiskState& state, const std::string& today, const Decimal& equity,
                                  const Status& say = {});
// The marks of dates other than today, oldest first (a mark that does not read is absent).
std::vector<std::optional<Decimal>> equity_marks_before(const V13RiskState& state, const std::string& today);

// ---- Cash-flow primitives. `today` is "YYYY-MM-DD".

std::optional<Decimal> usd_ledger_cash_balance(const std::vector<AccountValue>& rows);

struct LedgerSnapshot {
  std::optional<json> snapshot;  // {"CAD": {"cash": "...", "rate": "..."}, "USD": {...}}
  std::string reason;            // why there is none
};
LedgerSnapshot fx_ledger_snapshot_or_reason(const std::vector<AccountValue>& rows);
std::optional<json> fx_ledger_snapshot(const std::vector<AccountValue>& rows);

// USD value of the change of every non-USD cash ledger since the stored snapshot.
std::optional<Decimal> nonusd_ledger_flow(const std::string& stored_snapshot, const std::optional<json>& current);

using ExecutionRows = std::optional<std::vector<json>>;
std::optional<Decimal> net_trade_cash(const ExecutionRows& rows);
std::int64_t fx_conversion_rows(const ExecutionRows& rows);

V13RiskState record_flow_trade_cash(const V13RiskState& state, const std::string& today,
                                    const Decimal& trade_cash_now, bool at_snapshot = false,
                                    std::optional<std::int64_t> fx_rows = std::nullopt);

std::int64_t window_fx_conversions(const V13RiskState& state, const std::string& today, std::int64_t fx_rows_now);

std::optional<Decimal> detect_external_cash_flow(const V13RiskState& state, const std::string& today,
                                                 const Decimal& cash_now,
                                                 const std::optional<Decimal>& trade_cash_now);

Decimal external_flow_threshold(const Decimal& net_liquidation);

struct FlowVerdict {
  std::string verdict;  // "none", "conversion", "rebase", "page", "fx_refused"
  std::optional<Decimal> total;
  std::optional<Decimal> nlv_change;
  bool operator==(const FlowVerdict&) const = default;
};
FlowVerdict classify_external_flow(const std::optional<Decimal>& flow, const std::optional<Decimal>& flow_nonusd,
                                   const Decimal& threshold, const Decimal& nlv_now, const Decimal& prev_nlv,
                                   std::int64_t fx_conversions = 0);

V13RiskState apply_external_flow_rebase(const V13RiskState& state, const Decimal& flow, const std::string& today,
                                        const std::string& current_week_key);

// ---- The broker reads the passes need, as a seam (the gateway's account reads are
// another module). Each may throw; the pass reports the failure.
struct CashFlowReads {
  // Today's executions (8 seconds); none when the broker could not serve them.
  std::function<ExecutionRows()> executions;
  // All-currency ledger rows (10 seconds).
  std::function<std::vector<AccountValue>()> fx_ledgers;
  std::function<std::vector<AccountValue>()> account_summary;
  // Net liquidation in USD from the summary rows.
  std::function<std::optional<Decimal>(const std::vector<AccountValue>&)> net_liquidation_usd;
};

// Records today's trade cash in the file (under the lock) and returns it; none when
// nothing was recorded, with "{context} trade-cash record skipped this pass ({error})."
// (executions that could not be read say so in place of the error).
std::optional<Decimal> record_trade_cash_pass(const V13Config& config, const CashFlowReads& reads, Clock& clock,
                                              const Status& say, const std::string& context = "V1.4 cash-flow");

// The decision cycle's cash-flow pass: judges the flow since the last snapshot, rebases
// the anchors on a confirmed transfer, advances the snapshot and alerts. Returns the
// changed state for the governor (not saved), or none when the pass stopped early.
std::optional<V13RiskState> run_cash_flow_pass(const V13Config& config, const Date& session_date,
                                               const CashFlowReads& reads, Clock& clock, const Status& say);

}  // namespace orvik::live
