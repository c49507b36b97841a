#pragma once
// The runner's two regular mails, the daily summary and the monthly statement (the runner
// gathers the figures and hands them over as a mapping), and the fill ledger
// trade_ledger.jsonl, one line per broker execution, which the monthly statement reads
// for real fill prices and commissions.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/decimal.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/alerts/senders.h"

namespace orvik::live {

// "$1,235" (whole dollars, ties to even; a loss "$-1,235"); a value that is no number as its text.
std::string _money(const json& value);
// "12.3%"; signed: "+1.23%" / "-0.40%".
std::string _pct(const json& value, bool signed_ = false);

struct MailText {
  std::string subject;
  std::string html;
  std::string text;
};
// The daily summary's mail for the account. Values from outside are HTML-escaped.
MailText format_daily_summary(const json& summary, std::string_view account);
// The monthly statement's mail; throws when usd_cad_rate is given but is no number.
MailText format_monthly_statement(const json& data, std::string_view account);
// "<day>  <symbol>: <qty> sh, open <open>, close <close>[, P/L <pnl>]".
std::string fmt_trade_line(const json& trade);

// Queue the mail on a sender thread; its sender (whose outcome tells whether the mail was
// delivered), or none when no transport is ready, nobody would receive it, or on any
// failure (logged to the alert error log). The investor's alert level is not consulted.
SenderHandle send_daily_summary(const json& summary);
SenderHandle send_monthly_statement(const json& data);

// ---- fill ledger

// The ledger file (ledger/trade_ledger.jsonl under the data root).
std::filesystem::path trade_ledger_path();

// Appends the executions not yet in the ledger (by exec_id; none without one) under `day`.
// A fill recorded before its commission report arrived is completed when a later call
// brings the commission. A torn last line (a process killed mid-append) is skipped with a
// warning and the next line starts on a line of its own. Returns the number of fills
// appended; never throws (failures go to the alert error log).
int record_fills(const std::optional<json>& execs, std::string_view day);

struct FillLedgerDay {
  Decimal commissions;          // the fills of the day that carry one
  int fills = 0;
  int missing_commissions = 0;  // fills whose commission report has not arrived yet
};
// The day's fills as the ledger holds them.
FillLedgerDay ledger_day(std::string_view day);

}  // namespace orvik::live
