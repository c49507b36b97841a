#pragma once
// The figures of the investor's evening summary mail: the account values, the day's change,
// the open positions with their stops, open risk against its cap and one line per position
// opened or closed today. Decides when the summary is due, keeps the facts that carry to the
// next summary and to the monthly statement (runtime facts last_summary_date, last_nlv,
// last_nlv_mode, commissions_by_day, usd_cad_rate), records the day's fills in the trade
// ledger, and gives the loop its next summary and e-mail-command times. The mail itself is
// live::send_daily_summary's.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

// A close whose last read price lies at most this far above its stop is presumed stopped.
inline constexpr double PRESUMED_STOP_HIT_PCT = 0.05;
// Days of commissions_by_day kept before today (older days are dropped at each write).
inline constexpr int COMMISSIONS_KEEP_DAYS = 62;

// Queues today's summary once it is due: not with --no-daily-summary, not once today's went
// out, not before --daily-summary-time (Eastern), not without a mail transport and a
// recipient. With the broker it reads the account, today's executions and reconciles the
// book first; a broker that cannot be read leaves a note and state-only figures. The
// runtime facts and the trade ledger are written only after the mail was queued, so a day
// whose mail failed is tried again at the next wake. True when queued now. Never throws.
bool send_daily_summary_if_due(const RunnerOptions& options, const Status& status, Clock& clock) noexcept;

// Today at --daily-summary-time while that is ahead and today's summary has not gone out,
// else the same time tomorrow (Eastern, seconds 0).
SysTime _next_summary_dt(const RunnerOptions& options, Clock& clock);
// Today at --email-command-time while that is ahead, else the same time tomorrow.
SysTime _next_email_check_dt(const RunnerOptions& options, Clock& clock);

// The position_opened, position_closed and price_update rows of the event log whose
// timestamp begins with `day`, in file order. Empty lines and lines that are no JSON object
// are skipped; a missing or unreadable file gives what was read so far.
std::vector<json> _today_event_rows(const std::filesystem::path& event_log, std::string_view day);

// Records the executions in the trade ledger under `day` (ids already there are skipped).
// Says how many fills were added, or that the write failed. Never throws.
void _append_trade_ledger(const std::vector<json>& executions, std::string_view day, const Status& status) noexcept;

struct DailyTradeLines {
  std::vector<std::string> opened;
  std::vector<std::string> closed;
  bool operator==(const DailyTradeLines&) const = default;
};
// One line per position opened and per symbol closed today, priced from the day's fills
// first, then from the event's own prices, then from the prices the day read; fills that no
// event explains get lines of their own.
DailyTradeLines build_daily_trade_summaries(const std::vector<json>& events, const std::vector<json>& executions,
                                            double stop_hit_pct = PRESUMED_STOP_HIT_PCT);

}  // namespace orvik::app::runner
