#pragma once
// The figures of the investor's monthly statement of the month before: every position
// opened and closed, realized profit and loss (from the trade ledger's real fills where it
// has them), the unrealized value of the month-end book, the mark-to-market result, the
// base-currency figures when a rate is stored, and the month's commissions with notes on
// their source and on the quality of the prices. Decides when the statement is due and keeps
// the month-end facts (runtime facts first_live_day, last_monthly_statement,
// month_end_unrealized). The mail itself is live::send_monthly_statement's.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

// Nothing before this month is reported, nothing before this day is counted.
inline constexpr std::string_view FIRST_REPORTABLE_MONTH = "2026-07";
inline constexpr std::string_view FIRST_REPORTABLE_DAY = "2026-07-06";

// Queues the statement of the month before today (Eastern) from the first pass of a month
// until it is queued. A month before FIRST_REPORTABLE_MONTH is never due; a month that ended
// before the first live day is passed over for good. Stores the first live day on the first
// check made in live mode. The other facts are written only after the mail was queued. True
// when queued now. Never throws.
bool send_monthly_statement_if_due(const RunnerOptions& options, const Status& status, Clock& clock) noexcept;

// The position_opened and position_closed rows of the week folders under `weeks_root`
// (this instance's event log in each) dated from `first` to `last`, each with an added
// "day", ordered by timestamp. Folders whose name does not name a week are skipped; a root
// that cannot be listed gives nothing.
std::vector<json> collect_trade_events_range(const std::filesystem::path& weeks_root, const live::Date& first,
                                             const live::Date& last);

struct BookHolding {
  std::string symbol;
  double quantity = 0.0;
  json entry_price;  // as stored
  bool operator==(const BookHolding&) const = default;
};
// The current book rewound to `month_end` by the trade events after it up to `today`: a
// position closed since was still held, a position opened since was not (the same entry
// price first). By symbol, alphabetical; within a symbol in list order.
std::vector<BookHolding> open_book_at_month_end(const std::vector<BookHolding>& current,
                                                const std::filesystem::path& weeks_root, const live::Date& month_end,
                                                const live::Date& today);

}  // namespace orvik::app::runner
