#include "tws_sim/sim.h"

#include <date/tz.h>

#include <atomic>
#include <sstream>
#include <utility>

#include "tws_sim/sim_conn.h"

namespace orvik::tws_sim {

namespace tws = broker::tws;


const char* to_string(Request kind) {
  switch (kind) {
    case Request::AccountSummary: return "account_summary";
    case Request::Positions: return "positions";
    case Request::Executions: return "executions";
    case Request::HistoricalData: return "historical_data";
    case Request::MarketData: return "market_data";
    case Request::OpenOrders: return "open_orders";
    case Request::PlaceOrder: return "place_order";
    case Request::CancelOrder: return "cancel_order";
    case Request::Ids: return "ids";
  }
  return "?";
}

namespace {

std::optional<Request> kind_of(const ClientMessage& m) {
  return std::visit(
      [](const auto& x) -> std::optional<Request> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, tws::ReqAccountSummary>) return Request::AccountSummary;
        if constexpr (std::is_same_v<T, tws::ReqPositions>) return Request::Positions;
        if constexpr (std::is_same_v<T, tws::ReqExecutions>) return Request::Executions;
        if constexpr (std::is_same_v<T, tws::ReqHistoricalData>) return Request::HistoricalData;
        if constexpr (std::is_same_v<T, tws::ReqMktData>) return Request::MarketData;
        if constexpr (std::is_same_v<T, tws::ReqOpenOrders> || std::is_same_v<T, tws::ReqAllOpenOrders>)
          return Request::OpenOrders;
        if constexpr (std::is_same_v<T, tws::PlaceOrder>) return Request::PlaceOrder;
        if constexpr (std::is_same_v<T, tws::CancelOrder>) return Request::CancelOrder;
        if constexpr (std::is_same_v<T, tws::ReqIds>) return Request::Ids;
        return std::nullopt;
      },
      m);
}

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace

Simulator::Simulator(SimOptions options) : options_(options) {
  // Monday 2 March 2026, 10:00 US/Eastern: inside regular hours until told otherwise.
  now_ = date::sys_days{date::year{2026} / 3 / 2} + std::chrono::hours(15);
  next_order_id_ = options_.first_order_id;
  farm_notices_ = options_.farm_notices;
}

std::string notice_text(int code) {
  switch (code) {
    case 2104: return "Market data farm connection is OK:usfarm";
    case 2106: return "HMDS data farm connection is OK:ushmds";
    case 2158: return "Sec-def data farm connection is OK:secdefnj";
    case 2103: return "Market data farm connection is broken:usfarm";
    case 2105: return "HMDS data farm connection is broken:ushmds";
    case 2107: return "HMDS data farm connection is inactive but should be available upon demand.ushmds";
    case 2108: return "Market data farm connection is inactive but should be available upon demand.usfarm";
    case 1100: return "Connectivity between IB and Trader Workstation has been lost.";
    case 1101: return "Connectivity between IB and Trader Workstation has been restored - data lost.";
    case 1102: return "Connectivity between IB and Trader Workstation has been restored - data maintained.";
    case 2110: return "Connectivity between Trader Workstation and server is broken. It will be restored automatically.";
  }
  return "";
}

Simulator::~Simulator() { stop(); }

int Simulator::start() {
  std::lock_guard lock(mutex_);
  if (running_) return port_;
  if (options_.port < 0 || options_.port > 65535) {
    throw Error("port " + std::to_string(options_.port) + " is not a TCP port (0 to 65535, 0 for any free one)",
                "ConfigError");
  }
  listener_.open(options_.port);
  port_ = listener_.port();
  running_ = true;
  listening_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
  return port_;
}

int Simulator::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

void Simulator::stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mutex_);
    if (!running_ && !acceptor_.joinable()) return;
    running_ = false;
    conns = conns_;
    for (auto& c : conns) c->socket.shutdown();
  }
  received_cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  std::lock_guard lock(mutex_);
  conns_.clear();
  listener_.close();
}

// The acceptor owns the listener: it closes it while connections are to be refused and
// opens it again on the same port afterwards.
void Simulator::accept_loop() {
  bool listening = true;
  for (;;) {
    bool refuse = false;
    int port = 0;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      refuse = connect_fault_ == ConnectFault::Refuse;
      port = port_;
    }
    if (refuse != !listening) {
      if (refuse) {
        listener_.close();
      } else {
        try {
          listener_.open(port);
        } catch (const tws::SocketError&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
      }
      listening = !refuse;
      std::lock_guard lock(mutex_);
      listening_ = listening;
      state_cv_.notify_all();
    }
    if (!listening) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    tws::Socket s = listener_.accept(0.05);
    if (!s.is_open()) continue;
    auto conn = std::make_shared<Conn>();
    conn->socket = std::move(s);
    std::lock_guard lock(mutex_);
    if (!running_) return;
    ++accepted_;
    conns_.push_back(conn);
    conn->thread = std::thread([this, conn] { serve(conn); });
  }
}

void Simulator::serve(std::shared_ptr<Conn> c) {
  try {
    ConnectFault fault;
    {
      std::lock_guard lock(mutex_);
      fault = connect_fault_;
    }
    if (fault == ConnectFault::SilentAccept) {
      char sink[512];
      while (c->socket.recv_some(sink, sizeof sink) > 0) {
      }
    } else {
      auto api = c->frames.raw(4);
      std::optional<std::string> greeting;
      if (api && *api == std::string("API\0", 4)) greeting = c->frames.next();
      std::optional<tws::VersionRange> range;
      if (greeting && fault != ConnectFault::CloseAfterGreeting) range = tws::parse_version_range(*greeting);
      // A client whose newest version is older than the oldest this platform speaks
      // could read none of its messages: the platform closes without an answer.
      if (range && range->max < tws::MIN_CLIENT_VERSION) range.reset();
      if (range) {
        {
          std::lock_guard lock(mutex_);
          c->version = std::min(range->max, options_.server_version);
          auto zt = date::make_zoned(eastern_zone(), std::chrono::floor<std::chrono::seconds>(now_));
          std::string hello = tws::frame(tws::server_hello(c->version, date::format("%Y%m%d %H:%M:%S %Z", zt)));
          std::lock_guard send_lock(c->send_mutex);
          c->socket.send_all(hello);
        }
        for (;;) {
          auto payload = c->frames.next();
          if (!payload) break;
          std::optional<ClientMessage> message;
          std::optional<tws::StartupRequest> startup;
          try {
            message = tws::decode_client(*payload, c->version);
            if (!message) startup = tws::decode_startup_request(*payload, c->version);
          } catch (const tws::DecodeError& e) {
            std::lock_guard lock(mutex_);
            if (c->closed) break;
            send(*c, tws::ErrorMessage{-1, 320, std::string("Error reading request: ") + e.what(), "", 0});
            continue;
          }
          std::unique_lock lock(mutex_);
          // A dropped connection reads nothing more, though its frames may already be in
          // the reader's buffer: the client cannot tell which of them arrived.
          if (c->closed) break;
          if (message) handle(*c, *message);
          if (startup) handle_startup(*c, *startup);
          if (!message && !startup && c->started) on_unserved(*c, *payload);
          if (message || startup) after_message();
          if (!c->deferred.empty()) {
            // The platform's pace: the replies held back go out a moment later.
            std::vector<std::string> later = std::exchange(c->deferred, {});
            const auto gap = c->defer_gap;
            lock.unlock();
            std::this_thread::sleep_for(gap);
            lock.lock();
            if (c->closed) break;
            try {
              std::lock_guard send_lock(c->send_mutex);
              for (const auto& bytes : later) c->socket.send_all(bytes);
            } catch (const tws::SocketError&) {
              c->closed = true;
            }
          }
        }
      }
    }
  } catch (const std::exception&) {
    // A broken connection ends its thread; the simulator stays up.
  }
  c->closed = true;
  c->socket.shutdown();
}

void Simulator::send(Conn& c, const tws::ServerMessage& message, std::optional<Request> kind) {
  if (c.closed) return;
  send_payload(c, tws::encode(message, c.version), kind);
}

void Simulator::send_payload(Conn& c, std::string payload, std::optional<Request> kind) {
  if (c.closed) return;
  std::string bytes = tws::frame(payload);
  if (!kind) kind = current_kind_;
  if (kind && muted_.count(*kind)) return;
  if (c.deferring) {
    c.deferred.push_back(std::move(bytes));
    return;
  }
  if (kind && stalled_.count(*kind)) {
    c.stalled.push_back(std::move(bytes));
    return;
  }
  try {
    std::lock_guard lock(c.send_mutex);
    c.socket.send_all(bytes);
  } catch (const tws::SocketError&) {
    c.closed = true;
  }
}

void Simulator::send(Conn& c, const tws::StartupReply& message) {
  if (c.closed) return;
  try {
    std::string bytes = tws::frame(tws::encode_startup(message, c.version));
    std::lock_guard lock(c.send_mutex);
    c.socket.send_all(bytes);
  } catch (const tws::SocketError&) {
    c.closed = true;
  }
}

// Once the armed message has been answered, every connection goes.
void Simulator::after_message() {
  if (drop_at_ && messages_read_ >= *drop_at_) {
    drop_at_.reset();
    drop_all();
  }
}

void Simulator::handle_startup(Conn& c, const tws::StartupRequest& message) {
  ++messages_read_;
  startup_received_.push_back({c.client_id, message});
  received_names_.push_back("client " + std::to_string(c.client_id) + " " + tws::startup_message_name(message));
  received_cv_.notify_all();
  std::visit(overloaded{
                 [&](const tws::ReqAccountUpdates& m) { on_account_updates(c, m); },
                 [&](const tws::ReqAccountUpdatesMulti& m) { on_account_updates_multi(c, m); },
                 [&](const tws::ReqCompletedOrders& m) { on_completed_orders(c, m); },
                 [&](const tws::CancelAccountUpdatesMulti&) {},
                 [&](const tws::ReqContractDetails& m) { on_contract_details(c, m); },
             },
             message);
}

void Simulator::handle(Conn& c, const ClientMessage& message) {
  ++messages_read_;
  received_.push_back({c.client_id, message, now_});
  received_names_.push_back("client " + std::to_string(c.client_id) + " " + tws::message_name(message));
  received_cv_.notify_all();
  auto kind = kind_of(message);
  {
    const auto by_kind = kind ? reply_delay_by_kind_.find(*kind) : reply_delay_by_kind_.end();
    const std::chrono::milliseconds delay = by_kind != reply_delay_by_kind_.end() ? by_kind->second : reply_delay_;
    if (delay.count() > 0) {
      now_ += delay;
      match_all();
    }
  }
  if (kind && drop_on_.count(*kind)) {
    drop_on_.erase(*kind);
    c.closed = true;
    c.socket.shutdown();
    return;
  }
  current_kind_ = kind;
  std::visit(overloaded{
                 [&](const tws::StartApi& m) { on_start_api(c, m); },
                 [&](const tws::PlaceOrder& m) { on_place_order(c, m); },
                 [&](const tws::CancelOrder& m) { on_cancel_order(c, m); },
                 [&](const tws::ReqOpenOrders&) { on_open_orders(c, false); },
                 [&](const tws::ReqAllOpenOrders&) { on_open_orders(c, true); },
                 [&](const tws::ReqExecutions& m) { on_executions(c, m); },
                 [&](const tws::ReqAccountSummary& m) { on_account_summary(c, m); },
                 [&](const tws::ReqPositions&) { on_positions(c); },
                 [&](const tws::ReqHistoricalData& m) { on_historical(c, m); },
                 [&](const tws::ReqMktData& m) { on_market_data(c, m); },
                 [&](const tws::ReqMarketDataType& m) { c.market_data_type = m.market_data_type; },
                 [&](const tws::ReqIds&) { send(c, tws::NextValidId{next_order_id_}, Request::Ids); },
                 [&](const auto&) {},  // cancels of subscriptions need no answer
             },
             message);
  current_kind_.reset();
}

void Simulator::on_start_api(Conn& c, const tws::StartApi& m) {
  c.client_id = m.client_id;
  bool in_use = connect_fault_ == ConnectFault::ClientIdInUse;
  for (const auto& other : conns_) {
    // A client that just hung up may come back with its id before the old connection's
    // thread has read the end of its stream: an id whose holder has hung up is free.
    if (other.get() != &c && other->started && !other->closed && other->client_id == m.client_id &&
        !other->socket.peer_closed())
      in_use = true;
  }
  if (in_use) {
    send(c, tws::ErrorMessage{-1, 326,
                              "Unable to connect as the client id is already in use. Retry with a unique client id.",
                              "", 0});
    c.closed = true;
    c.socket.shutdown();
    return;
  }
  c.started = true;
  if (connect_fault_ != ConnectFault::NoAccounts) {
    std::string list;
    if (managed_) {
      for (const auto& id : *managed_) list += (list.empty() ? "" : ",") + id;
    } else {
      for (const auto& a : accounts_) list += (list.empty() ? "" : ",") + a.id;
    }
    send(c, tws::ManagedAccounts{list});
  }
  if (connect_fault_ != ConnectFault::NoNextValidId) send(c, tws::NextValidId{next_order_id_});
  for (int code : farm_notices_) send(c, tws::ErrorMessage{-1, code, notice_text(code), "", 0});
}

// ---- control: clock, accounts, data ----

void Simulator::set_time(SysTime utc) {
  std::lock_guard lock(mutex_);
  now_ = utc;
  match_all();
}

void Simulator::advance(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  match_all();
}

SysTime Simulator::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

namespace {

// Minutes after Eastern midnight of a weekday; none on a weekend.
std::optional<std::chrono::minutes> weekday_minutes(SysTime t) {
  auto local = eastern_zone()->to_local(std::chrono::floor<std::chrono::seconds>(t));
  auto day = std::chrono::floor<date::days>(local);
  date::weekday wd{day};
  if (wd == date::Saturday || wd == date::Sunday) return std::nullopt;
  return std::chrono::floor<std::chrono::minutes>(local - day);
}

}  // namespace

bool Simulator::regular_hours() const {
  auto m = weekday_minutes(now_);
  return m && *m >= std::chrono::minutes(9 * 60 + 30) && *m < std::chrono::minutes(16 * 60);
}

bool Simulator::extended_hours() const {
  auto m = weekday_minutes(now_);
  return m && *m >= std::chrono::minutes(4 * 60) && *m < std::chrono::minutes(20 * 60);
}

std::string Simulator::exec_time_text() const {
  auto local = eastern_zone()->to_local(std::chrono::floor<std::chrono::seconds>(now_));
  return date::format("%Y%m%d %H:%M:%S", local) + " US/Eastern";
}

void Simulator::add_account(const std::string& id, const std::string& base_currency) {
  std::lock_guard lock(mutex_);
  accounts_.push_back({id, base_currency});
}

void Simulator::set_managed_accounts(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  managed_ = std::move(ids);
}

namespace {

template <class Row>
void upsert(std::vector<Row>& rows, Row row) {
  for (auto& r : rows) {
    if (r.account == row.account && r.tag == row.tag && r.currency == row.currency) {
      r.value = row.value;
      return;
    }
  }
  rows.push_back(std::move(row));
}

}  // namespace

void Simulator::set_account_value(const std::string& account, const std::string& tag, const std::string& value,
                                  const std::string& currency) {
  std::lock_guard lock(mutex_);
  upsert(values_, Row{account, tag, value, currency});
}

void Simulator::set_ledger_value(const std::string& account, const std::string& currency, const std::string& tag,
                                 const std::string& value) {
  std::lock_guard lock(mutex_);
  upsert(ledger_, Row{account, tag, value, currency});
}

void Simulator::set_position(const std::string& account, const std::string& symbol, std::int64_t quantity,
                             const std::string& avg_cost) {
  std::lock_guard lock(mutex_);
  for (auto& h : positions_) {
    if (h.account == account && h.symbol == symbol) {
      h.quantity = quantity;
      h.avg_cost = Decimal::from_string(avg_cost);
      return;
    }
  }
  positions_.push_back({account, symbol, quantity, Decimal::from_string(avg_cost)});
}

std::int64_t Simulator::position(const std::string& account, const std::string& symbol) const {
  std::lock_guard lock(mutex_);
  return held(account, symbol);
}

void Simulator::set_quote(const std::string& symbol, const Quote& quote) {
  std::lock_guard lock(mutex_);
  quotes_[symbol] = quote;
  match_all();
}

void Simulator::set_bars(const std::string& symbol, std::vector<Bar> bars, const std::string& what_to_show,
                         const std::string& bar_size) {
  std::lock_guard lock(mutex_);
  bars_[{symbol, bar_size, what_to_show}] = std::move(bars);
}

std::vector<Bar> Simulator::bars(const std::string& symbol, const std::string& what_to_show,
                                 const std::string& bar_size) const {
  std::lock_guard lock(mutex_);
  auto it = bars_.find({symbol, bar_size, what_to_show});
  return it == bars_.end() ? std::vector<Bar>{} : it->second;
}

void Simulator::set_historical_error(const std::string& symbol, int code, const std::string& text) {
  std::lock_guard lock(mutex_);
  historical_errors_[symbol] = {code, text};
}

// ---- control: faults and the log ----

void Simulator::set_connect_fault(ConnectFault fault) {
  std::unique_lock lock(mutex_);
  connect_fault_ = fault;
  if (!running_) return;
  bool want = fault != ConnectFault::Refuse;
  state_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return listening_ == want; });
}

void Simulator::set_reply_delay(std::chrono::milliseconds per_message,
                                std::map<Request, std::chrono::milliseconds> by_kind) {
  std::lock_guard lock(mutex_);
  reply_delay_ = per_message;
  reply_delay_by_kind_ = std::move(by_kind);
}

void Simulator::stall(Request kind) {
  std::lock_guard lock(mutex_);
  stalled_.insert(kind);
}

void Simulator::mute(Request kind, bool on) {
  std::lock_guard lock(mutex_);
  if (on) {
    muted_.insert(kind);
  } else {
    muted_.erase(kind);
  }
}

void Simulator::send_notice(int code, const std::string& text) {
  std::lock_guard lock(mutex_);
  const std::string message = text.empty() ? notice_text(code) : text;
  for (auto& c : conns_) {
    if (c->started && !c->closed) send(*c, tws::ErrorMessage{-1, code, message, "", 0});
  }
}

void Simulator::set_farm_notices(std::vector<int> codes) {
  std::lock_guard lock(mutex_);
  farm_notices_ = std::move(codes);
}

void Simulator::release_stalled() {
  std::lock_guard lock(mutex_);
  stalled_.clear();
  for (auto& c : conns_) {
    if (c->closed) continue;
    try {
      std::lock_guard send_lock(c->send_mutex);
      for (const auto& bytes : c->stalled) c->socket.send_all(bytes);
    } catch (const tws::SocketError&) {
      c->closed = true;
    }
    c->stalled.clear();
  }
}

void Simulator::omit_end(Request kind, bool omit) {
  std::lock_guard lock(mutex_);
  if (omit) {
    omit_end_.insert(kind);
  } else {
    omit_end_.erase(kind);
  }
}

void Simulator::repeat_open_order_end(int times) {
  std::lock_guard lock(mutex_);
  open_order_end_repeats_ = times < 0 ? 0 : times;
}

bool Simulator::set_open_order_tail_unreadable(long long perm_id, bool on) {
  std::lock_guard lock(mutex_);
  for (auto& o : orders_) {
    if (o.perm_id != perm_id) continue;
    o.tail_unreadable = on;
    return true;
  }
  return false;
}

void Simulator::undecodable_open_orders(int count) {
  std::lock_guard lock(mutex_);
  undecodable_open_orders_ = count < 0 ? 0 : count;
}

void Simulator::drop_connections() {
  std::lock_guard lock(mutex_);
  drop_all();
}

void Simulator::drop_all() {
  for (auto& c : conns_) {
    c->closed = true;
    c->socket.shutdown();
  }
}

void Simulator::drop_on(Request kind) {
  std::lock_guard lock(mutex_);
  drop_on_.insert(kind);
}

void Simulator::drop_after_messages(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (n == 0) {
    drop_at_.reset();
  } else {
    drop_at_ = messages_read_ + n;
  }
}

std::size_t Simulator::messages_read() const {
  std::lock_guard lock(mutex_);
  return messages_read_;
}

std::vector<Received> Simulator::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<Simulator::ReceivedStartup> Simulator::startup_requests() const {
  std::lock_guard lock(mutex_);
  return startup_received_;
}

std::vector<std::string> Simulator::received_names() const {
  std::lock_guard lock(mutex_);
  return received_names_;
}

std::vector<PlaceOrder> Simulator::placed_orders() const {
  std::lock_guard lock(mutex_);
  std::vector<PlaceOrder> out;
  for (const auto& r : received_) {
    if (const auto* p = std::get_if<PlaceOrder>(&r.message)) out.push_back(*p);
  }
  return out;
}

int Simulator::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool Simulator::wait_until(const std::function<bool(const std::vector<Received>&)>& pred, double timeout_s) const {
  std::unique_lock lock(mutex_);
  return received_cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return pred(received_); });
}

}  // namespace orvik::tws_sim
