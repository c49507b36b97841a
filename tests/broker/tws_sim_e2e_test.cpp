// The simulator as other clients meet it over loopback: contract ids, bars by bar size
// and period, the handshake of a client too old, the start-up requests they send, a drop
// after a counted message, the record of sells past the shares held, and stock splits.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <date/date.h>

#include "broker/gateway_fixture.h"
#include "broker/tws_recorder.h"
#include "orvik_trader/broker/tws/eclient.h"
#include "orvik_trader/broker/tws/frames.h"
#include "orvik_trader/broker/tws/startup_messages.h"
#include "orvik_trader/platform/platform.h"
#include "tws_sim/sim.h"

namespace orvik::broker::tws {
namespace {

using testing::dec;
using testing::Recorder;
using testing::stock;
using tws_sim::Simulator;

// Also records what the plain recorder leaves out: contract ids and a series' period.
class DetailRecorder : public Recorder {
 public:
  void position(const std::string& account, const Contract& c, const OptDecimal& pos, const OptDecimal& avg) override {
    Recorder::position(account, c, pos, avg);
    add("conId position " + c.symbol + " " + std::to_string(c.con_id));
  }
  void execDetails(long long req, const Contract& c, const Execution& e) override {
    Recorder::execDetails(req, c, e);
    add("conId execution " + c.symbol + " " + std::to_string(c.con_id));
  }
  void openOrder(long long id, const Contract& c, const Order& o, const OrderState& s) override {
    Recorder::openOrder(id, c, o, s);
    add("conId openOrder " + c.symbol + " " + std::to_string(c.con_id));
  }
  void historicalDataEnd(long long req, const std::string& start, const std::string& end) override {
    Recorder::historicalDataEnd(req, start, end);
    add("period " + std::to_string(req) + " " + start + " - " + end);
  }
};

ConnectOptions options_for(int port, int client_id = 7, int max_version = MAX_CLIENT_VERSION) {
  ConnectOptions o;
  o.port = port;
  o.client_id = client_id;
  o.connect_timeout_s = 5;
  o.handshake_timeout_s = 5;
  o.max_version = max_version;
  return o;
}

Order limit_buy(long long qty, const char* price) {
  Order o;
  o.action = "BUY";
  o.total_quantity = Decimal(qty);
  o.order_type = "LMT";
  o.lmt_price = dec(price);
  o.tif = "DAY";
  return o;
}

Order sell(long long qty, const char* type, const char* price) {
  Order o;
  o.action = "SELL";
  o.total_quantity = Decimal(qty);
  o.order_type = type;
  if (std::string(type) == "STP") {
    o.aux_price = dec(price);
  } else {
    o.lmt_price = dec(price);
  }
  o.tif = "GTC";
  return o;
}

Bar bar(const char* date, const char* close) {
  return Bar{date, dec(close), dec(close), dec(close), dec(close), dec("100"), dec(close), 1};
}

// A client speaking the wire directly, as clients of other makers do.
class RawClient {
 public:
  RawClient(int port, int min_version = MIN_CLIENT_VERSION, int max_version = MAX_CLIENT_VERSION)
      : socket_(Socket::connect_to("127.0.0.1", port, 5.0)), frames_(socket_) {
    socket_.send_all(client_greeting(min_version, max_version));
  }
  // The next payload; none once the simulator closed.
  std::optional<std::string> next() { return frames_.next(5.0); }
  void start(int client_id) {
    auto hello = next();
    ASSERT_TRUE(hello);
    version_ = parse_server_hello(*hello).server_version;
    send(ClientMessage{StartApi{client_id, ""}});
  }
  void send(const ClientMessage& m) { socket_.send_all(frame(encode(m, version_))); }
  void send(const StartupRequest& m) { socket_.send_all(frame(encode_startup(m, version_))); }
  void send_payload(const std::string& payload) { socket_.send_all(frame(payload)); }
  // The start-up answers up to and with the first of type End; other messages are passed.
  template <class End>
  std::vector<StartupReply> replies_until() {
    std::vector<StartupReply> out;
    while (auto payload = next()) {
      auto reply = decode_startup_reply(*payload, version_);
      if (!reply) continue;
      out.push_back(*reply);
      if (std::holds_alternative<End>(*reply)) break;
    }
    return out;
  }
  // The first server message of type T (other messages passed).
  template <class T>
  T first() {
    while (auto payload = next()) {
      auto m = decode_server(*payload, version_);
      if (m && std::holds_alternative<T>(*m)) return std::get<T>(*m);
    }
    ADD_FAILURE() << "connection closed before the message came";
    return T{};
  }

 private:
  Socket socket_;
  FrameReader frames_;
  int version_ = 0;
};

class E2ETwsSim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.add_account("DU111", "USD");
    port = sim.start();
  }
  void connect(int max_version = MAX_CLIENT_VERSION, int client_id = 7) {
    client.connect(options_for(port, client_id, max_version));
    ASSERT_TRUE(rec.wait_for("nextValidId")) << rec.dump();
  }
  Simulator sim;
  int port = 0;
  DetailRecorder rec;
  EClient client{rec};
};

TEST_F(E2ETwsSim, EveryReportOfASymbolCarriesItsOneContractId) {
  sim.set_position("DU111", "AAPL", 100, "150.25");
  sim.set_quote("MSFT", {dec("400.00"), dec("400.05"), dec("400.02"), {}, {}, {}, {}, {}, false, {}});
  connect();
  client.placeOrder(1, stock("MSFT"), limit_buy(5, "401"));
  ASSERT_TRUE(rec.wait_for("conId execution MSFT ")) << rec.dump();
  client.reqPositions();
  ASSERT_TRUE(rec.wait_for("positionEnd"));
  std::map<std::string, std::set<std::string>> ids;  // symbol: the ids its reports carried
  std::set<std::string> kinds;
  for (const auto& line : rec.lines()) {
    std::istringstream in(line);
    std::string tag, kind, symbol, id;
    if (!(in >> tag >> kind >> symbol >> id) || tag != "conId") continue;
    ids[symbol].insert(id);
    kinds.insert(kind + " " + symbol);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"execution MSFT", "openOrder MSFT", "position AAPL", "position MSFT"}));
  ASSERT_EQ(ids["AAPL"].size(), 1u) << rec.dump();
  ASSERT_EQ(ids["MSFT"].size(), 1u) << rec.dump();
  EXPECT_NE(*ids["AAPL"].begin(), "0");
  EXPECT_NE(*ids["AAPL"].begin(), *ids["MSFT"].begin());
}

// The platform's pace on the simulator's own clock: each message moves it on by its kind's
// delay before the answer, and every message is stamped with the time it arrived.
TEST_F(E2ETwsSim, ReplyDelayMovesTheToldClockBeforeEachAnswer) {
  const tws_sim::SysTime t0 = date::sys_days{date::year{2026} / 6 / 4} + std::chrono::hours(19) + std::chrono::minutes(55);
  sim.set_time(t0);
  sim.set_reply_delay(std::chrono::milliseconds(250), {{tws_sim::Request::Positions, std::chrono::seconds(2)}});
  connect();
  client.reqPositions();
  ASSERT_TRUE(rec.wait_for("positionEnd")) << rec.dump();
  client.reqIds(1);
  ASSERT_TRUE(sim.wait_until([](const auto& r) { return r.size() >= 3; }));
  const auto received = sim.received();
  ASSERT_EQ(received.size(), 3u);  // START_API, REQ_POSITIONS, REQ_IDS
  EXPECT_EQ(received[0].at, t0);
  EXPECT_EQ(received[1].at, t0 + std::chrono::milliseconds(250));
  EXPECT_EQ(received[2].at, t0 + std::chrono::milliseconds(2250));
  EXPECT_EQ(sim.now(), t0 + std::chrono::milliseconds(2500));
}

TEST_F(E2ETwsSim, BarsAreServedByTheBarSizeAsked) {
  sim.set_bars("SPY", {bar("20260227", "500"), bar("20260302", "504.5")});
  sim.set_bars("SPY", {bar("20260302 09:30:00 US/Eastern", "501.25")}, "", "1 min");
  sim.set_bars("SPY", {bar("20260302", "504.4")}, "MIDPOINT");
  connect();
  struct Case {
    const char* size;
    const char* what;
    const char* first;  // the first line the request brings, after its id
    int bars;           // how many bars come
  };
  const Case cases[] = {
      {"1 day", "TRADES", "historicalData 20260227 500", 2},
      {"1 min", "TRADES", "historicalData 20260302 09:30:00 US/Eastern 501.25", 1},
      {"1 day", "MIDPOINT", "historicalData 20260302 504.4", 1},
      {"1 min", "MIDPOINT", "historicalData 20260302 09:30:00 US/Eastern 501.25", 1},  // no minute MIDPOINT bars
      {"5 mins", "TRADES", "error 162 ", 0},                                          // a size never scripted
      {"1 mins", "TRADES", "error 321 ", 0},                                          // not a bar size at all
  };
  long long id = 9001;
  for (const Case& c : cases) {
    client.reqHistoricalData(id, stock("SPY"), "", "5 D", c.size, c.what, 1, 2, false);
    std::string first = c.first;
    first.insert(first.find(' ') + 1, std::to_string(id) + " ");
    EXPECT_TRUE(rec.wait_for(first)) << c.size << " " << c.what << "\n" << rec.dump();
    if (c.bars > 0) {
      EXPECT_TRUE(rec.wait_for("historicalDataEnd " + std::to_string(id)));
    }
    EXPECT_EQ(rec.count("historicalData " + std::to_string(id) + " "), c.bars) << c.size << " " << c.what;
    ++id;
  }
}

TEST_F(E2ETwsSim, TheSeriesIsDatedOverThePeriodTheRequestImplies) {
  sim.set_bars("SPY", {bar("20260302", "504.5")});
  struct Case {
    const char* end;
    const char* duration;
    const char* period;  // start - end, US/Eastern; empty: refused with 321
  };
  const Case cases[] = {
      {"", "30 S", "20260302 09:59:30 - 20260302 10:00:00"},  // the simulator's clock
      {"20260302 16:00:00 US/Eastern", "2 D", "20260228 16:00:00 - 20260302 16:00:00"},
      {"20260302 16:00:00", "1 W", "20260223 16:00:00 - 20260302 16:00:00"},
      {"20260302-21:00:00", "1 D", "20260301 16:00:00 - 20260302 16:00:00"},  // UTC form
      {"20260331 12:00:00 America/New_York", "1 M", "20260228 12:00:00 - 20260331 12:00:00"},
      {"20260302 16:00:00 US/Eastern", "1 Y", "20250302 16:00:00 - 20260302 16:00:00"},
      {"", "5 days", ""},
      {"", "0 D", ""},
      {"yesterday", "1 D", ""},
  };
  for (int version : {MIN_CLIENT_VERSION, MAX_CLIENT_VERSION}) {
    connect(version, version);  // a client id per session: the last one may not be gone yet
    long long id = version * 100;
    for (const Case& c : cases) {
      client.reqHistoricalData(id, stock("SPY"), c.end, c.duration, "1 day", "TRADES", 1, 2, false);
      const std::string tag = std::to_string(id) + " ";
      if (*c.period) {
        EXPECT_TRUE(rec.wait_for("period " + tag)) << c.end << " " << c.duration << " at " << version;
        EXPECT_TRUE(rec.has("period " + tag + c.period)) << c.end << " " << c.duration << " at " << version << "\n"
                                                          << rec.dump();
      } else {
        EXPECT_TRUE(rec.wait_for("error " + tag + "321 ")) << c.end << " " << c.duration << " at " << version;
        EXPECT_FALSE(rec.has("historicalData " + tag));
      }
      ++id;
    }
    client.disconnect();
  }
}

TEST(E2ETwsSimHandshake, AClientOlderThanTheOldestVersionIsClosedUnanswered) {
  Simulator sim;
  const int port = sim.start();
  struct Case {
    int min, max;
    int answered;  // the version the simulator answers with; 0: closed without an answer
  };
  for (Case c : {Case{100, 150, 0}, Case{100, MIN_CLIENT_VERSION - 1, 0}, Case{100, MIN_CLIENT_VERSION, MIN_CLIENT_VERSION},
                 Case{MIN_CLIENT_VERSION, MAX_CLIENT_VERSION + 50, MAX_CLIENT_VERSION}}) {
    RawClient raw(port, c.min, c.max);
    auto hello = raw.next();
    if (c.answered == 0) {
      EXPECT_FALSE(hello) << c.min << ".." << c.max;
    } else {
      ASSERT_TRUE(hello) << c.min << ".." << c.max;
      EXPECT_EQ(parse_server_hello(*hello).server_version, c.answered);
    }
  }
  // Through this system's own client the refusal is a closed handshake.
  Recorder rec;
  EClient client(rec);
  ConnectOptions o = options_for(port, 7, MIN_CLIENT_VERSION - 1);
  o.min_version = 100;
  try {
    client.connect(o);
    ADD_FAILURE() << "connected below the oldest version";
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.failure(), ConnectFailure::Closed) << e.what();
  }
}

TEST_F(E2ETwsSim, TheAccountDownloadOfOneAccount) {
  sim.add_account("U222", "USD");
  sim.set_account_value("DU111", "NetLiquidation", "100000.00", "USD");
  sim.set_account_value("U222", "NetLiquidation", "5.00", "USD");
  sim.set_ledger_value("DU111", "BASE", "CashBalance", "84975.00");
  sim.set_position("DU111", "AAPL", 100, "150.25");
  sim.set_position("U222", "MSFT", 1, "400");
  sim.set_quote("AAPL", {dec("159.90"), dec("160.10"), dec("160.00"), {}, {}, {}, {}, {}, false, {}});
  RawClient raw(port);
  raw.start(9);
  raw.send(ClientMessage{ReqPositions{}});
  const Position position = raw.first<Position>();
  ASSERT_EQ(position.contract.symbol, "AAPL");

  UpdatePortfolio holding;
  holding.contract = position.contract;
  holding.contract.primary_exchange = position.contract.exchange;
  holding.contract.exchange.clear();
  holding.position = Decimal(100);
  holding.market_price = dec("160.00");
  holding.market_value = dec("16000.00");
  holding.average_cost = dec("150.25");
  holding.unrealized_pnl = dec("975.00");
  holding.realized_pnl = Decimal(0);
  holding.account = "DU111";
  const std::vector<StartupReply> expected = {UpdateAccountValue{"NetLiquidation", "100000.00", "USD", "DU111"},
                                              UpdateAccountValue{"CashBalance", "84975.00", "BASE", "DU111"}, holding,
                                              UpdateAccountTime{"10:00"}, AccountDownloadEnd{"DU111"}};
  // No account named: the first managed one, as with a single-account login.
  for (const std::string account : {"DU111", ""}) {
    raw.send(StartupRequest{ReqAccountUpdates{true, account}});
    EXPECT_EQ(raw.replies_until<AccountDownloadEnd>(), expected) << "'" << account << "'";
  }
  EXPECT_NE(position.contract.con_id, 0);
  raw.send(StartupRequest{ReqAccountUpdates{false, "DU111"}});
  raw.send(StartupRequest{ReqAccountUpdates{true, "U222"}});
  const auto other = raw.replies_until<AccountDownloadEnd>();
  ASSERT_EQ(other.size(), 4u);  // the unsubscribe brought nothing; U222's value, holding, time, end
  EXPECT_EQ(std::get<UpdatePortfolio>(other[1]).market_price, dec("400"));  // no quote: valued at cost
  EXPECT_EQ(other.back(), StartupReply{AccountDownloadEnd{"U222"}});
  // What the simulator says it received, for tests and for the program's "received".
  const auto asked = sim.startup_requests();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[1].client_id, 9);
  EXPECT_EQ(asked[1].message, StartupRequest(ReqAccountUpdates{true, ""}));
  EXPECT_EQ(asked[2].message, StartupRequest(ReqAccountUpdates{false, "DU111"}));
  const auto names = sim.received_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "client 9 reqAccountUpdates"), 4);
  EXPECT_EQ(std::count(names.begin(), names.end(), "client 9 reqPositions"), 1);
}

TEST_F(E2ETwsSim, AccountUpdatesForSeveralAccounts) {
  sim.add_account("U222", "USD");
  sim.set_account_value("DU111", "NetLiquidation", "100000.00", "USD");
  sim.set_account_value("DU111", "BuyingPower", "400000.00", "USD");
  sim.set_account_value("U222", "NetLiquidation", "5.00", "USD");
  sim.set_ledger_value("U222", "BASE", "CashBalance", "5.00");
  RawClient raw(port);
  raw.start(9);
  using M = AccountUpdateMulti;
  struct Case {
    ReqAccountUpdatesMulti request;
    std::vector<StartupReply> expected;
  };
  const Case cases[] = {
      {{5, "All", "", false},
       {M{5, "DU111", "", "NetLiquidation", "100000.00", "USD"}, M{5, "DU111", "", "BuyingPower", "400000.00", "USD"},
        M{5, "U222", "", "NetLiquidation", "5.00", "USD"}, M{5, "U222", "", "CashBalance", "5.00", "BASE"},
        AccountUpdateMultiEnd{5}}},
      {{6, "U222", "", false},
       {M{6, "U222", "", "NetLiquidation", "5.00", "USD"}, M{6, "U222", "", "CashBalance", "5.00", "BASE"},
        AccountUpdateMultiEnd{6}}},
      {{7, "", "", true},
       {M{7, "DU111", "", "NetLiquidation", "100000.00", "USD"}, M{7, "U222", "", "NetLiquidation", "5.00", "USD"},
        M{7, "U222", "", "CashBalance", "5.00", "BASE"}, AccountUpdateMultiEnd{7}}},
      {{8, "U999", "", false}, {AccountUpdateMultiEnd{8}}},
  };
  for (const Case& c : cases) {
    raw.send(StartupRequest{c.request});
    EXPECT_EQ(raw.replies_until<AccountUpdateMultiEnd>(), c.expected) << c.request.req_id;
    raw.send(StartupRequest{CancelAccountUpdatesMulti{c.request.req_id}});
  }
}

TEST_F(E2ETwsSim, CompletedOrdersAreWhatEnded) {
  sim.set_quote("AAPL", {dec("187.20"), dec("187.25"), dec("187.22"), {}, {}, {}, {}, {}, false, {}});
  connect();
  client.placeOrder(1, stock("AAPL"), limit_buy(10, "188"));  // fills at once
  client.placeOrder(2, stock("AAPL"), limit_buy(5, "100"));   // works, then is cancelled
  client.placeOrder(3, stock("AAPL"), limit_buy(5, "90"));    // still working
  ASSERT_TRUE(rec.wait_for("orderStatus 3 Submitted")) << rec.dump();
  client.cancelOrder(2);
  ASSERT_TRUE(rec.wait_for("orderStatus 2 Cancelled")) << rec.dump();
  const long long manual = sim.add_manual_order("DU111", "AAPL", "SELL", 4, "LMT", "187.00", "DAY");
  sim.advance(std::chrono::minutes(5));
  sim.fill(manual, 4, "187.20");

  RawClient raw(port);
  raw.start(9);
  struct Row {
    long long perm_id;
    std::string status;
    std::string filled;
    std::string completed_time;
  };
  const std::vector<Row> all = {{sim.order(1)->perm_id, "Filled", "10", "20260302 10:00:00 US/Eastern"},
                                {sim.order(2)->perm_id, "Cancelled", "0", "20260302 10:00:00 US/Eastern"},
                                {manual, "Filled", "4", "20260302 10:05:00 US/Eastern"}};
  for (bool api_only : {false, true}) {
    raw.send(StartupRequest{ReqCompletedOrders{api_only}});
    const auto replies = raw.replies_until<CompletedOrdersEnd>();
    const std::size_t want = api_only ? 2 : 3;
    ASSERT_EQ(replies.size(), want + 1) << "api_only " << api_only;
    for (std::size_t i = 0; i < want; ++i) {
      const auto& done = std::get<CompletedOrder>(replies[i]);
      EXPECT_EQ(done.order.perm_id, all[i].perm_id) << i;
      EXPECT_EQ(done.state.status, all[i].status) << i;
      EXPECT_EQ(done.order.filled_quantity, dec(all[i].filled.c_str())) << i;
      EXPECT_EQ(done.completed_time, all[i].completed_time) << i;
      EXPECT_EQ(done.contract.con_id, Simulator::contract_id("AAPL")) << i;
      EXPECT_EQ(done.order.account.empty(), i < 2) << i;  // only the hand-placed order named its account
    }
  }
}

// A client that looks a contract up first gets the details of every stock the simulator
// was told of, by symbol or by contract id, and the platform's refusal for anything else;
// a request the simulator does not serve is refused with its request id, not left unanswered.
TEST_F(E2ETwsSim, ContractLookUpsAndUnservedRequestsAreAnswered) {
  sim.set_position("DU111", "AAPL", 100, "150.00");
  RawClient raw(port);
  raw.start(9);
  Contract by_symbol;
  by_symbol.symbol = "AAPL";
  by_symbol.sec_type = "STK";
  by_symbol.exchange = "SMART";
  by_symbol.currency = "USD";
  Contract by_id;
  by_id.con_id = Simulator::contract_id("AAPL");
  for (const auto& [req, contract] : {std::pair{31, by_symbol}, std::pair{32, by_id}}) {
    raw.send(StartupRequest{ReqContractDetails{req, contract, ""}});
    const auto replies = raw.replies_until<ContractDetailsEnd>();
    ASSERT_EQ(replies.size(), 2u) << req;
    const auto& d = std::get<ContractDetailsData>(replies[0]);
    EXPECT_EQ(d.req_id, req);
    EXPECT_EQ(d.contract.symbol, "AAPL");
    EXPECT_EQ(d.contract.con_id, Simulator::contract_id("AAPL"));
    EXPECT_EQ(d.contract.primary_exchange, "NASDAQ");
    EXPECT_EQ(d.min_tick, dec("0.01"));
    EXPECT_EQ(std::get<ContractDetailsEnd>(replies[1]).req_id, req);
  }
  Contract unknown = by_symbol;
  unknown.symbol = "ZZZZ";
  auto error_for = [&](long long id) {
    for (int i = 0; i < 5; ++i) {
      ErrorMessage e = raw.first<ErrorMessage>();
      if (e.id == id) return e;
    }
    return ErrorMessage{};
  };
  raw.send(StartupRequest{ReqContractDetails{33, unknown, ""}});
  ErrorMessage refused = error_for(33);
  EXPECT_EQ(refused.id, 33);
  EXPECT_EQ(refused.code, 200);
  // reqHeadTimestamp (87) for request 34, which the simulator does not serve.
  raw.send_payload(join_fields({"87", "34", "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0",
                                "1", "TRADES", "1"}));
  ErrorMessage unserved = error_for(34);
  EXPECT_EQ(unserved.id, 34);
  EXPECT_EQ(unserved.code, 321);
}

// ---- a drop after the n-th message ----

TEST_F(E2ETwsSim, ADropAfterTheNthMessageComesOnceItIsAnswered) {
  sim.drop_after_messages(2);  // START_API, then the positions request
  connect();
  EXPECT_EQ(sim.messages_read(), 1u);
  client.reqPositions();
  ASSERT_TRUE(rec.wait_for("connectionClosed")) << rec.dump();
  EXPECT_TRUE(rec.has("positionEnd")) << rec.dump();  // answered before the drop
  EXPECT_EQ(sim.messages_read(), 2u);

  // Once only: a new session runs on undisturbed, and is read on from where the count stood.
  connect(MAX_CLIENT_VERSION, 8);
  client.reqIds(1);
  client.reqPositions();
  ASSERT_TRUE(rec.wait_count("positionEnd", 2)) << rec.dump();
  EXPECT_EQ(sim.messages_read(), 5u);
  EXPECT_EQ(rec.count("connectionClosed"), 1);

  // Armed anew it counts from the call; 0 disarms.
  sim.drop_after_messages(1);
  sim.drop_after_messages(0);
  client.reqPositions();
  ASSERT_TRUE(rec.wait_count("positionEnd", 3)) << rec.dump();
  sim.drop_after_messages(1);
  client.reqPositions();
  ASSERT_TRUE(rec.wait_count("connectionClosed", 2)) << rec.dump();
  EXPECT_EQ(rec.count("positionEnd"), 4);
  EXPECT_EQ(sim.messages_read(), 7u);
}

// Start-up requests count as every other message, and a message behind the dropped one is
// never read, though it may already have arrived.
TEST_F(E2ETwsSim, StartupRequestsCountAndNothingIsReadAfterTheDrop) {
  RawClient raw(port);
  raw.start(9);
  ASSERT_TRUE(sim.wait_until([](const auto& got) { return !got.empty(); }));  // START_API is read
  sim.drop_after_messages(1);
  raw.send(StartupRequest{ReqCompletedOrders{false}});
  // The drop may come before these two are written: a send that meets the closed socket is
  // the drop itself, not a fault of the test.
  try {
    raw.send(ClientMessage{ReqPositions{}});
    raw.send(ClientMessage{ReqIds{1}});
  } catch (const SocketError&) {
  }
  EXPECT_EQ(raw.replies_until<CompletedOrdersEnd>().size(), 1u);
  while (raw.next()) {
  }
  EXPECT_EQ(sim.messages_read(), 2u);
  EXPECT_EQ(sim.received().size(), 1u);  // START_API only
  EXPECT_EQ(sim.startup_requests().size(), 1u);
}

class E2ETwsSimGateway : public broker::testing::GatewayTest {
 protected:
  // A gateway on a simulator of its own: a paper login holding AAPL.
  IBKRBroker& gateway_on(Simulator& s) {
    s.add_account("DU111", "USD");
    s.set_position("DU111", "AAPL", 10, "95.00");
    s.set_auto_fill(false);
    Settings settings = this->settings();
    settings.port = s.start();
    return broker(settings);
  }
  // A short trading session ending in a request that is answered (reads end in a cancel
  // the platform leaves unanswered); it stops at the first failure. True when the last
  // answer came with the order in it (a drop right after it leaves the listing's rows,
  // though it makes the listing incomplete).
  static bool session(IBKRBroker& b) {
    try {
      b.connect(5);
      b.positions(5);
      b.account_summary(5);
      const long long id = b.place_stock_stop_order("AAPL", 10, Decimal(90), true);
      const OpenOrdersSnapshot open = b.open_orders_snapshot(5);
      return open.rows.size() == 1 && open.rows[0].order_id == id && open.rows[0].status == "Submitted";
    } catch (const IBKRConnectionError&) {
      return false;
    }
  }
};

TEST_F(E2ETwsSimGateway, AGatewaySessionIsDroppedRightAfterEachOfItsMessages) {
  std::size_t total = 0;
  std::vector<std::string> names;
  for (int run = 0; run < 2; ++run) {
    Simulator s;
    ASSERT_TRUE(session(gateway_on(s))) << run;
    if (run == 0) {
      total = s.messages_read();
      names = s.received_names();
    } else {
      EXPECT_EQ(s.messages_read(), total);  // the same requests, the same count
      EXPECT_EQ(s.received_names(), names);
    }
  }
  ASSERT_GE(total, 5u);
  ASSERT_EQ(names.size(), total);
  for (std::size_t n = 1; n <= total; ++n) {
    Simulator s;
    IBKRBroker& b = gateway_on(s);
    s.drop_after_messages(n);
    // A drop after the last message still lets its answer through.
    const bool through = session(b);
    EXPECT_TRUE(through || n < total) << n;
    EXPECT_THROW(b.positions(5), IBKRConnectionError) << n;  // the session is gone
    EXPECT_EQ(s.connections_accepted(), 1) << n;
    // Each message up to the n-th was read, on the one connection, and nothing after it.
    EXPECT_EQ(s.messages_read(), n);
    const auto got = s.received_names();
    EXPECT_EQ(got, std::vector<std::string>(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n))) << n;
  }
}

// ---- sells past the shares held ----

TEST_F(E2ETwsSim, SellsPastTheSharesHeldAreRecorded) {
  sim.set_auto_fill(false);
  for (const char* symbol : {"AAPL", "MSFT", "NVDA"}) sim.set_position("DU111", symbol, 100, "30.00");
  connect();
  auto placed = [&](long long id, const char* symbol, const Order& order) {
    const std::string line = "orderStatus " + std::to_string(id) + " Submitted";
    const int before = rec.count(line);
    client.placeOrder(id, stock(symbol), order);
    ASSERT_TRUE(rec.wait_count(line, before + 1)) << rec.dump();
  };
  using V = tws_sim::SellViolation;
  const tws_sim::SysTime t = sim.now();

  // The stop covers the holding; a second full-size sell beside it is one too many.
  placed(1, "AAPL", sell(100, "STP", "40.00"));
  EXPECT_TRUE(sim.sell_violations().empty());
  placed(2, "AAPL", sell(100, "LMT", "50.00"));
  const V twice{t, 7, 2, "DU111", "AAPL", "working sells exceed position", 100, 100, 100};
  EXPECT_EQ(sim.sell_violations(), std::vector<V>{twice});

  // A stop replaced by cancel, then place; the replacement moved under its own id.
  placed(3, "MSFT", sell(100, "STP", "40.00"));
  client.cancelOrder(3);
  ASSERT_TRUE(rec.wait_for("orderStatus 3 Cancelled")) << rec.dump();
  placed(4, "MSFT", sell(100, "STP", "41.00"));
  placed(4, "MSFT", sell(100, "STP", "42.00"));
  EXPECT_EQ(sim.sell_violations().size(), 1u);
  // A modification that grows the stop past the holding counts.
  placed(4, "MSFT", sell(101, "STP", "42.00"));
  ASSERT_EQ(sim.sell_violations().size(), 2u);
  EXPECT_EQ(sim.sell_violations()[1], (V{t, 7, 4, "DU111", "MSFT", "working sells exceed position", 101, 100, 0}));

  // A sell placed by hand is weighed like any other, and weighs on the next.
  const long long manual = sim.add_manual_order("DU111", "NVDA", "SELL", 60, "STP", "40.00");
  EXPECT_EQ(sim.sell_violations().size(), 2u);
  placed(5, "NVDA", sell(50, "LMT", "45.00"));
  const long long second = sim.add_manual_order("DU111", "NVDA", "SELL", 1, "LMT", "46.00");
  auto all = sim.sell_violations();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2], (V{t, 7, 5, "DU111", "NVDA", "working sells exceed position", 50, 100, 60}));
  EXPECT_EQ(all[3], (V{t, 0, second, "DU111", "NVDA", "working sells exceed position", 1, 100, 110}));
  EXPECT_GT(second, manual);

  // A buy is no sell; a sell of another account is weighed with that account's alone.
  placed(6, "AAPL", limit_buy(10, "20.00"));
  EXPECT_EQ(sim.sell_violations().size(), 4u);
  sim.add_account("U222", "USD");
  Order other = sell(10, "LMT", "60.00");
  other.account = "U222";
  placed(7, "AAPL", other);
  all = sim.sell_violations();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4], (V{t, 7, 7, "U222", "AAPL", "working sells exceed position", 10, 0, 0}));

  // Fills: the limit sells the holding; the stop's fill then sells shares no longer held.
  sim.fill(2, 100, "50.00");
  EXPECT_EQ(sim.sell_violations().size(), 5u);
  sim.fill(1, 40, "40.00");
  all = sim.sell_violations();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[5], (V{t, 7, 1, "DU111", "AAPL", "sell below zero", 40, 0, 0}));
  EXPECT_EQ(sim.position("DU111", "AAPL"), -40);  // the order is handled as ever
}

// With the platform's order warnings on, an order that fills at once reports what it
// became after its first reports, never before them: the status never runs backwards.
TEST_F(E2ETwsSim, AnOrderThatFillsAtOnceReportsItsFillAfterItsFirstReports) {
  // Thursday 4 June 2026, 11:00 New York: the regular session.
  sim.set_time(date::sys_days{date::year{2026} / 6 / 4} + std::chrono::hours(15));
  sim.set_order_warnings(true, std::chrono::milliseconds(100));
  sim.set_position("DU111", "AAPL", 100, "30.00");
  sim.set_quote("AAPL", {dec("40.00"), dec("40.05"), dec("40.02"), {}, {}, {}, {}, {}, false, {}});
  connect();
  Order market;
  market.action = "SELL";
  market.total_quantity = Decimal(40);
  market.order_type = "MKT";
  market.tif = "DAY";
  market.outside_rth = true;  // ignored by a market order: 2109
  client.placeOrder(1, stock("AAPL"), market);
  ASSERT_TRUE(rec.wait_for("orderStatus 1 Filled")) << rec.dump();
  std::vector<std::string> statuses;
  for (const auto& line : rec.lines())
    if (line.rfind("orderStatus 1 ", 0) == 0) statuses.push_back(line.substr(14, line.find(' ', 14) - 14));
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "Submitted") << rec.dump();
  EXPECT_EQ(statuses.back(), "Filled") << rec.dump();
  const auto filled_at = std::find(statuses.begin(), statuses.end(), "Filled");
  EXPECT_TRUE(std::all_of(filled_at, statuses.end(), [](const std::string& s) { return s == "Filled"; })) << rec.dump();
  EXPECT_TRUE(rec.has("error 1 2109 ")) << rec.dump();
}

// At 18:00 New York a stop's outside-hours flag is ignored (2109): the stop waits for the
// open, PreSubmitted with the 399 that says so, and nothing triggers it before then.
TEST_F(E2ETwsSim, AStopWhoseOutsideHoursFlagIsIgnoredWaitsForTheOpen) {
  sim.set_time(date::sys_days{date::year{2026} / 6 / 4} + std::chrono::hours(22));
  sim.set_position("DU111", "AAPL", 100, "30.00");
  for (const bool warnings : {true, false}) {
    SCOPED_TRACE(warnings ? "with the warnings" : "without the warnings");
    sim.set_order_warnings(warnings, std::chrono::milliseconds(0));
    const long long id = warnings ? 11 : 12;
    if (!rec.has("nextValidId")) connect();
    Order stop = sell(100, "STP", "39.00");
    stop.outside_rth = true;
    client.placeOrder(id, stock("AAPL"), stop);
    const std::string status = "orderStatus " + std::to_string(id) + " ";
    ASSERT_TRUE(rec.wait_for(status)) << rec.dump();
    EXPECT_TRUE(rec.has(status + "PreSubmitted")) << rec.dump();
    EXPECT_FALSE(rec.has(status + "Submitted")) << rec.dump();
    EXPECT_EQ(sim.order(id)->status, "PreSubmitted");
    const std::string prefix = "error " + std::to_string(id) + " ";
    EXPECT_EQ(rec.has(prefix + "2109 "), warnings) << rec.dump();
    EXPECT_EQ(rec.has(prefix + "399 "), warnings) << rec.dump();
    if (warnings) {
      bool says_the_open = false;
      for (const auto& line : rec.lines())
        says_the_open = says_the_open || (line.rfind(prefix + "399 ", 0) == 0 && line.find("09:30:00") != std::string::npos);
      EXPECT_TRUE(says_the_open) << rec.dump();
    }
  }
  // A print through the stop in the evening sells nothing.
  sim.set_quote("AAPL", {dec("38.00"), dec("38.05"), dec("38.00"), {}, {}, {}, {}, {}, false, {}});
  EXPECT_EQ(sim.position("DU111", "AAPL"), 100);
}

// ---- stock splits ----

TEST_F(E2ETwsSim, ASplitScalesPositionsAndOrdersOfTheSymbol) {
  sim.set_auto_fill(false);
  struct Case {
    const char* symbol;
    std::int64_t num, den;
    std::int64_t shares, shares_after;
    const char* cost_after;
    const char* stop, *stop_after;
    const char* limit, *limit_after;
    std::int64_t total_after;  // the limit sell of 100, 40 of them filled before the split
  };
  const Case cases[] = {
      {"AAPL", 2, 1, 100, 200, "15.00", "40.00", "20.00", "55.55", "27.78", 40 + 120},
      {"MSFT", 3, 2, 101, 151, "20.00", "40.00", "26.67", "55.55", "37.03", 40 + 90},
      {"NVDA", 1, 10, 105, 10, "300.00", "4.00", "40.00", "5.55", "55.50", 40 + 6},
  };
  long long id = 1;
  connect();
  for (const Case& c : cases) {
    sim.set_position("DU111", c.symbol, c.shares, "30.00");
    client.placeOrder(id, stock(c.symbol), sell(c.shares, "STP", c.stop));
    client.placeOrder(id + 1, stock(c.symbol), sell(100, "LMT", c.limit));
    ASSERT_TRUE(rec.wait_for("orderStatus " + std::to_string(id + 1) + " Submitted")) << rec.dump();
    sim.fill(id + 1, 40, c.limit);
    sim.set_position("DU111", c.symbol, c.shares, "30.00");  // as held before the fill
    id += 2;
  }
  sim.set_position("DU111", "SPY", 10, "500.00");
  client.placeOrder(id, stock("SPY"), sell(10, "STP", "450.00"));
  ASSERT_TRUE(rec.wait_for("orderStatus " + std::to_string(id) + " Submitted")) << rec.dump();

  id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    sim.split(c.symbol, c.num, c.den);
    EXPECT_EQ(sim.position("DU111", c.symbol), c.shares_after);
    const auto stop = sim.order(id);
    const auto limit = sim.order(id + 1);
    ASSERT_TRUE(stop && limit);
    EXPECT_EQ(stop->order.total_quantity, Decimal(static_cast<long long>(c.shares_after)));
    EXPECT_EQ(stop->order.aux_price->to_string(), c.stop_after);
    EXPECT_EQ(limit->order.total_quantity, Decimal(static_cast<long long>(c.total_after)));
    EXPECT_EQ(limit->filled, 40);
    EXPECT_EQ(limit->order.lmt_price->to_string(), c.limit_after);
    // The owner hears of each changed order without asking.
    const std::string remaining = std::to_string(c.shares_after);
    EXPECT_TRUE(rec.wait_for("orderStatus " + std::to_string(id) + " Submitted filled=0 remaining=" + remaining))
        << rec.dump();
    EXPECT_TRUE(rec.wait_for("orderStatus " + std::to_string(id + 1) + " Submitted filled=40 remaining=" +
                             std::to_string(c.total_after - 40)))
        << rec.dump();
    id += 2;
  }
  // Another symbol keeps its shares and its order, and hears nothing.
  EXPECT_EQ(sim.position("DU111", "SPY"), 10);
  EXPECT_EQ(sim.order(id)->order.aux_price, dec("450.00"));
  EXPECT_EQ(rec.count("orderStatus " + std::to_string(id) + " "), 1);
  client.reqPositions();
  ASSERT_TRUE(rec.wait_for("positionEnd")) << rec.dump();
  const auto lines = rec.lines();
  for (const Case& c : cases) {
    const std::string line =
        "position DU111 " + std::string(c.symbol) + " " + std::to_string(c.shares_after) + " " + c.cost_after;
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << rec.dump();
  }
  EXPECT_THROW(sim.split("AAPL", 0, 1), Error);
  EXPECT_THROW(sim.split("AAPL", 1, -2), Error);
}

TEST_F(E2ETwsSimGateway, AGatewaySeesTheSplitInPositionsAndOpenOrders) {
  IBKRBroker& b = connected();
  sim().set_auto_fill(false);
  sim().set_position("DU111", "AAPL", 100, "30.00");
  const long long id = b.place_stock_stop_order("AAPL", 100, Decimal(40), true);
  ASSERT_TRUE(sim().wait_until([](const auto& got) {
    return std::any_of(got.begin(), got.end(), [](const auto& r) { return std::holds_alternative<PlaceOrder>(r.message); });
  }));  // placed once the simulator holds the message: it answers under the same lock
  sim().split("AAPL", 2, 1);
  const auto positions = b.positions(5);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].quantity, Decimal(200));
  EXPECT_EQ(positions[0].average_cost, Decimal(15));
  const OpenOrdersSnapshot open = b.open_orders_snapshot(5);
  ASSERT_TRUE(open.complete);
  ASSERT_EQ(open.rows.size(), 1u);
  EXPECT_EQ(open.rows[0].order_id, id);
  EXPECT_EQ(open.rows[0].total_quantity, "200");
  EXPECT_EQ(open.rows[0].stop_price, "20.00");
  EXPECT_TRUE(sim().sell_violations().empty());
}

TEST(E2ETwsSimProgram, UsageErrorsExitTwo) {
  const std::string program = std::string(ORVIK_BINARY_DIR) + "/tools/tws_sim/tws_sim";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* says;  // on standard error, or for 0 on standard output
  };
  const Case cases[] = {
      {{"--port", "99999"}, 2, "--port"},
      {{"--port", "65536"}, 2, "--port"},
      {{"--bogus"}, 2, "--bogus"},
      {{"--script", "/nonexistent/sim.txt"}, 2, "tws_sim: cannot read the script /nonexistent/sim.txt"},
      {{"--port", "0"}, 0, "tws_sim listening on 127.0.0.1:"},
      {{"--version"}, 0, "tws_sim "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    platform::ChildOptions options;
    options.stdin_text = "quit\n";
    options.timeout = std::chrono::seconds(60);
    const platform::ChildResult r = platform::run_child(argv, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << "\n" << r.stderr_text;
    const std::string& text = c.exit_code == 0 ? r.stdout_text : r.stderr_text;
    EXPECT_NE(text.find(c.says), std::string::npos) << c.args[0] << "\n" << text;
    if (c.exit_code == 2) {
      // One line that names the fault and where to look, not the whole help before it.
      EXPECT_EQ(std::count(r.stderr_text.begin(), r.stderr_text.end(), '\n'), 1) << r.stderr_text;
      if (c.args[0] != "--script") {
        EXPECT_NE(r.stderr_text.find(" -- see --help"), std::string::npos) << r.stderr_text;
      }
    }
  }
}

// The program lists the sells it recorded on standard input's "violations".
TEST(E2ETwsSimProgram, ViolationsAreListed) {
  platform::ChildOptions options;
  options.stdin_text =
      "account DU111\nposition DU111 AAPL 10 1.00\nviolations\nmanual DU111 AAPL SELL 20 STP 5.00\nviolations\nquit\n";
  options.timeout = std::chrono::seconds(60);
  const platform::ChildResult r =
      platform::run_child({std::string(ORVIK_BINARY_DIR) + "/tools/tws_sim/tws_sim", "--port", "0"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::string out = r.stdout_text.substr(r.stdout_text.find('\n') + 1);  // after the port line
  EXPECT_EQ(out,
            "ok\nok\n.\nok\n"
            "2026-03-02T15:00:00Z client=0 order=1000001 DU111 AAPL quantity=20 position=10 working=0 "
            "working sells exceed position\n.\n");
}

}  // namespace
}  // namespace orvik::broker::tws
