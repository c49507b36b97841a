#pragma once
// What the daily summary and the monthly statement read alike: the lenient number reading
// of report figures (event fields, executions, ledger lines, price rows), the investor's
// trading mode, the Eastern day and the cents of a figure that is stored.
#include <optional>
#include <string>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/alerts/senders.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner::summary_detail {

// The value read through its text as a floating number; none unless it is a finite number
// above 0 (prices and share counts that are 0, negative or missing say nothing).
std::optional<double> positive_number(const json& value);
// The same for a field of a mapping (absent or null: none).
std::optional<double> positive_field(const json& row, const char* key);
// The field's text form as the engine writes it; "" when absent or null.
std::string field_text(const json& row, const char* key);

// Today's Eastern date, YYYY-MM-DD.
std::string eastern_day(Clock& clock);

// The figure rounded to cents (ties to even on its shortest text), as stored in the
// runtime facts.
double round_cents(double value);

// Waits for a report's mail to be sent. True when it was delivered, or, with
// `unwanted_is_done`, when this run's settings hold alert mail back (no mail is wanted, so
// none is owed); otherwise says on the console that the report (`what`, e.g. "daily summary
// for 2026-08-03") is still owed and returns false, so the day or month stays open for the
// next wake.
bool report_delivered(const live::SenderHandle& mail, std::string_view what, bool unwanted_is_done,
                      const Status& status);

}  // namespace orvik::app::runner::summary_detail
