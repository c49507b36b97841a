#pragma once
// The daily account-value ledger and the monthly dry-run fee statement.
//
// Every account summary the gateway reads hands its rows here; the day's net liquidation
// value is kept under its US Eastern date in billing/nlv_ledger.json (the last value of
// the day wins). Once a month is over, its daily values are converted to Canadian dollars
// with the Bank of Canada's daily USD/CAD rates (billing/boc_fxusdcad.json), averaged,
// and the fee the user agreement's formula would give (a thousandth of the average,
// rounded once to the cent, half up) is written to statement_dryrun_YYYY-MM.txt. Nothing
// is charged.
//
// Only the account the runner trades is recorded: a session with other settings (a setup
// or Go Live probe, a self-test) or any session of a second deployment reads another
// account, and its value would replace the day's value of the traded one.
//
// File forms (kept exactly; other readers rely on them):
//   nlv_ledger.json    {"YYYY-MM-DD": {"at": "<Eastern ISO to the second>",
//                       "currency": "USD", "nlv": 12345.67}, ...}
//   boc_fxusdcad.json  {"YYYY-MM-DD": "<rate text as published>", ...,
//                       "_fetched_through": "YYYY-MM-DD"}
// both indented by one blank with sorted keys, replaced whole through
// "<name>.tmp-<pid>-<8 hex>". A ledger that is no JSON object is moved aside to
// "<name>.bad-<Eastern YYYYmmddHHMMSS>" and a new one starts; one that cannot be read is
// never taken as empty.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <date/date.h>

#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/models.h"
#include "orvik_trader/status.h"

namespace orvik {

namespace fs = std::filesystem;

// The Bank of Canada Valet service: its base URL is the setting ORVIK_BOC_VALET_URL (trimmed;
// https://www.bankofcanada.ca when blank), the observations path is fixed.
inline constexpr std::string_view BOC_URL_SETTING = "ORVIK_BOC_VALET_URL";
inline constexpr std::string_view BOC_DEFAULT_URL = "https://www.bankofcanada.ca";
inline constexpr std::string_view BOC_FXUSDCAD_PATH = "/valet/observations/FXUSDCAD/json";
inline constexpr double BOC_TIMEOUT_S = 20.0;
inline constexpr int RATE_LOOKBACK_DAYS = 15;
inline constexpr std::string_view FETCHED_THROUGH_KEY = "_fetched_through";

// The base URL without trailing "/".
std::string boc_base_url();

// billing/ under the data root, and the files in it (nothing is created).
fs::path billing_dir();
fs::path nlv_ledger_path();
fs::path boc_rates_path();
fs::path statement_path(int year, unsigned month);

// ---- Recording.

// Stores one day's value under the Eastern date of `at` (now when absent), replacing an
// earlier value of that day. False, without writing, for a value that is not finite, a
// currency that is blank, a ledger that cannot be read, or any failure; never throws.
// A corrupt ledger set aside is reported through `status` (standard error when none).
bool record_nlv(double value, std::string_view currency, std::optional<SysTime> at,
                Clock& clock, const Status& status = {});

// The net liquidation value in account-summary rows: the NetLiquidation rows of the
// pinned account or without an account (pin trimmed, any case; "" = none; without a pin,
// rows naming two or more accounts give none), the first whose value reads as a number,
// with its currency.
std::optional<std::pair<double, std::string>> pick_net_liquidation(
    const std::vector<AccountValue>& rows, std::string_view pinned);

// Whether a broker session built from `session` reads the account the runner trades:
// the main deployment (SIVRA_STATE_SUBDIR blank or the default) and the profile, API
// client id and pinned account of the settings in effect (the settings overlay). Settings
// that cannot be read answer false.
bool is_trading_session(const Settings& session);

// What the gateway calls with every account summary it read through a session built from
// `session`: records the day's value (pin = the session's account) when the session is
// the trading one. True when recorded; never throws.
bool record_from_account_rows(const std::vector<AccountValue>& rows, const Settings& session,
                              Clock& clock, const Status& status = {});

// ---- Rates.

// Date text to rate text, plus FETCHED_THROUGH_KEY, as the rates file holds them.
using RatesMap = std::map<std::string, std::string>;

// The rates file's map; empty when the file is missing, unreadable or no JSON object.
RatesMap load_boc_rates();

// Asks the central bank for the rates from `start` through `end` and merges them into the
// rates file; the fetched-through date moves to `end` (never past yesterday in Eastern
// time, since a later rate may still be published). False, leaving the file as it was, on
// any failure (an existing file that cannot be read included).
bool fetch_boc_rates(date::year_month_day start, date::year_month_day end, Clock& clock);

// The rate that applies to a day: the day's own or the nearest of the 15 days before,
// as (rate text, its date). The nearest date with a non-empty entry decides: no value
// unless it reads as a finite number above 0. `cache` is read from the file when absent.
std::optional<std::pair<std::string, std::string>> rate_for_day(
    date::year_month_day day, const std::optional<RatesMap>& cache = std::nullopt);

// ---- Monthly summary and statement.

struct MonthlySummaryRow {
  std::string date;
  std::string nlv;                       // decimal text
  std::string currency;
  std::optional<std::string> cad;        // decimal text
  std::optional<std::string> rate;       // converted days only
  std::optional<std::string> rate_date;  // converted days only
};

struct MonthlySummary {
  int year = 0;
  unsigned month = 0;
  std::string month_label;  // "YYYY-MM"
  int days_in_month = 0;
  int days_included = 0;  // days with a Canadian-dollar value
  std::vector<std::string> omitted_dates;
  std::vector<std::string> invalid_dates;
  std::vector<MonthlySummaryRow> rows;
  std::vector<std::string> rates_missing;
  std::string ineligible_currency;  // "" when none
  bool retry_later = false;
  std::optional<std::string> average;  // unrounded mean, decimal text
  std::optional<std::string> fee;      // two decimals
  std::string no_fee_reason;           // "" when a fee was computed normally
};

// The month's summary; `allow_fetch` lets it ask the central bank for missing rates. A
// month outside 1..12 throws ValueError.
MonthlySummary monthly_summary(int year, unsigned month, Clock& clock, bool allow_fetch = true);

// Writes the month's statement and returns its path; none, without writing, when the
// summary says to retry later. A write failure throws Error "OSError".
std::optional<fs::path> write_dry_run_statement(int year, unsigned month, Clock& clock);

// Writes the statement of every finished month the ledger covers that has none yet,
// reporting each outcome as one line (printed to standard output when `status` is
// empty). True when at least one was written; never throws.
bool generate_dry_run_statement_if_due(Clock& clock, const Status& status = {});

}  // namespace orvik
