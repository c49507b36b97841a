// The callback object's tables and the gateway's construction, account and disconnect.
#include <charconv>
#include <iostream>
#include <regex>

#include "orvik_trader/broker/ibkr/internal.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"
#include "orvik_trader/status.h"

namespace orvik::broker {

using detail::amount_text;

IBKRApp::IBKRApp(Clock& clock) : clock_(clock) {}

// client_ is the last member: its destructor disconnects and joins the reader thread
// before any table goes away.
IBKRApp::~IBKRApp() = default;

// The caller must already hold mutex_, so a waiter cannot miss the change between testing the flag
// and going to sleep. The flags share one cv_, hence notify_all: waking a single thread could pick
// one that waits for a different flag.
void IBKRApp::raise_locked(WaitFlag& flag) {
  flag.raised = true;
  cv_.notify_all();
}

// Uses find so that an order id without a registered flag is ignored and no entry is created for
// it. The caller holds mutex_.
void IBKRApp::raise_order_locked(long long id) {
  auto it = order_status_ready_by_id_.find(id);
  if (it != order_status_ready_by_id_.end()) raise_locked(it->second);
}

// ---- views ----

std::optional<long long> IBKRApp::next_order_id() const {
  // The views below return copies made under the lock, so a caller can go on reading its result
  // while callbacks change the tables.
  std::lock_guard lock(mutex_);
  return next_order_id_;
}
std::vector<std::string> IBKRApp::managed_accounts() const {
  std::lock_guard lock(mutex_);
  return managed_accounts_;
}
std::string IBKRApp::managed_account() const {
  std::lock_guard lock(mutex_);
  return managed_account_;
}
std::string IBKRApp::pinned_account() const {
  std::lock_guard lock(mutex_);
  return pinned_account_;
}
int IBKRApp::own_client_id() const {
  std::lock_guard lock(mutex_);
  return own_client_id_;
}
std::vector<ErrorRow> IBKRApp::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}
// Reads the size alone, which spares the copy of all rows that errors() makes.
std::size_t IBKRApp::error_count() const {
  std::lock_guard lock(mutex_);
  return errors_.size();
}
std::vector<ErrorRow> IBKRApp::order_errors(long long id) const {
  std::lock_guard lock(mutex_);
  auto it = order_errors_by_id_.find(id);
  // An id without errors gives an empty list; operator[] is no option in a const method and would
  // add an entry.
  return it == order_errors_by_id_.end() ? std::vector<ErrorRow>{} : it->second;
}
// Builds the key for an order of this client with a permanent id of 0, through the same
// OrderKey::of that openOrder and orderStatus use for the rows they store.
OrderKey IBKRApp::own_key(long long order_id) const {
  std::lock_guard lock(mutex_);
  return OrderKey::of(own_client_id_, order_id, 0);
}
std::optional<OrderStatusRow> IBKRApp::order_status(const OrderKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = order_status_by_id_.find(key);
  // nullopt means that no status was stored under this key, which is different from a row whose
  // status text is empty.
  if (it == order_status_by_id_.end()) return std::nullopt;
  return it->second;
}
std::optional<OpenOrderRow> IBKRApp::open_order(const OrderKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = open_orders_by_id_.find(key);
  if (it == open_orders_by_id_.end()) return std::nullopt;
  return it->second;
}
std::map<OrderKey, OpenOrderRow> IBKRApp::open_orders() const {
  std::lock_guard lock(mutex_);
  return open_orders_by_id_;
}
std::map<OrderKey, OrderStatusRow> IBKRApp::order_statuses() const {
  std::lock_guard lock(mutex_);
  return order_status_by_id_;
}
std::vector<ExecutionRow> IBKRApp::executions_of_order(long long order_id) const {
  std::lock_guard lock(mutex_);
  auto it = executions_by_order_id_.find(order_id);
  return it == executions_by_order_id_.end() ? std::vector<ExecutionRow>{} : it->second;
}
std::vector<CommissionRow> IBKRApp::commission_reports() const {
  std::lock_guard lock(mutex_);
  return commission_reports_;
}

// ---- callbacks ----

void IBKRApp::nextValidId(long long orderId) {
  std::lock_guard lock(mutex_);
  // The id and its flag change under one lock, so a waiter that sees the flag raised also finds
  // the id.
  next_order_id_ = orderId;
  raise_locked(next_order_id_ready_);
}

// Splits the comma-separated list, trims each item and drops empty ones. "DU1, DU2," gives "DU1"
// from position 0, " DU2" from 4, trimmed to "DU2", and an empty item from 9 that is dropped: two
// accounts, with DU1 as managed_account_.
void IBKRApp::managedAccounts(const std::string& accountsList) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = accountsList.find(',', start);
    std::string item = trim(std::string_view(accountsList).substr(start, comma == std::string::npos ? std::string::npos
                                                                                                    : comma - start));
    if (!item.empty()) ids.push_back(std::move(item));
    if (comma == std::string::npos) break;
    // After a trailing comma start equals the text's length, which substr still accepts; it yields
    // an empty item and the next find ends the loop.
    start = comma + 1;
  }
  std::lock_guard lock(mutex_);
  managed_accounts_ = ids;
  // The first account listed becomes the managed one. An empty list clears managed_accounts_ but
  // leaves an earlier managed_account_ as it was.
  if (!ids.empty()) managed_account_ = ids.front();
  cv_.notify_all();
}

void IBKRApp::error(long long id, long long, int errorCode, const std::string& errorString,
                    const std::string& advancedOrderRejectJson) {
  std::string message = errorString;
  if (!advancedOrderRejectJson.empty()) message += " " + advancedOrderRejectJson;
  ErrorRow row{id, errorCode, message};
  std::lock_guard lock(mutex_);
  errors_.push_back(row);
  // A negative id belongs to no order or request, so such a row is kept in errors_ alone. Other
  // ids may name an order, a historical request or a quote request; the number does not tell
  // which, so each table of waiters is tried.
  if (id >= 0) {
    order_errors_by_id_[id].push_back(row);
    raise_order_locked(id);
    auto h = historical_ready_by_request_.find(id);
    // Only codes in the terminal set end a historical request. Any other code is recorded above
    // and the request goes on waiting for its bars.
    if (h != historical_ready_by_request_.end() && HISTORICAL_TERMINAL_ERROR_CODES.count(errorCode)) {
      // The row is stored along with the flag, so the woken reader can tell a failed request from
      // one that historicalDataEnd completed.
      historical_error_by_request_[id] = row;
      raise_locked(h->second);
    }
    // An unknown contract never gets a quote: the snapshot's wait ends with what arrived.
    auto t = tick_ready_by_id_.find(id);
    if (t != tick_ready_by_id_.end() && errorCode == 200) raise_locked(t->second);
  }
  cv_.notify_all();
}

void IBKRApp::openOrder(long long orderId, const tws::Contract& contract, const tws::Order& order,
                        const tws::OrderState& state) {
  // The row is filled before the lock is taken, so the text conversions do not hold up other
  // threads.
  OpenOrderRow row;
  row.order_id = orderId;
  row.perm_id = order.perm_id;
  row.symbol = contract.symbol;
  row.sec_type = contract.sec_type;
  row.exchange = contract.exchange;
  row.currency = contract.currency;
  row.action = order.action;
  row.order_type = order.order_type;
  row.total_quantity = amount_text(order.total_quantity);
  row.limit_price = amount_text(order.lmt_price);
  row.stop_price = amount_text(order.aux_price);
  row.time_in_force = order.tif;
  row.outside_regular_trading_hours = order.outside_rth;
  row.transmit = order.transmit;
  row.order_ref = order.order_ref;
  row.state_status = state.status;
  row.state_warning = state.warning_text;
  row.init_margin_change = state.init_margin_change;
  row.maint_margin_change = state.maint_margin_change;
  row.equity_with_loan_change = state.equity_with_loan_change;
  row.init_margin_before = state.init_margin_before;
  row.maint_margin_before = state.maint_margin_before;
  row.equity_with_loan_before = state.equity_with_loan_before;
  row.init_margin_after = state.init_margin_after;
  row.maint_margin_after = state.maint_margin_after;
  row.equity_with_loan_after = state.equity_with_loan_after;
  row.commission = amount_text(state.commission);
  // Normalized in the same way as pinned_account_ in the gateway's constructor; otherwise two
  // spellings of one account would fail the comparison below.
  row.account = normalize_account(order.account);
  row.client_id = order.client_id;
  row.what_if = order.what_if;
  std::lock_guard lock(mutex_);
  // With a pinned account, a row that names another account is dropped before it reaches a table
  // or wakes a waiter. A row without an account passes, and so does every row when nothing is
  // pinned.
  if (!pinned_account_.empty() && !row.account.empty() && row.account != pinned_account_) return;
  OrderKey key = OrderKey::of(order.client_id, orderId, order.perm_id);
  open_orders_by_id_[key] = row;
  // While a snapshot is being collected the row goes into both maps. The snapshot holds only what
  // arrived during that read, whereas open_orders_by_id_ also keeps rows from before.
  if (open_orders_snapshot_) (*open_orders_snapshot_)[key] = row;
  if (orderId != 0) raise_order_locked(orderId);
  cv_.notify_all();
}

void IBKRApp::openOrderEnd() {
  std::lock_guard lock(mutex_);
  // The count rises with every end marker, while the flag looks the same after one or several;
  // comparing counts shows that a further marker has come.
  ++open_order_end_count_;
  raise_locked(open_order_end_event_);
}

void IBKRApp::orderStatus(long long orderId, const std::string& status, const tws::OptDecimal& filled,
                          const tws::OptDecimal& remaining, const tws::OptDecimal& avgFillPrice, long long permId,
                          long long parentId, const tws::OptDecimal& lastFillPrice, int clientId,
                          const std::string& whyHeld, const tws::OptDecimal& mktCapPrice) {
  OrderKey key = OrderKey::of(clientId, orderId, permId);
  std::lock_guard lock(mutex_);
  // A status message carries no account, so with a pinned account the client id has to decide. If
  // own_client_id_ is 7, a status from client 9 is dropped, one from client 7 is taken, and one
  // from client 0 must pass the further test below.
  if (!pinned_account_.empty()) {
    if (clientId != 0 && clientId != own_client_id_) return;
    if (clientId == 0) {
      // Client 0 is accepted only when openOrder has already stored the order under the same key,
      // which means it passed the account test there. A status that arrives before its open order
      // is therefore dropped.
      auto it = open_orders_by_id_.find(key);
      if (it == open_orders_by_id_.end() || it->second.client_id != 0) return;
    }
  }
  OrderStatusRow row;
  row.order_id = orderId;
  row.status = status;
  row.filled = amount_text(filled);
  row.remaining = amount_text(remaining);
  row.average_fill_price = amount_text(avgFillPrice);
  row.last_fill_price = amount_text(lastFillPrice);
  row.perm_id = permId;
  row.parent_id = parentId;
  row.client_id = clientId;
  row.why_held = whyHeld;
  row.market_cap_price = amount_text(mktCapPrice);
  // Only the latest status per key is kept; a new one replaces the whole row, so no field survives
  // from the older message.
  order_status_by_id_[key] = row;
  if (orderId != 0) raise_order_locked(orderId);
  cv_.notify_all();
}

void IBKRApp::execDetails(long long reqId, const tws::Contract& contract, const tws::Execution& execution) {
  ExecutionRow row;
  row.request_id = reqId;
  row.order_id = execution.order_id;
  row.exec_id = execution.exec_id;
  row.symbol = contract.symbol;
  row.side = execution.side;
  row.shares = amount_text(execution.shares);
  row.price = amount_text(execution.price);
  row.average_price = amount_text(execution.avg_price);
  row.time = execution.time;
  row.account = execution.acct_number;
  row.exchange = execution.exchange;
  row.sec_type = contract.sec_type;
  row.currency = contract.currency;
  std::lock_guard lock(mutex_);
  auto& seen = executions_by_order_id_[row.order_id];
  // The same execution comes again in every executions request; keep one copy per order.
  bool known = false;
  for (auto& r : seen) {
    // Rows without an execution id cannot be matched, so each of them is appended. A known id is
    // overwritten in place, which keeps the order of arrival and takes over any corrected values.
    if (!row.exec_id.empty() && r.exec_id == row.exec_id) {
      r = row;
      known = true;
    }
  }
  if (!known) seen.push_back(row);
  auto req = executions_by_request_.find(reqId);
  // The request's own list gets the row even when the order's list already had it; otherwise a
  // repeated request would look as if it had fewer executions. Executions that come without a
  // registered request go into the order's list alone.
  if (req != executions_by_request_.end()) req->second.push_back(row);
  if (row.order_id > 0) raise_order_locked(row.order_id);
  cv_.notify_all();
}

void IBKRApp::execDetailsEnd(long long reqId) {
  std::lock_guard lock(mutex_);
  auto it = executions_ready_by_request_.find(reqId);
  // An end marker for a request that is no longer registered is ignored.
  if (it != executions_ready_by_request_.end()) raise_locked(it->second);
}

void IBKRApp::commissionReport(const tws::CommissionReport& report) {
  CommissionRow row;
  row.exec_id = report.exec_id;
  row.commission = amount_text(report.commission);
  row.currency = report.currency;
  row.realized_pnl = amount_text(report.realized_pnl);
  row.yield = amount_text(report.yield);
  // A missing redemption date becomes empty text, not "0".
  row.yield_redemption_date = report.yield_redemption_date ? std::to_string(*report.yield_redemption_date) : "";
  std::lock_guard lock(mutex_);
  commission_reports_.push_back(row);
  cv_.notify_all();
}

// Rows and end markers count only for the request under way: a late answer to an earlier,
// timed-out request must not slip into the next one's result.
void IBKRApp::accountSummary(long long reqId, const std::string& account, const std::string& tag,
                             const std::string& value, const std::string& currency) {
  std::lock_guard lock(mutex_);
  if (reqId != account_summary_request_) return;
  account_summary_rows_.push_back(AccountValue{account, tag, value, currency});
}

void IBKRApp::accountSummaryEnd(long long reqId) {
  std::lock_guard lock(mutex_);
  if (reqId != account_summary_request_) return;
  raise_locked(account_summary_ready_);
}

void IBKRApp::position(const std::string& account, const tws::Contract& contract, const tws::OptDecimal& position,
                       const tws::OptDecimal& avgCost) {
  std::lock_guard lock(mutex_);
  // Position messages carry no request id, so this switch does the work that the id comparison
  // does for the account summary.
  if (!positions_active_) return;
  // A position without a quantity is no fact about the account: it is not taken as flat.
  if (!position) return;
  // A missing average cost is stored as NaN and the row is kept, because the quantity alone is
  // still a fact. Readers must test for NaN before they calculate with the cost.
  position_rows_.push_back(PositionSnapshot{account, contract.symbol, *position, avgCost ? *avgCost : Decimal::nan(),
                                            contract.sec_type, contract.con_id, contract.currency});
}

void IBKRApp::positionEnd() {
  std::lock_guard lock(mutex_);
  if (!positions_active_) return;
  raise_locked(positions_ready_);
}

void IBKRApp::historicalData(long long reqId, const tws::Bar& bar) {
  std::optional<HistoricalBar> parsed;
  std::string failure;
  // Parsing happens outside the lock, and its exceptions are turned into text here so that a bad
  // bar does not throw out of the callback into the reader thread.
  try {
    // A missing number becomes NaN and the bar is kept; of the bar's fields, the date is the one
    // parsed from text here, and it throws when its form is unsupported.
    auto dec = [](const tws::OptDecimal& d) { return d ? *d : Decimal::nan(); };
    parsed = HistoricalBar{parse_ibkr_bar_timestamp(bar.date), dec(bar.open),   dec(bar.high), dec(bar.low),
                           dec(bar.close),                     dec(bar.volume), dec(bar.wap),  bar.bar_count};
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::lock_guard lock(mutex_);
  auto it = historical_bars_by_request_.find(reqId);
  if (it == historical_bars_by_request_.end()) return;  // nobody waits for it any more
  if (parsed) {
    it->second.push_back(std::move(*parsed));
  } else if (!historical_failure_by_request_.count(reqId)) {
    // Only the first failure is kept. If the second of three bars is unreadable, the list ends up
    // with two bars and the failure text tells the reader that one is absent.
    historical_failure_by_request_[reqId] = failure;
  }
}

void IBKRApp::historicalDataEnd(long long reqId, const std::string&, const std::string&) {
  std::lock_guard lock(mutex_);
  auto it = historical_ready_by_request_.find(reqId);
  // Raised whether or not bars arrived, so an empty result also ends the wait.
  if (it != historical_ready_by_request_.end()) raise_locked(it->second);
}

namespace {

// Pairs the TickMap member a price belongs to with whether the tick type is a delayed one, so
// tickPrice can store any price through one code path.
struct TickKey {
  std::optional<Decimal> TickMap::*field;
  bool delayed;
};

// Live and delayed types map to the same member: BID and DELAYED_BID both give bid and differ only
// in the flag. Types not listed give nullopt and are ignored.
std::optional<TickKey> price_key(int type) {
  using namespace tws::tick;
  switch (type) {
    case BID: return TickKey{&TickMap::bid, false};
    case ASK: return TickKey{&TickMap::ask, false};
    case LAST: return TickKey{&TickMap::last, false};
    case CLOSE: return TickKey{&TickMap::close, false};
    case DELAYED_BID: return TickKey{&TickMap::bid, true};
    case DELAYED_ASK: return TickKey{&TickMap::ask, true};
    case DELAYED_LAST: return TickKey{&TickMap::last, true};
    case DELAYED_CLOSE: return TickKey{&TickMap::close, true};
  }
  return std::nullopt;
}

// Returns the bare member pointer, since sizes do not mark the quote as delayed. A null member
// pointer differs from a pointer to any real member, so the caller can test it directly.
std::optional<Decimal> TickMap::*size_key(int type) {
  using namespace tws::tick;
  switch (type) {
    case BID_SIZE: case DELAYED_BID_SIZE: return &TickMap::bid_size;
    case ASK_SIZE: case DELAYED_ASK_SIZE: return &TickMap::ask_size;
    case LAST_SIZE: case DELAYED_LAST_SIZE: return &TickMap::last_size;
    case VOLUME: case DELAYED_VOLUME: return &TickMap::volume;
  }
  return nullptr;
}

}  // namespace

void IBKRApp::tickPrice(long long reqId, int tickType, const tws::OptDecimal& price, const tws::TickAttrib&) {
  auto key = price_key(tickType);
  if (!key) return;
  double now = clock_.monotonic();
  std::lock_guard lock(mutex_);
  auto it = tick_data_by_id_.find(reqId);
  if (it == tick_data_by_id_.end()) return;  // a cancelled or unknown request
  TickMap& map = it->second;
  // A missing, non-finite, zero or negative price, such as -1, changes nothing: an earlier good
  // value and its receive time stay in place.
  if (price && price->is_finite() && *price > Decimal(0)) {
    map.*(key->field) = *price;
    map.recv_monotonic = now;
    // One delayed price marks the whole quote as delayed, and a live price that follows does not
    // take the mark back.
    if (key->delayed) map.delayed = true;
  }
  // A snapshot is read once it holds everything the engine compares (bid, ask, the last
  // trade and when it happened); else its end marker or the wait's end decides.
  if (map.bid && map.ask && map.last && map.last_change) {
    auto flag = tick_ready_by_id_.find(reqId);
    if (flag != tick_ready_by_id_.end()) raise_locked(flag->second);
  }
}

void IBKRApp::tickString(long long reqId, int tickType, const std::string& value) {
  if (tickType != tws::tick::LAST_TIMESTAMP && tickType != tws::tick::DELAYED_LAST_TIMESTAMP) return;
  long long seconds = 0;
  const std::string_view v = trim_view(value);
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  // The whole trimmed text must be a positive number. "1705329000" is taken; "1705329000x" stops
  // before the end, empty text sets an error code, and "0" fails the last test.
  if (ec != std::errc() || end != v.data() + v.size() || seconds <= 0) return;
  std::lock_guard lock(mutex_);
  auto it = tick_data_by_id_.find(reqId);
  if (it == tick_data_by_id_.end()) return;
  TickMap& map = it->second;
  map.last_change = seconds;
  // last_change has just been set, so three fields remain to be tested. The same check stands in
  // tickPrice because the trade time may come before or after the prices, and whichever arrives
  // last must end the wait.
  if (map.bid && map.ask && map.last) {
    auto flag = tick_ready_by_id_.find(reqId);
    if (flag != tick_ready_by_id_.end()) raise_locked(flag->second);
  }
}

void IBKRApp::tickSize(long long reqId, int tickType, const tws::OptDecimal& size) {
  auto field = size_key(tickType);
  // A size of zero is valid and is stored, unlike a zero price. Sizes are not needed for a
  // complete snapshot, so no flag is raised here.
  if (!field || !size || size->is_nan()) return;
  std::lock_guard lock(mutex_);
  auto it = tick_data_by_id_.find(reqId);
  if (it == tick_data_by_id_.end()) return;
  it->second.*field = *size;
}

void IBKRApp::tickSnapshotEnd(long long reqId) {
  std::lock_guard lock(mutex_);
  auto flag = tick_ready_by_id_.find(reqId);
  // Ends the wait with whatever fields have arrived, so the reader must expect some of them to be
  // empty.
  if (flag != tick_ready_by_id_.end()) raise_locked(flag->second);
}

void IBKRApp::connectionClosed() {
  std::lock_guard lock(mutex_);
  // No single flag is raised. The notification wakes all waiters, and those that should give up
  // have to look at connection_closed_ themselves.
  connection_closed_ = true;
  cv_.notify_all();
}

// A dropped message may have been a row of the read under way (an unreadable id may have
// been any of them): missing rows never pass for a complete answer.
void IBKRApp::messageDropped(int messageId, const std::string& reason) {
  const bool unknown = messageId < 0;
  std::lock_guard lock(mutex_);
  if (positions_active_ && (unknown || messageId == tws::in::POSITION_DATA) && !positions_dropped_) {
    // The first reason is kept, and only while a positions read is active; a later drop does not
    // overwrite it.
    positions_dropped_ = reason;
  }
  if (open_orders_snapshot_ && (unknown || messageId == tws::in::OPEN_ORDER)) open_orders_dropped_ = true;
  if (unknown || messageId == tws::in::EXECUTION_DATA) {
    // The dropped row's request is not known here, so every registered executions request is
    // marked: with 5 and 6 waiting, both count as incomplete. try_emplace keeps the reason of an
    // earlier drop.
    for (const auto& request : executions_ready_by_request_) {
      executions_dropped_by_request_.try_emplace(request.first, reason);
    }
  }
  cv_.notify_all();
}

// Passes the order on with a default OrderState, so the margin, commission and status fields hold
// that type's defaults. The account test and the wake-ups are those of openOrder.
void IBKRApp::openOrderReadInPart(long long orderId, const tws::Contract& contract, const tws::Order& order,
                                  const std::string& /*reason*/) {
  // Its status comes with its own orderStatus message; what it is not known as (a preview)
  // it is not taken for: a working order.
  openOrder(orderId, contract, order, tws::OrderState{});
}

// ---- the gateway ----

IBKRBroker::IBKRBroker(Settings settings, IBKRBrokerOptions options)
    : settings_(std::move(settings)),
      clock_(options.clock ? options.clock : &real_clock()),
      options_(std::move(options)),
      app_(std::make_shared<IBKRApp>(*clock_)) {
  process_started_mono();  // the process's start is taken no later than its first gateway
  std::lock_guard lock(app_->mutex_);
  // Without an account in the settings the pin is empty, which openOrder and orderStatus take as
  // accepting every account.
  app_->pinned_account_ = settings_.account ? normalize_account(*settings_.account) : "";
  app_->own_client_id_ = settings_.client_id;
}

IBKRBroker::~IBKRBroker() {
  // An exception that leaves a destructor ends the program, so a failing disconnect is swallowed
  // here. Callers who want to see the error call disconnect() themselves beforehand.
  try {
    disconnect();
  } catch (...) {
  }
}

std::string IBKRBroker::managed_account() const { return app_->managed_account(); }

// fetch_add returns the value before the increment in one step, so two threads asking at once get
// different ids.
long long IBKRBroker::next_request_id() { return request_ids_.fetch_add(1); }

void IBKRBroker::say_log(std::string_view line) const {
  if (options_.log) {
    say(options_.log, line);
  } else {
    notice(line);
  }
}

void IBKRBroker::disconnect() {
  // The protocol layer shuts the socket down first (so a blocked read returns) and then
  // waits for the reader; the socket is closed only when the reader has let go of it.
  app_->disconnect();
}

// ---- small readers ----

std::optional<Decimal> decimal_or_none(std::string_view value) {
  std::string_view t = trim_view(value);
  // Blank text means no value; anything else is left to Decimal::parse.
  if (t.empty()) return std::nullopt;
  return Decimal::parse(t);
}

namespace {

// Accepts plain ASCII digits only. Empty text, signs and spaces give false, so the stoi and stoll
// calls that follow see nothing but digits.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Turns an Eastern wall time into an EasternTime by way of the absolute time. The ranges are
// tested first because the addition would carry silently: hour 25 would become 01:00 of the next
// day. Second 60 is allowed and does carry, so 23:59:60 gives the next day's midnight.
EasternTime eastern_wall(int y, unsigned m, unsigned d, long hh, long mm, long ss) {
  date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
  if (!ymd.ok() || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60) throw ValueError("bad date");
  date::local_seconds wall = date::local_days{ymd} + std::chrono::hours(hh) + std::chrono::minutes(mm) +
                             std::chrono::seconds(ss);
  return to_eastern(from_eastern(wall));
}

}  // namespace

// Reads three forms. "20240115" is midnight Eastern of that day; digits of any other length are
// seconds since the epoch, so "1705329000" is 09:30 Eastern on the same day; "20240115 09:30:00"
// is a date with an Eastern wall time. Anything else throws a ValueError that quotes the trimmed
// text, which historicalData records as the request's failure.
EasternTime parse_ibkr_bar_timestamp(std::string_view value) {
  std::string text = trim(value);
  auto unsupported = [&] { return ValueError("Unsupported IBKR historical bar timestamp: '" + text + "'"); };
  try {
    if (all_digits(text)) {
      if (text.size() == 8) {
        return eastern_wall(std::stoi(text.substr(0, 4)), std::stoul(text.substr(4, 2)),
                            std::stoul(text.substr(6, 2)), 0, 0, 0);
      }
      return to_eastern(SysTime(std::chrono::seconds(std::stoll(text))));
    }
  } catch (const ValueError&) {
    throw unsupported();
  } catch (const std::exception&) {
    // A digit string too long for long long makes stoll throw std::out_of_range; callers get the
    // same ValueError as for any other bad text.
    throw unsupported();
  }
  std::string spaced = text;
  for (char& c : spaced) {
    // The hyphen form "20240115-09:30:00" becomes two words like the spaced form. A date written
    // "2024-01-15" falls into three words and fails the eight-digit test.
    if (c == '-') c = ' ';
  }
  std::vector<std::string> words;
  std::string word;
  // The added space closes the last word, which would otherwise never be pushed.
  for (char c : spaced + " ") {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built.
      word.clear();
    } else {
      word += c;
    }
  }
  if (words.size() < 2) throw unsupported();
  // Static because building a regex is costly and this runs for each bar. One or two digits per
  // part keep stol from overflowing; "99:00:00" still matches and is refused by eastern_wall.
  static const std::regex time_re(R"((\d{1,2}):(\d{1,2}):(\d{1,2}))");
  std::smatch m;
  if (words[0].size() != 8 || !all_digits(words[0]) || !std::regex_match(words[1], m, time_re)) throw unsupported();
  try {
    return eastern_wall(std::stoi(words[0].substr(0, 4)), std::stoul(words[0].substr(4, 2)),
                        std::stoul(words[0].substr(6, 2)), std::stol(m[1]), std::stol(m[2]), std::stol(m[3]));
  } catch (const std::exception&) {
    throw unsupported();
  }
}

}  // namespace orvik::broker
