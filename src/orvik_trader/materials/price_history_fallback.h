#pragma once
// A symbol's daily price history for a date window, from Financial Modeling Prep's
// end-of-day endpoint when an API key is configured, else (or when that answer is too
// short) from the broker's daily bars over a short-lived connection of its own.
//
// No operation here raises for a network, broker or data problem: a failed source gives
// the empty table, and callers test for that. The API key travels only in the request's
// query; no text these functions produce (status lines, failure texts) holds the key or
// the request's address.
//
// The broker leg runs on a worker thread that owns everything it touches (shared with the
// caller, never borrowed from it), so a wedged TWS session can be abandoned at its deadline:
// the caller returns after at most D + 5 seconds and the worker ends whenever the API lets
// go of it.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/materials/price_rows.h"
#include "orvik_trader/materials/series.h"
#include "orvik_trader/models.h"
#include "orvik_trader/status.h"

namespace orvik::platform {
class SecretStore;
}

namespace orvik::materials {

namespace fs = std::filesystem;

// ---- the price table ---------------------------------------------------------------------

// Column names of a price table, in their order.
inline constexpr std::string_view FRAME_COLUMNS[] = {"timestamp", "open", "high", "low", "close", "volume"};

// A price table with the word of the source that served it ("fmp", "ibkr"; empty when
// neither did). Rows ascend by date, one row per date.
struct FetchedHistory {
  std::vector<PriceBar> bars;
  std::string source;
};

// The rows sorted by date, one per date: of rows sharing a date, the last in sorted order stays.
std::vector<PriceBar> sort_price_rows(std::vector<PriceBar> rows);

// ---- constants ---------------------------------------------------------------------------

// Pause after a web reply that holds a list of days (and after writing a fetched price file).
inline constexpr double REQUEST_PAUSE_SECONDS = 0.2;
inline constexpr std::size_t MIN_USEFUL_ROWS = 128;
inline constexpr double SPAN_FRACTION = 0.5;
inline constexpr long long MIN_WINDOW_DAYS_FOR_CHECK = 200;
inline constexpr int IBKR_FALLBACK_CLIENT_ID = 1005;
inline constexpr double IBKR_CONNECT_TIMEOUT_SECONDS = 10.0;
inline constexpr double IBKR_FETCH_TIMEOUT_SECONDS = 45.0;
// Added to the connect and fetch time-outs for the worker's own bookkeeping.
inline constexpr double IBKR_WORKER_GRACE_SECONDS = 20.0;
// How long an abandoned worker is given after its connection was broken.
inline constexpr double IBKR_ABANDON_WAIT_SECONDS = 5.0;
inline constexpr int IBKR_MAX_CONSECUTIVE_FAILURES = 3;
inline constexpr double IBKR_US_STOCK_VOLUME_LOT = 100.0;
inline constexpr int IBKR_MAX_ATTEMPTS_PER_PROCESS = 8;

inline constexpr double FMP_TIMEOUT_SECONDS = 35.0;
// The setting that names the service's stable API root, and its default.
inline constexpr std::string_view FMP_API_ROOT_SETTING = "ORVIK_FMP_URL";
inline constexpr std::string_view FMP_DEFAULT_API_ROOT = "https://financialmodelingprep.com/stable";
inline constexpr std::string_view FMP_EOD_ENDPOINT = "historical-price-eod/full";

// ---- process-wide state ------------------------------------------------------------------

// What the price history keeps for the life of a process: the settings file (taken once),
// whether the missing-key notice went out, and the broker leg's lock and counts. Programs
// use the process's one; tests make their own.
struct PriceHistoryState {
  explicit PriceHistoryState(fs::path settings_file) : settings_file(std::move(settings_file)) {}
  PriceHistoryState(const PriceHistoryState&) = delete;
  PriceHistoryState& operator=(const PriceHistoryState&) = delete;

  const fs::path settings_file;
  std::atomic<bool> key_notice_printed{false};
  // Held for a whole broker fetch, so one process runs one broker fetch at a time.
  std::mutex broker_lock;
  int broker_consecutive_failures = 0;  // under broker_lock
  int broker_attempts = 0;              // under broker_lock
};

// The process's state; its settings file is the process's settings file at the first call.
PriceHistoryState& process_price_history_state();

// ---- the broker seam ---------------------------------------------------------------------

// One short-lived broker session that serves daily bars. The worker thread owns it; only
// break_connection is called from another thread.
class DailyBarSession {
 public:
  virtual ~DailyBarSession() = default;
  virtual void connect(double timeout_seconds) = 0;
  // Daily bars ("1 day", regular hours only) of a broker symbol for a duration text
  // ("7 Y", "35 D"); what_to_show "TRADES" or "ADJUSTED_LAST".
  virtual std::vector<HistoricalBar> daily_bars(const std::string& symbol, const std::string& duration,
                                                const std::string& what_to_show, double timeout_seconds) = 0;
  virtual void disconnect() = 0;
  // Closes the API connection under a wedged request (any thread; must not block long).
  virtual void break_connection() noexcept = 0;
};
// Makes a session for the given settings (client id already set). Called on the worker
// thread: whatever it captures must outlive an abandoned worker (capture by value).
using DailyBarSessionFactory = std::function<std::shared_ptr<DailyBarSession>(const Settings&)>;

// ---- context -----------------------------------------------------------------------------

struct BrokerLegOptions {
  DailyBarSessionFactory sessions;  // none: the broker leg serves nothing
  double connect_timeout_seconds = IBKR_CONNECT_TIMEOUT_SECONDS;
  double fetch_timeout_seconds = IBKR_FETCH_TIMEOUT_SECONDS;
  double grace_seconds = IBKR_WORKER_GRACE_SECONDS;
  double abandon_wait_seconds = IBKR_ABANDON_WAIT_SECONDS;
  // How long the caller waits for the worker; by default connect + fetch (twice with the
  // adjusted close) + grace. Tests set it below the worker's own time-outs.
  std::optional<double> deadline_seconds;
};

// Sessions of the broker gateway (IBKRBroker). Its warnings go to `log` (the gateway's
// default when none), also from a worker its caller abandoned: capture by value.
DailyBarSessionFactory gateway_daily_bar_sessions(Status log = {});

struct PriceHistoryContext {
  Clock* clock = nullptr;              // pauses; the real clock when none
  Status out;                          // the "!!! PRICE GUARD" lines
  PriceHistoryState* state = nullptr;  // the process's when none
  platform::SecretStore* secrets = nullptr;  // opens a protected key; the user's when none
  double fmp_timeout_seconds = FMP_TIMEOUT_SECONDS;
  BrokerLegOptions broker;
};

// ---- operations --------------------------------------------------------------------------

// FMP_API_KEY of the environment when it holds more than blanks, else the settings file's
// first "FMP_API_KEY=" line (a protected value is unprotected; one that cannot be counts as
// no key; an empty value ends the search). None prints the missing-key notice once per state.
std::optional<std::string> fmp_api_key(const PriceHistoryContext& context = {});

// ORVIK_FMP_URL when set (trailing "/" dropped), else the service's stable root.
std::string fmp_api_root();

// One GET of `{root}/{endpoint}` with the form-encoded `params` followed by apikey, and its
// JSON answer. Failures throw orvik::Error whose texts name the endpoint and the kind of
// failure but never the address or the key: "URLError" (network, TLS, time-out: "timed
// out"), "HTTPError" (the status), "UnicodeDecodeError", "JSONDecodeError".
json fmp_get_json(std::string_view endpoint, const std::vector<std::pair<std::string, std::string>>& params,
                  const std::string& api_key, double timeout_seconds = FMP_TIMEOUT_SECONDS);

// The end-of-day history of `symbol` from `start` to `end` (dates); empty on any failure
// and without a key.
std::vector<PriceBar> fetch_fmp_daily_frame(std::string_view symbol, DateTime start, DateTime end,
                                            const PriceHistoryContext& context = {});

// The broker's form of a symbol: "-" and "." become blanks, outer blanks trimmed (BRK-B -> "BRK B").
std::string ibkr_symbol(std::string_view symbol);

// The duration text of a broker request for a window of `window_days` days.
std::string ibkr_duration(long long window_days);

// The broker's daily bars of `symbol` from `start` to `end`, both included; empty on any
// failure. With `adjclose`, a second request fills it with one adjusted close per row (the
// row's close where the broker has none). At most one broker fetch runs per process at a
// time; after 3 consecutive failures, or 8 attempts, the leg stays off for the process.
std::vector<PriceBar> fetch_ibkr_daily_frame(std::string_view symbol, DateTime start, DateTime end,
                                             const PriceHistoryContext& context = {},
                                             std::vector<double>* adjclose = nullptr);

// Broker workers of this process that have not ended yet (abandoned ones included). A
// program that ends while one runs must leave without running static destructors, which
// the worker may still be using.
int running_broker_workers() noexcept;

// The broker's bars as price rows: each bar's Eastern date, volume in shares (the broker
// counts in lots of 100); a bar that does not convert is skipped. Unsorted.
std::vector<PriceBar> ibkr_bars_to_rows(const std::vector<HistoricalBar>& bars);

// Whether `table` is too short for the window: empty; or, for a window of 200 days or
// more, fewer than 128 rows or a span shorter than half the window.
bool yahoo_history_insufficient(const std::vector<PriceBar>& table, DateTime start, DateTime end);

// The web answer when it is sufficient; else the broker's when it has more rows; else the
// web answer when it has any; else nothing with an empty source word.
FetchedHistory fetch_fallback_daily_frame(std::string_view symbol, DateTime start, DateTime end,
                                          const PriceHistoryContext& context = {});

// The zone builder's online price source (its FetchDailyHistory): the chain above for a
// window given as YYYY-MM-DD texts, with the lines going to each call's `out`. A window
// text that is no date throws ValueError.
std::function<FetchedHistory(const std::string& symbol, const std::string& start, const std::string& end,
                             const Status& out)>
online_daily_history(PriceHistoryContext base);

}  // namespace orvik::materials
