#pragma once
// The week's earnings calendar: each watched or held symbol's next earnings date and the
// two-week blackout around it, kept current from Financial Modeling Prep. Funds have no
// earnings and are exempt. A reply without a date or a failed request never throws away
// a prior record that still names a future date.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/status.h"

namespace orvik::live {

namespace fs = std::filesystem;

struct EarningsRecord {
  std::string symbol;
  std::string next_earnings_date;
  std::string earnings_week_monday;
  std::string blackout_start;
  std::string blackout_end;
  std::string last_trade_date;
  std::string pulled_at;  // Eastern ISO 8601 with offset
  std::string source;
  std::string status = "unknown";  // "ok", "unknown", "no_earnings_required"
  std::string notes;
  bool operator==(const EarningsRecord&) const = default;
};

inline const std::set<std::string, std::less<>> NO_EARNINGS_SYMBOLS{"SH",  "DIA", "IWM",  "QLD",  "QQQ",  "SDS",
                                                                    "SPY", "DRAM", "SQQQ", "TQQQ", "UDOW", "UPRO"};
inline constexpr std::string_view NO_EARNINGS_STATUS = "no_earnings_required";
inline constexpr std::string_view EARNINGS_CALENDAR_VERSION = "Sivra V1.2";

using EarningsCalendar = std::map<std::string, EarningsRecord>;  // upper-case symbol -> record

fs::path earnings_dir(const fs::path& week_dir);
fs::path earnings_json_path(const fs::path& week_dir);
fs::path earnings_csv_path(const fs::path& week_dir);

// Strictly YYYY-MM-DD; anything else gives none.
std::optional<date::year_month_day> parse_date_text(std::string_view text);
// The date itself on a weekday, else the Friday before.
date::year_month_day previous_weekday(date::year_month_day d);

struct EarningsWindows {
  date::year_month_day earnings_week_monday;
  date::year_month_day blackout_start;   // that Monday - 7 days
  date::year_month_day blackout_end;     // that Monday + 6 days
  date::year_month_day last_trade_date;  // the weekday before that Monday
};
EarningsWindows earnings_windows(date::year_month_day earnings_date);

EarningsRecord make_earnings_record(Clock& clock, std::string_view symbol, std::optional<date::year_month_day> date,
                                    std::string_view source, std::string_view notes = {});
EarningsRecord make_no_earnings_record(Clock& clock, std::string_view symbol);

// A fund by its profile; for an unknown class, membership of NO_EARNINGS_SYMBOLS.
bool is_no_earnings_symbol(Clock& clock, std::string_view symbol);

// A missing file gives an empty calendar; invalid JSON throws. Elements that are no
// object, lack "symbol" or carry a key that is no field are skipped.
EarningsCalendar load_earnings_calendar(const fs::path& week_dir);
// Writes earnings_calendar.json (replaced whole: the window reads it) and the CSV.
void save_earnings_calendar(const fs::path& week_dir, const EarningsCalendar& records);

// A no-earnings record never is; a record without an "ok" date or without pulled_at is;
// otherwise older than `stale_days` (exactly that age is not stale). A pulled_at that is
// no ISO 8601 time throws ValueError.
bool record_is_stale(Clock& clock, const EarningsRecord& record, double stale_days);

// Pulls every stale target (or every target with `force`), keeps prior dates that are
// still ahead when a pull gives nothing, falls back to the earnings calendar scan, saves
// and returns the whole calendar.
EarningsCalendar refresh_earnings_calendar(Clock& clock, const fs::path& week_dir,
                                           const std::vector<std::string>& symbols, double stale_days,
                                           const Status& status = {}, bool force = false);

// The reason new entries are blocked on the session date, or none.
std::optional<std::string> entry_blackout_reason(std::string_view symbol, const EarningsCalendar& records,
                                                 date::year_month_day session_date, bool block_unknown);

}  // namespace orvik::live
