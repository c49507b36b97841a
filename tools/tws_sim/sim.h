#pragma once
// A loopback simulator of the broker's platform (TWS / IB Gateway) on the project's own
// codec: accounts, account values and ledgers per currency, positions, an order state
// machine with fills, partial fills, cancels and rejections, executions with commission
// reports, GTC stops that trigger in regular hours only, what-if previews, bars (by symbol
// and bar size) and quotes from a scripted price table, the account download and the
// completed orders other clients ask for at start-up, a clock it is told, scripted
// connection faults, stock splits, and a record of sells that exceed the shares held.
// Every contract it reports carries a contract id that stays the same for a symbol,
// whichever simulator reports it.
//
// Tests embed it: start() listens on 127.0.0.1 (port 0 = any) and returns the port; the
// control methods set it up, step it and report what it received. Every method is
// thread-safe. Market time is the simulator's own clock; it never reads the system clock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvik_trader/broker/tws/messages.h"
#include "orvik_trader/broker/tws/socket.h"
#include "orvik_trader/broker/tws/startup_messages.h"

namespace orvik::tws_sim {

using broker::tws::Bar;
using broker::tws::ClientMessage;
using orvik::Decimal;
using broker::tws::OptDecimal;
using broker::tws::PlaceOrder;
using SysTime = std::chrono::system_clock::time_point;

// How a new connection is treated.
enum class ConnectFault {
  None,
  Refuse,              // nothing listens: connections are refused
  SilentAccept,        // accept and never answer the greeting
  CloseAfterGreeting,  // read the greeting, then close
  ClientIdInUse,       // answer, then error 326 and close at START_API
  NoNextValidId,       // start the session but never send nextValidId
  NoAccounts,          // start the session but never send managedAccounts
};

// The request kinds that session faults refer to.
enum class Request {
  AccountSummary,
  Positions,
  Executions,
  HistoricalData,
  MarketData,
  OpenOrders,  // reqOpenOrders and reqAllOpenOrders
  PlaceOrder,
  CancelOrder,
  Ids,
};

struct Quote {
  OptDecimal bid;
  OptDecimal ask;
  OptDecimal last;
  OptDecimal close;
  OptDecimal bid_size;
  OptDecimal ask_size;
  OptDecimal last_size;
  OptDecimal volume;
  bool delayed_only = false;  // the account has no live data: ticks come as delayed types
  // When the market last changed: sent as the last trade's time stamp, so a quote that
  // stood still reads as old however fresh the snapshot. None sends no stamp.
  std::optional<std::chrono::system_clock::time_point> changed_at;
};

// A refusal of the next order placed (or of every order of a symbol).
struct Rejection {
  int code = 201;
  std::string text = "Order rejected - reason:";
  std::string status = "Inactive";  // the status sent after the error ("" for none)
  std::string symbol;                // empty: the next order, whatever its symbol
  // Accepted first (openOrder and its working status), then refused: the error and the
  // status follow the acceptance, as when the exchange turns down an order TWS took.
  bool after_accept = false;
};

struct WhatIfMargins {
  std::string init_margin_before = "1000.00", maint_margin_before = "800.00", equity_with_loan_before = "100000.00";
  std::string init_margin_change = "250.00", maint_margin_change = "200.00", equity_with_loan_change = "-1.00";
  std::string init_margin_after = "1250.00", maint_margin_after = "1000.00", equity_with_loan_after = "99999.00";
  std::string commission = "1.00";
  std::string commission_currency = "USD";
};

// A message the simulator received, with the client id of its connection and the
// simulator's time when it arrived.
struct Received {
  int client_id = -1;
  ClientMessage message;
  SysTime at{};
};

// An order as the simulator holds it.
struct SimOrder {
  long long order_id = 0;
  int client_id = 0;
  long long perm_id = 0;
  broker::tws::Contract contract;
  broker::tws::Order order;
  std::string status;
  std::int64_t filled = 0;
  Decimal notional;  // sum of fill quantity times price
  OptDecimal last_fill_price;
  bool triggered = false;
  std::string completed_time;  // when it ended, as executions write times
  // Its open-order messages carry, after the perm id, a field the client cannot decode.
  bool tail_unreadable = false;
};

// A sell the account's shares could not cover, as the simulator saw it. The simulator
// records it and handles the order as ever: it is the witness, not a guard.
struct SellViolation {
  SysTime at{};
  int client_id = 0;
  // The order's id; for an order placed by hand (order id 0) its perm id, as fill() takes it.
  long long order_id = 0;
  std::string account, symbol;
  std::string what;  // "working sells exceed position" or "sell below zero"
  // The order's remaining quantity (for "sell below zero": the shares of the execution),
  // the account's position in the symbol before it, and the remaining quantity of the
  // account's other working sells of the symbol.
  std::int64_t quantity = 0, position = 0, working = 0;
  bool operator==(const SellViolation&) const = default;
};

// The end of a historical request: "yyyymmdd hh:mm:ss" in US/Eastern (the simulated
// platform's own zone) or with a zone name after it, or "yyyymmdd-hh:mm:ss" in UTC; none
// when the text is none of these.
std::optional<SysTime> request_end(const std::string& text);

struct SimOptions {
  int port = 0;
  // The highest server version offered; the session runs at the lower of this and the
  // client's top.
  int server_version = broker::tws::MAX_CLIENT_VERSION;
  long long first_order_id = 1;
  // The informational farm notices sent after the session starts (2104, 2106, 2158 are
  // those the platform sends); none when empty.
  std::vector<int> farm_notices = {2104};
};

// The platform's text of an informational or connectivity message by code (2104, 2106,
// 2158, 1100, 1101, 1102, 2110, ...); "" for a code it does not know.
std::string notice_text(int code);

class Simulator {
 public:
  explicit Simulator(SimOptions options = {});
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator();

  // Listens on 127.0.0.1 and returns the port. Throws when the port cannot be bound.
  int start();
  void stop();
  int port() const;

  // ---- clock ----
  void set_time(SysTime utc);
  void advance(std::chrono::seconds by);
  SysTime now() const;

  // ---- accounts and data ----
  void add_account(const std::string& id, const std::string& base_currency = "USD");
  // The accounts reported by managedAccounts (default: every added account, in order).
  void set_managed_accounts(std::vector<std::string> ids);
  // An account-summary row (tag such as NetLiquidation, ExchangeRate).
  void set_account_value(const std::string& account, const std::string& tag, const std::string& value,
                         const std::string& currency);
  // A ledger row returned for "$LEDGER:<currency>" and "$LEDGER:ALL" (currency "BASE" too).
  void set_ledger_value(const std::string& account, const std::string& currency, const std::string& tag,
                        const std::string& value);
  void set_position(const std::string& account, const std::string& symbol, std::int64_t quantity,
                    const std::string& avg_cost);
  std::int64_t position(const std::string& account, const std::string& symbol) const;
  // A position in an option on `symbol` (right "C" or "P", expiry yyyymmdd, multiplier 100),
  // reported by reqPositions beside the stock rows with its own contract id. The simulator
  // trades no options: the row only stands in the account.
  void set_option_position(const std::string& account, const std::string& symbol, const std::string& right,
                           const std::string& strike, const std::string& expiry, std::int64_t quantity,
                           const std::string& avg_cost);
  // A position in another listing of `symbol` as stock (a Canadian "FLAT" in CAD on TSE, or
  // any other contract under the ticker), with a contract id of its own: con_id, or one
  // made from the symbol, exchange and currency when 0. reqPositions reports it after the
  // US stock rows, or before them when `before_stock`. The simulator trades it not: orders
  // on the symbol go to the US stock.
  void set_listing_position(const std::string& account, const std::string& symbol, const std::string& currency,
                            const std::string& exchange, std::int64_t quantity, const std::string& avg_cost,
                            long long con_id = 0, bool before_stock = false);
  // The contract an option position is reported with.
  static broker::tws::Contract option_contract(const std::string& symbol, const std::string& right,
                                               const std::string& strike, const std::string& expiry);
  // A quote; a changed quote may trigger stops and fill limit orders.
  void set_quote(const std::string& symbol, const Quote& quote);
  // Bars for a symbol and a bar size as the request names it ("1 day", "1 min",
  // "5 mins"), optionally per what-to-show such as "MIDPOINT" (bars without one serve
  // every what-to-show). A request of another bar size gets no data.
  void set_bars(const std::string& symbol, std::vector<Bar> bars, const std::string& what_to_show = "",
                const std::string& bar_size = DAILY);
  void set_historical_error(const std::string& symbol, int code, const std::string& text);
  std::vector<Bar> bars(const std::string& symbol, const std::string& what_to_show = "",
                        const std::string& bar_size = DAILY) const;
  static constexpr const char* DAILY = "1 day";
  // The contract id every report of the symbol carries.
  static long long contract_id(const std::string& symbol);

  // ---- orders ----
  // Whether marketable orders fill by themselves (default true); off, only fill() fills.
  void set_auto_fill(bool on);
  // Fills part or all of an order (by order id, or by perm id for hand-placed orders).
  void fill(long long order_id, std::int64_t quantity, const std::string& price);
  void reject(const Rejection& rejection);  // once for the next order, or per symbol
  // The status a cancel ends in ("Cancelled" by default, or "ApiCancelled"); with
  // send_202 the cancel also sends error 202 as TWS does.
  void set_cancel_outcome(const std::string& status, bool send_202 = true);
  void set_whatif_margins(const WhatIfMargins& margins);
  // Order warnings where the platform sends them (off by default): 2109 for an order whose
  // outside-regular-hours flag its type ignores (STP, MKT), 399 for an order that waits for
  // the market ("will not be placed at the exchange until ..."). Each goes out before the
  // order's openOrder and status, which follow after `gap` of real time, as the
  // platform's take.
  void set_order_warnings(bool on, std::chrono::milliseconds gap = std::chrono::milliseconds(300));
  // Stops that stay PreSubmitted while they work (they still trigger in regular hours), as
  // the platform shows the stops it simulates itself.
  void set_stops_presubmitted(bool on);
  // The id the next nextValidId reports (the platform's sequence set back). An order id
  // that an order of the same client already used, and that order has ended, is refused
  // with error 103 "Duplicate order id" whatever this says.
  void set_next_order_id(long long id);
  // Executions sent this many times each in every executions reply (default 1), as the
  // platform repeats them after a reconnect or to a new request.
  void repeat_executions(int times);
  // Commission reports held back until release_commissions().
  void set_late_commissions(bool on);
  void release_commissions();
  // An order placed by hand in TWS: order id 0, client id 0. Returns its perm id.
  long long add_manual_order(const std::string& account, const std::string& symbol, const std::string& action,
                             std::int64_t quantity, const std::string& order_type, const std::string& price,
                             const std::string& tif = "GTC");
  // An order another API client placed (it need not be connected), under the order id that
  // client chose: ids are unique per client only, so it may repeat one of this client's.
  // Listed to every reqAllOpenOrders with that client id; fills like any working order.
  // Returns its perm id.
  long long add_api_order(int client_id, long long order_id, const std::string& account, const std::string& symbol,
                          const std::string& action, std::int64_t quantity, const std::string& order_type,
                          const std::string& price, const std::string& tif = "GTC");
  std::vector<SimOrder> orders() const;
  std::optional<SimOrder> order(long long order_id) const;
  // Each SELL placed (held untransmitted too; not a what-if preview or a refused
  // order), modified (its order id placed again) or added by hand is weighed with the
  // account's other working sells of the symbol (status Submitted or PreSubmitted,
  // hand-placed orders and stops included): remaining quantities summed past the
  // account's position make "working sells exceed position". An execution of a SELL
  // that takes the position below zero makes "sell below zero". Oldest first.
  std::vector<SellViolation> sell_violations() const;

  // ---- corporate actions ----
  // A split of numerator for denominator (2, 1: two shares for one; 1, 10: a reverse
  // split), as the platform carries it out over night: every account's position in the
  // symbol times the ratio (whole shares, the fraction dropped) at its average cost
  // divided by the ratio; every order of the symbol that has not ended keeps its filled
  // part, its remaining quantity is scaled the same way and its limit and stop prices
  // are divided by the ratio, rounded to cents. The owner of each changed order gets its
  // openOrder and orderStatus when connected. Quotes and bars are the caller's to set;
  // the orders are matched again at the next quote or clock step. Throws ConfigError
  // unless both numbers are positive.
  void split(const std::string& symbol, std::int64_t numerator, std::int64_t denominator);

  // ---- faults ----
  void set_connect_fault(ConnectFault fault);
  // The time the platform takes to answer: every message received moves the simulator's
  // clock on by `per_message` (by `by_kind` for its kind) before it is answered. Costs no
  // wall time; a client on a clock that reads now() sees the broker's pace.
  void set_reply_delay(std::chrono::milliseconds per_message,
                       std::map<Request, std::chrono::milliseconds> by_kind = {});
  // Replies to requests of this kind are held until release_stalled().
  void stall(Request kind);
  void release_stalled();
  // Requests of this kind are carried out but never answered (their replies are dropped,
  // not held); later reports of the same orders still go out. unmute ends it.
  void mute(Request kind, bool on = true);
  // An error-channel message to every session now (id -1), as the platform sends its
  // connectivity notices (1100 lost, 1101/1102 restored, 2110). text: the platform's own
  // when empty.
  void send_notice(int code, const std::string& text = "");
  void set_farm_notices(std::vector<int> codes);
  void omit_end(Request kind, bool omit = true);
  void repeat_open_order_end(int times);
  // Every open-order listing from now on carries `count` open-order messages that cannot be
  // decoded (an order id that is no number), sent before its end marker, as an order the
  // client's library does not understand comes; 0 stops it.
  void undecodable_open_orders(int count);
  // From now on the open-order messages of the order (by perm id) read as far as its perm
  // id and no further: the fields after it cannot be decoded (on = false mends them).
  // False when no such order.
  bool set_open_order_tail_unreadable(long long perm_id, bool on = true);
  // Drops every connection now, or when a request of this kind arrives.
  void drop_connections();
  void drop_on(Request kind);
  // Drops every connection, as drop_connections() does, once the n-th client message
  // read from this call on has been handled and its replies sent (stalled replies stay
  // held); n = 0 disarms, a later call arms it anew. It drops once.
  //
  // The messages counted are those received() and startup_requests() list: every
  // request a connection sends after the greeting, the START_API of the handshake
  // included, whether answered or not. Not counted: the "API" prefix and version
  // greeting, and a payload the simulator cannot decode (answered with error 320).
  // A connection dropped, by any fault, reads nothing more.
  void drop_after_messages(std::size_t n);
  // The client messages read since the simulator was made, counted as above: a
  // fault-free run tells how many messages a sequence takes, so a fresh run can drop
  // after each one of them.
  std::size_t messages_read() const;

  // ---- what it received ----
  std::vector<Received> received() const;
  // The start-up requests received (account downloads, completed orders), in order.
  struct ReceivedStartup {
    int client_id = -1;
    broker::tws::StartupRequest message;
  };
  std::vector<ReceivedStartup> startup_requests() const;
  // One line per message received of either kind: the client id and the message's name.
  std::vector<std::string> received_names() const;
  std::vector<PlaceOrder> placed_orders() const;
  int connections_accepted() const;
  // Waits (bounded) until pred(received()) holds; true when it did.
  bool wait_until(const std::function<bool(const std::vector<Received>&)>& pred, double timeout_s = 10.0) const;

  struct Conn;

 private:
  void accept_loop();
  void serve(std::shared_ptr<Conn> conn);
  void handle(Conn& conn, const ClientMessage& message);
  void on_start_api(Conn& conn, const broker::tws::StartApi& m);
  void on_place_order(Conn& conn, const PlaceOrder& m);
  void on_cancel_order(Conn& conn, const broker::tws::CancelOrder& m);
  void on_open_orders(Conn& conn, bool all);
  void on_executions(Conn& conn, const broker::tws::ReqExecutions& m);
  void on_account_summary(Conn& conn, const broker::tws::ReqAccountSummary& m);
  void on_positions(Conn& conn);
  void on_historical(Conn& conn, const broker::tws::ReqHistoricalData& m);
  void on_market_data(Conn& conn, const broker::tws::ReqMktData& m);
  void handle_startup(Conn& conn, const broker::tws::StartupRequest& message);
  void on_account_updates(Conn& conn, const broker::tws::ReqAccountUpdates& m);
  void on_account_updates_multi(Conn& conn, const broker::tws::ReqAccountUpdatesMulti& m);
  void on_completed_orders(Conn& conn, const broker::tws::ReqCompletedOrders& m);
  void on_contract_details(Conn& conn, const broker::tws::ReqContractDetails& m);
  void on_unserved(Conn& conn, const std::string& payload);
  bool knows_symbol(const std::string& symbol) const;
  void send(Conn& conn, const broker::tws::StartupReply& message);
  broker::tws::Contract stock(const std::string& symbol) const;
  std::vector<std::string> account_ids() const;
  void complete(SimOrder& o, const std::string& status);
  void send(Conn& conn, const broker::tws::ServerMessage& message, std::optional<Request> kind = std::nullopt);
  void send_payload(Conn& conn, std::string payload, std::optional<Request> kind = std::nullopt);
  void send_to_owner(const SimOrder& o, const broker::tws::ServerMessage& message);
  void report_order(Conn* conn, const SimOrder& o);
  void execute(SimOrder& o, std::int64_t quantity, const Decimal& price);
  void match_all();
  bool regular_hours() const;
  bool extended_hours() const;
  std::string exec_time_text() const;
  void drop_all();
  void open_listener();
  void after_message();
  std::string account_of(const SimOrder& o) const;
  std::int64_t held(const std::string& account, const std::string& symbol) const;
  std::int64_t other_working_sells(const SimOrder& o) const;
  void check_sells(const SimOrder& o);
  std::string next_open_text(bool extended) const;
  std::vector<broker::tws::ErrorMessage> order_warnings(const PlaceOrder& m, const std::string& status) const;

  SimOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable received_cv_;
  std::condition_variable state_cv_;
  bool listening_ = false;
  broker::tws::Listener listener_;
  int port_ = 0;
  bool running_ = false;
  std::thread acceptor_;
  std::vector<std::shared_ptr<Conn>> conns_;
  int accepted_ = 0;

  SysTime now_;
  struct Account {
    std::string id;
    std::string base_currency;
  };
  std::vector<Account> accounts_;
  std::optional<std::vector<std::string>> managed_;
  struct Row {
    std::string account, tag, value, currency;
  };
  std::vector<Row> values_;
  std::vector<Row> ledger_;
  struct Holding {
    std::string account;
    std::string symbol;
    std::int64_t quantity = 0;
    Decimal avg_cost;
  };
  std::vector<Holding> positions_;
  struct OptionHolding {
    std::string account;
    broker::tws::Contract contract;
    std::int64_t quantity = 0;
    Decimal avg_cost;
  };
  std::vector<OptionHolding> option_positions_;
  struct ListingHolding {
    OptionHolding holding;
    bool before_stock = false;
  };
  std::vector<ListingHolding> listing_positions_;
  std::map<std::string, Quote> quotes_;
  struct BarsKey {
    std::string symbol, bar_size, what_to_show;
    auto operator<=>(const BarsKey&) const = default;
  };
  std::map<BarsKey, std::vector<Bar>> bars_;
  std::map<std::string, std::pair<int, std::string>> historical_errors_;

  bool auto_fill_ = true;
  bool order_warnings_ = false;
  std::chrono::milliseconds warning_gap_{300};
  bool stops_presubmitted_ = false;
  std::set<Request> muted_;
  int execution_repeats_ = 1;
  std::vector<int> farm_notices_;
  std::vector<Rejection> rejections_;
  std::string cancel_status_ = "Cancelled";
  bool cancel_202_ = true;
  WhatIfMargins whatif_;
  bool late_commissions_ = false;
  std::vector<broker::tws::CommissionReport> held_commissions_;
  std::vector<SimOrder> orders_;
  struct Fill {
    broker::tws::Contract contract;
    broker::tws::Execution execution;
    broker::tws::CommissionReport commission;
    bool commission_released = true;
  };
  std::vector<Fill> fills_;
  long long next_order_id_ = 1;
  long long next_perm_id_ = 1000001;
  int exec_seq_ = 0;

  ConnectFault connect_fault_ = ConnectFault::None;
  std::chrono::milliseconds reply_delay_{0};
  std::map<Request, std::chrono::milliseconds> reply_delay_by_kind_;
  std::set<Request> stalled_;
  std::set<Request> omit_end_;
  std::set<Request> drop_on_;
  int open_order_end_repeats_ = 1;
  int undecodable_open_orders_ = 0;
  std::vector<Received> received_;
  std::vector<ReceivedStartup> startup_received_;
  std::vector<std::string> received_names_;
  std::size_t messages_read_ = 0;
  std::optional<std::size_t> drop_at_;  // messages_read_ at which to drop every connection
  std::vector<SellViolation> sell_violations_;
  std::optional<Request> current_kind_;  // the request being answered
};

const char* to_string(Request kind);

}  // namespace orvik::tws_sim
