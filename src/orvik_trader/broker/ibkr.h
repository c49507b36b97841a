#pragma once
// The broker gateway: IBKRBroker, one TWS API session over the project's own protocol
// layer (broker/tws), and IBKRApp, its callback object with the tables the callbacks fill.
//
// One caller thread uses a gateway at a time: connect, call operations one after the other,
// disconnect in every case. Each operation sends a request and waits, with a deadline, for
// the reader thread's callbacks to fill a table and raise a flag. The tables are guarded by
// one lock that is held only for each access, never across a wait.
//
// Ids: TWS grants order ids from nextValidId upwards; read requests (summaries, bars,
// quotes, executions) take ids from READ_REQUEST_ID_BASE upwards, a range that order ids
// never reach (an order id there is refused), so an error for a read can never be taken for
// an order's error. Orders placed by hand in TWS arrive with order id 0 and are kept apart
// by their perm id.
//
// Socket waits are real-time waits with bounds (they wait for bytes, not for market time);
// the injected Clock gives the monotonic stamps (quote age, connect stamps) and wall time.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik_trader/broker/tws/eclient.h"
#include "orvik_trader/broker/tws/ewrapper.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/error.h"
#include "orvik_trader/models.h"
#include "orvik_trader/status.h"

namespace orvik::broker {

// ---- failures ---------------------------------------------------------------------

// Every connection failure, time-out waiting for TWS, and refusal by TWS.
class IBKRConnectionError : public Error {
 public:
  explicit IBKRConnectionError(const std::string& message) : Error(message, "IBKRConnectionError") {}
};

// A session TWS did open but that this program refuses to use; retrying the same settings
// against the same login cannot heal it (the investor has to act). Still an
// IBKRConnectionError by kind, so every caller that handles outages sees it.
enum class SessionRefusal {
  LiveAcknowledgmentMissing,  // live account without a valid live-risk acknowledgment
  ProfileAccountMismatch,     // paper profile on a live login, or the other way round
  AccountPinMismatch,         // the pinned account is not among the login's accounts
};
class IBKRSessionRefused : public IBKRConnectionError {
 public:
  IBKRSessionRefused(SessionRefusal refusal, const std::string& message)
      : IBKRConnectionError(message), refusal_(refusal) {}
  SessionRefusal refusal() const noexcept { return refusal_; }

 private:
  SessionRefusal refusal_;
};

// ---- module vocabulary --------------------------------------------------------------

inline const std::set<std::string> TERMINAL_ORDER_STATUSES{"Filled", "Inactive", "Cancelled", "ApiCancelled"};
inline const std::set<int> IBKR_WARNING_CODES{2100, 2103, 2104, 2105, 2106, 2107, 2108,
                                              2109, 2119, 2158, 2168, 2169, 399};
// Error-channel messages that are information, not an answer: the warning codes, and the
// platform's connectivity notices (lost, restored, broken and restoring itself).
inline bool is_informational(int code) {
  return IBKR_WARNING_CODES.count(code) > 0 || code == 1100 || code == 1101 || code == 1102 || code == 2110;
}
inline const std::set<int> HISTORICAL_TERMINAL_ERROR_CODES{321, 354, 10089, 162, 10168, 200, 10197};
inline const std::set<int> CONNECT_FATAL_CODES{326, 502, 504, 507};
inline constexpr double DEFAULT_TWS_STARTUP_GRACE_SECONDS = 600.0;
// First id of read requests; order ids at or above it are refused.
inline constexpr long long READ_REQUEST_ID_BASE = 1'900'000'000;
// Reference suffixes of previews and default protective stops.
inline constexpr std::string_view WHATIF_REF_SUFFIX = ":v1.3-whatif";
inline constexpr std::string_view STOP_REF_SUFFIX = ":v1.3-stop";

// ---- rows the callbacks build -------------------------------------------------------

// One error as TWS (or the protocol layer) reported it; id -1 when it concerns no request.
struct ErrorRow {
  long long request_id = -1;
  int code = 0;
  std::string message;
  bool operator==(const ErrorRow&) const = default;
};

// An open order. Amounts are the text of the API's value, "" when unset.
struct OpenOrderRow {
  long long order_id = 0;
  long long perm_id = 0;  // keeps hand-placed orders (order id 0) apart
  std::string symbol, sec_type, exchange, currency;
  std::string action, order_type;
  std::string total_quantity, limit_price, stop_price;
  std::string time_in_force;
  bool outside_regular_trading_hours = false;
  bool transmit = false;
  std::string order_ref;
  std::string state_status, state_warning;
  std::string init_margin_change, maint_margin_change, equity_with_loan_change;
  std::string init_margin_before, maint_margin_before, equity_with_loan_before;
  std::string init_margin_after, maint_margin_after, equity_with_loan_after;
  std::string commission;
  std::string account;  // stripped, upper-cased; "" when none
  int client_id = 0;
  bool what_if = false;  // a preview: TWS evaluates it and places nothing
  bool operator==(const OpenOrderRow&) const = default;
};

struct OrderStatusRow {
  long long order_id = 0;
  std::string status;
  std::string filled, remaining, average_fill_price, last_fill_price;
  long long perm_id = 0;
  long long parent_id = 0;
  int client_id = 0;
  std::string why_held;
  std::string market_cap_price;
  bool operator==(const OrderStatusRow&) const = default;
};

struct ExecutionRow {
  long long request_id = -1;
  long long order_id = -1;
  std::string exec_id, symbol, side, shares, price, average_price, time, account, exchange, sec_type, currency;
  // Filled in by executions(): the matching commission report's, "" when none arrived.
  std::string commission, commission_currency;
  bool operator==(const ExecutionRow&) const = default;
};

struct CommissionRow {
  std::string exec_id, commission, currency, realized_pnl, yield, yield_redemption_date;
  bool operator==(const CommissionRow&) const = default;
};

// Quote fields of one market-data request.
struct TickMap {
  std::optional<Decimal> bid, ask, last, close;
  std::optional<Decimal> bid_size, ask_size, last_size, volume;
  std::optional<double> recv_monotonic;  // the clock's monotonic reading of the latest accepted price
  std::optional<long long> last_change;  // unix seconds of the market's last trade, as the platform stamps it
  bool delayed = false;                  // a delayed price arrived
};

// The table key of an order. Order ids are unique per API client only (another program on
// the same account numbers its orders from 1 too), so an order is its client id and order
// id; a hand-placed order (id 0) is its perm id.
struct OrderKey {
  int client_id = 0;
  long long order_id = 0;
  long long perm_id = 0;  // only when order_id is 0
  static OrderKey of(int client_id, long long order_id, long long perm_id) {
    return order_id != 0 ? OrderKey{client_id, order_id, 0} : OrderKey{0, 0, perm_id};
  }
  auto operator<=>(const OrderKey&) const = default;
};

// ---- results of the operations ---------------------------------------------------------

struct Quote {
  std::string symbol;
  Decimal bid;
  Decimal ask;
  std::optional<Decimal> last, bid_size, ask_size, last_size, volume;
  bool delayed = false;
  // Seconds since the market last changed (the platform's time of the last trade), none
  // when the platform did not say; never the time since this snapshot arrived.
  std::optional<double> age_seconds;
};

struct OrderReport {
  long long order_id = 0;
  bool observed_update = false;
  bool status_seen = false;
  bool open_order_seen = false;
  std::string status, filled, remaining, average_fill_price, last_fill_price, why_held, market_cap_price;
  std::string perm_id, parent_id, client_id;
  std::string symbol, action, order_type, total_quantity, limit_price, stop_price, time_in_force;
  std::string outside_regular_trading_hours, transmit;  // "True"/"False", "" without an open order
  std::string order_ref, state_status, state_warning;
  bool what_if = false;
  std::vector<ErrorRow> errors;
  std::vector<ExecutionRow> executions;
};

struct WhatIfResult {
  long long order_id = 0;
  std::string symbol;
  std::int64_t quantity = 0;
  std::string maint_margin_change, init_margin_change, equity_with_loan_change;
  std::string maint_margin_before, equity_with_loan_before, maint_margin_after, equity_with_loan_after;
  std::string commission;
  std::vector<ErrorRow> errors;
};

struct OpenOrderListRow {
  long long order_id = 0;
  std::string symbol, action, order_type, total_quantity, stop_price, status, order_ref;
  long long perm_id = 0;
  bool what_if = false;
  int client_id = 0;  // the API client that placed it (0 for TWS itself)
  bool operator==(const OpenOrderListRow&) const = default;
};

struct OpenOrdersSnapshot {
  std::vector<OpenOrderListRow> rows;
  bool complete = false;
};

struct CancelResultRow {
  long long order_id = 0;
  std::string symbol, order_ref, status;
  bool operator==(const CancelResultRow&) const = default;
};

// Status of an order that a complete open-order listing no longer shows although its last
// known status was still working: it is not at the broker any more.
inline constexpr std::string_view NOT_OPEN_STATUS = "NotOpen";

// ---- the callback object ---------------------------------------------------------------

// A flag the reader thread raises and the caller lowers and waits on.
struct WaitFlag {
  bool raised = false;
};

class IBKRApp : public tws::EWrapper, public std::enable_shared_from_this<IBKRApp> {
 public:
  explicit IBKRApp(Clock& clock);
  ~IBKRApp() override;

  // ---- request side (thread-safe; disconnect may come from any thread) ----
  tws::EClient& client() { return client_; }
  void disconnect() { client_.disconnect(); }
  bool isConnected() const { return client_.isConnected(); }

  // ---- views of the tables (copies taken under the lock) ----
  std::optional<long long> next_order_id() const;
  std::vector<std::string> managed_accounts() const;
  std::string managed_account() const;
  std::string pinned_account() const;
  int own_client_id() const;
  // The key of an order this session's client placed.
  OrderKey own_key(long long order_id) const;
  std::vector<ErrorRow> errors() const;
  std::size_t error_count() const;
  std::vector<ErrorRow> order_errors(long long id) const;
  std::optional<OrderStatusRow> order_status(const OrderKey& key) const;
  std::optional<OpenOrderRow> open_order(const OrderKey& key) const;
  std::map<OrderKey, OpenOrderRow> open_orders() const;
  std::map<OrderKey, OrderStatusRow> order_statuses() const;
  std::vector<ExecutionRow> executions_of_order(long long order_id) const;
  std::vector<CommissionRow> commission_reports() const;

  // ---- callbacks (the reader thread) ----
  void nextValidId(long long orderId) override;
  void managedAccounts(const std::string& accountsList) override;
  void error(long long id, long long errorTime, int errorCode, const std::string& errorString,
             const std::string& advancedOrderRejectJson) override;
  void openOrder(long long orderId, const tws::Contract& contract, const tws::Order& order,
                 const tws::OrderState& state) override;
  void openOrderEnd() override;
  void orderStatus(long long orderId, const std::string& status, const tws::OptDecimal& filled,
                   const tws::OptDecimal& remaining, const tws::OptDecimal& avgFillPrice, long long permId,
                   long long parentId, const tws::OptDecimal& lastFillPrice, int clientId, const std::string& whyHeld,
                   const tws::OptDecimal& mktCapPrice) override;
  void execDetails(long long reqId, const tws::Contract& contract, const tws::Execution& execution) override;
  void execDetailsEnd(long long reqId) override;
  void commissionReport(const tws::CommissionReport& report) override;
  void accountSummary(long long reqId, const std::string& account, const std::string& tag,
                      const std::string& value, const std::string& currency) override;
  void accountSummaryEnd(long long reqId) override;
  void position(const std::string& account, const tws::Contract& contract, const tws::OptDecimal& position,
                const tws::OptDecimal& avgCost) override;
  void positionEnd() override;
  void historicalData(long long reqId, const tws::Bar& bar) override;
  void historicalDataEnd(long long reqId, const std::string& start, const std::string& end) override;
  void tickPrice(long long reqId, int tickType, const tws::OptDecimal& price, const tws::TickAttrib& attrib) override;
  void tickSize(long long reqId, int tickType, const tws::OptDecimal& size) override;
  void tickString(long long reqId, int tickType, const std::string& value) override;
  void tickSnapshotEnd(long long reqId) override;
  void connectionClosed() override;
  void messageDropped(int messageId, const std::string& reason) override;
  // Taken as the order its head names, so that it stands in the listing for what it is (an
  // order of that client, symbol and side) and the listing stays complete.
  void openOrderReadInPart(long long orderId, const tws::Contract& contract, const tws::Order& order,
                           const std::string& reason) override;

 private:
  friend class IBKRBroker;

  // Waits (real time, bounded) until pred() holds under the lock; true when it did, false
  // on the deadline or as soon as the session is gone.
  template <class Pred>
  bool wait_locked(std::unique_lock<std::mutex>& lock, double seconds, Pred pred);
  void raise_locked(WaitFlag& flag);
  // The peer closed the connection, or it was closed here: no more news will come.
  bool session_gone_locked() const { return connection_closed_ || !client_.isConnected(); }
  void raise_order_locked(long long id);

  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;

  std::optional<long long> next_order_id_;
  WaitFlag next_order_id_ready_;
  std::vector<std::string> managed_accounts_;
  std::string managed_account_;
  std::string pinned_account_;
  int own_client_id_ = -1;
  bool connection_closed_ = false;

  // The one account-summary (or ledger) and positions request under way.
  long long account_summary_request_ = -1;
  WaitFlag account_summary_ready_;
  std::vector<AccountValue> account_summary_rows_;
  bool positions_active_ = false;
  WaitFlag positions_ready_;
  std::vector<PositionSnapshot> position_rows_;
  // Why a row of the read under way did not decode: the read is incomplete.
  std::optional<std::string> positions_dropped_;
  bool open_orders_dropped_ = false;
  std::map<long long, std::string> executions_dropped_by_request_;

  std::map<long long, std::vector<HistoricalBar>> historical_bars_by_request_;
  std::map<long long, WaitFlag> historical_ready_by_request_;
  std::map<long long, ErrorRow> historical_error_by_request_;
  std::map<long long, std::string> historical_failure_by_request_;  // a bar that did not read

  std::map<long long, WaitFlag> order_status_ready_by_id_;
  std::map<OrderKey, OrderStatusRow> order_status_by_id_;
  std::map<OrderKey, OpenOrderRow> open_orders_by_id_;
  WaitFlag open_order_end_event_;
  int open_order_end_count_ = 0;
  std::optional<std::map<OrderKey, OpenOrderRow>> open_orders_snapshot_;

  std::map<long long, std::vector<ExecutionRow>> executions_by_order_id_;
  std::map<long long, std::vector<ExecutionRow>> executions_by_request_;
  std::map<long long, WaitFlag> executions_ready_by_request_;
  std::map<long long, std::vector<ErrorRow>> order_errors_by_id_;
  // Per order: how many of its errors came before the request a report wait follows.
  std::map<long long, std::size_t> error_mark_by_id_;
  std::vector<CommissionRow> commission_reports_;
  std::vector<ErrorRow> errors_;
  std::map<long long, TickMap> tick_data_by_id_;
  std::map<long long, WaitFlag> tick_ready_by_id_;

  // Last member: destroyed first, so its reader thread ends before the tables go.
  tws::EClient client_{*this};
};

// ---- the gateway ----------------------------------------------------------------------------

struct IBKRBrokerOptions {
  Clock* clock = nullptr;  // the real clock when none
  // Where warnings of the gateway go (a non-loopback host, a stale FX rate); stderr when none.
  Status log;
  // How long connect waits for the account list once TWS started the session.
  double account_report_timeout_seconds = 10.0;
};

class IBKRBroker {
 public:
  explicit IBKRBroker(Settings settings, IBKRBrokerOptions options = {});
  virtual ~IBKRBroker();
  IBKRBroker(const IBKRBroker&) = delete;
  IBKRBroker& operator=(const IBKRBroker&) = delete;

  const Settings& settings() const { return settings_; }
  // Shared with whoever must break a wedged session from another thread (app()->disconnect()).
  const std::shared_ptr<IBKRApp>& app() const { return app_; }
  Clock& clock() const { return *clock_; }

  // The first account TWS reported; "" before that.
  std::string managed_account() const;
  bool is_paper_account() const { return is_paper_account_; }
  bool paper_trial_delayed_active() const { return paper_trial_delayed_active_; }
  std::optional<Decimal> buy_backstop_equity_usd;

  // ---- session ----
  // Opens the session and runs the session checks; throws IBKRConnectionError (an
  // IBKRSessionRefused for a refusal retrying cannot heal). Never leaves a connection open
  // when it fails.
  virtual void connect(double timeout_seconds = 15.0);
  // Closes the connection and waits for the reader thread; any number of times.
  virtual void disconnect();

  // ---- reads ----
  virtual std::vector<AccountValue> account_summary(double timeout_seconds = 15.0, bool synthesize_usd_rate = true);
  virtual std::vector<AccountValue> fx_ledgers(double timeout_seconds = 15.0);
  virtual std::vector<PositionSnapshot> positions(double timeout_seconds = 15.0);
  virtual std::vector<ExecutionRow> executions(double timeout_seconds = 15.0);
  struct HistoricalRequest {
    std::string symbol;
    std::string asset_type = "stock";
    std::optional<std::string> exchange;
    std::string currency = "USD";
    std::optional<std::string> contract_month;
    std::string end_datetime;
    std::string duration = "30 D";
    std::string bar_size = "5 mins";
    std::string what_to_show = "TRADES";
    bool use_regular_trading_hours = true;
    double timeout_seconds = 60.0;
  };
  virtual std::vector<HistoricalBar> historical_bars(const HistoricalRequest& request);
  virtual std::optional<Quote> get_quote(const std::string& symbol, double timeout_seconds = 6.0,
                                         bool allow_delayed = false);

  // ---- orders ----
  virtual long long place_signal_order(const TradeSignal& signal, bool transmit = false);
  virtual WhatIfResult whatif_order(const std::string& symbol, OrderSide side, std::int64_t quantity,
                                    const Decimal& limit_price, double timeout_seconds = 8.0);
  virtual long long place_stock_stop_order(const std::string& symbol, std::int64_t quantity, const Decimal& stop_price,
                                           bool transmit = false, const std::string& order_ref = "",
                                           bool outside_regular_trading_hours = false);
  virtual void request_open_orders();
  // Informational codes (is_informational) never end the wait; ignore_warnings is kept for
  // the callers that pass it and changes nothing.
  virtual OrderReport wait_for_order_report(long long order_id, double timeout_seconds = 8.0,
                                            bool ignore_warnings = false);
  virtual OrderReport cancel_order(long long order_id, double timeout_seconds = 5.0);
  virtual std::vector<CancelResultRow> cancel_open_buy_orders(const std::string& order_ref_contains = "",
                                                              double wait_seconds = 2.0);
  virtual std::vector<OpenOrderListRow> list_open_orders(double wait_seconds = 2.0);
  // The rows of list_open_orders and whether TWS ended the listing with every row read:
  // when not complete, an order missing from the rows may still be working.
  virtual OpenOrdersSnapshot open_orders_listing(double wait_seconds = 2.0);
  virtual OpenOrdersSnapshot open_orders_snapshot(double wait_seconds = 3.0);

 protected:
  // The next id of a read request.
  long long next_request_id();
  void say_log(std::string_view line) const;

 private:
  // One account-summary or ledger request under the deadline; copies of the rows.
  // what names the read in its failure ("account summary").
  std::vector<AccountValue> summary_request(const std::string& tags, double wait_seconds, const std::string& what);
  long long place(const std::string& symbol, const tws::Order& order, bool drop_open_row);
  OrderReport build_report(long long order_id, bool observed_update) const;
  void check_order_quantity(std::int64_t quantity, std::string_view what) const;

  Settings settings_;
  Clock* clock_;
  IBKRBrokerOptions options_;
  std::shared_ptr<IBKRApp> app_;
  std::atomic<long long> request_ids_{READ_REQUEST_ID_BASE};
  bool is_paper_account_ = false;
  bool paper_trial_delayed_active_ = false;
};

// ---- process-wide connect stamps -------------------------------------------------------

// Monotonic seconds (of the real clock) when the gateway module was first used in the process.
double process_started_mono();
std::optional<double> last_tws_answer();
std::optional<double> last_successful_connect();
std::optional<double> last_connect_failure();
bool has_connected();
// TWS_STARTUP_GRACE_SECONDS (stripped): absent, empty or not a number gives 600; negative gives 0.
double tws_startup_grace_seconds();
// False once has_connected(); otherwise whether less than the grace has passed since the
// process started. now_mono: a reading on process_started_mono()'s scale (now when none).
bool tws_startup_grace_active(std::optional<double> now_mono = std::nullopt);
// Tests: forget the stamps.
void reset_connect_stamps_for_tests();

// The investor's text for a failed start. reason: "handshake_timeout", "connect_timeout",
// "refused", "closed", "fatal_error", "no_next_valid_id", "unsupported_version" (with the
// version TWS answered with).
std::string describe_connect_failure(const std::string& where, const std::string& reason,
                                     const std::vector<ErrorRow>& errors, double timeout_seconds, int client_id,
                                     int server_version = 0);
// The first error whose code is in CONNECT_FATAL_CODES.
std::optional<ErrorRow> fatal_connect_error(const std::vector<ErrorRow>& errors);

// ---- small readers ---------------------------------------------------------------------

// A bar date of the broker, read as US Eastern time; throws ValueError
// "Unsupported IBKR historical bar timestamp: '<value>'".
EasternTime parse_ibkr_bar_timestamp(std::string_view value);
// An exact decimal of the text; none when empty or not a number.
std::optional<Decimal> decimal_or_none(std::string_view value);

// ---- USD rate ------------------------------------------------------------------------

// Base-currency units per US dollar: fresh cache, the broker's daily bars (when a gateway is
// given), the Bank of Canada (CAD only; its base URL is the ledger's setting), else the cache of
// any age; none when all fail. Never throws. When a cached rate is used, its age goes into
// the status line.
std::optional<Decimal> fetch_usd_base_rate(const std::string& base_ccy, IBKRBroker* broker = nullptr,
                                           const Status& status = {}, Clock* clock = nullptr);
}  // namespace orvik::broker
