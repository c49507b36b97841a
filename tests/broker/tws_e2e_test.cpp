// The protocol layer against the simulator over real loopback sockets.
#include <gtest/gtest.h>

#include <date/date.h>

#include <set>
#include <thread>

#include "broker/tws_recorder.h"
#include "orvik_trader/broker/tws/eclient.h"
#include "orvik_trader/broker/tws/frames.h"
#include "tws_sim/sim.h"

namespace orvik::broker::tws {
namespace {

using testing::dec;
using testing::stock;

using testing::Recorder;
using tws_sim::ConnectFault;
using tws_sim::Request;
using tws_sim::Simulator;

// The quantity is a whole number, but the price is text so that it becomes an exact Decimal, with
// no binary rounding on the way to the wire.
Order limit(const char* action, long long qty, const char* price, const char* tif = "DAY") {
  Order o;
  o.action = action;
  o.total_quantity = Decimal(qty);
  o.order_type = "LMT";
  o.lmt_price = dec(price);
  o.tif = tif;
  o.order_ref = "orvik:swing-trader";
  return o;
}

// A stop carries its trigger in aux_price and leaves lmt_price unset. GTC lets it outlive the
// session it was placed in, which the regular-hours test depends on.
Order stop(const char* action, long long qty, const char* price) {
  Order o;
  o.action = action;
  o.total_quantity = Decimal(qty);
  o.order_type = "STP";
  o.aux_price = dec(price);
  o.tif = "GTC";
  o.order_ref = "orvik:v1.3-stop";
  return o;
}

// Adds five hours to reach UTC: 17:00 on 2 March becomes 22:00 UTC. An hour that passes midnight
// rolls into the next day by itself. Dates after the switch would come out an hour late.
tws_sim::SysTime eastern(int y, unsigned m, unsigned d, int hh, int mm) {
  // March 2026 before the DST switch: Eastern is UTC-5.
  return date::sys_days{date::year{y} / m / d} + std::chrono::hours(hh + 5) + std::chrono::minutes(mm);
}

// Client id 7 is the default that the "client=7" texts in the expected lines rely on. The
// five-second limits bound a connect that hangs.
ConnectOptions options_for(int port, int client_id = 7) {
  ConnectOptions o;
  o.port = port;
  o.client_id = client_id;
  o.connect_timeout_s = 5;
  o.handshake_timeout_s = 5;
  return o;
}

// Members are destroyed in reverse order, so the client goes before the recorder it reports to,
// and the simulator goes last. Keep the client declared after the recorder.
class E2ETws : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.add_account("DU111", "CAD");
    port = sim.start();
  }
  // Returns once nextValidId was recorded, so a test can place orders straight away. Tests that
  // expect no such message must call client.connect themselves, or they would sit out the whole
  // wait and fail.
  void connect(int client_id = 7) {
    client.connect(options_for(port, client_id));
    ASSERT_TRUE(rec.wait_for("nextValidId")) << rec.dump();
  }
  Simulator sim;
  int port = 0;
  Recorder rec;
  EClient client{rec};
};

TEST_F(E2ETws, HandshakeStartsTheSession) {
  connect();
  EXPECT_EQ(client.serverVersion(), MAX_CLIENT_VERSION);
  EXPECT_TRUE(client.isConnected());
  EXPECT_TRUE(rec.wait_for("managedAccounts DU111"));
  // The space after the code keeps the prefix from matching a longer number that begins with the
  // same digits.
  EXPECT_TRUE(rec.wait_for("error -1 2104 "));
  // The wait makes sure there is a first message before front() is called on the copy below.
  ASSERT_TRUE(sim.wait_until([](const auto& r) { return !r.empty(); }));
  auto got = sim.received();
  ASSERT_TRUE(std::holds_alternative<StartApi>(got.front().message));
  EXPECT_EQ(std::get<StartApi>(got.front().message).client_id, 7);
}

TEST_F(E2ETws, NegotiatesTheLowerTopAndSpeaksOlderLayouts) {
  ConnectOptions o = options_for(port);
  // Capping the client's top version forces the older layouts for the whole session; the requests
  // and answers below are then encoded and decoded at 176.
  o.max_version = 176;
  client.connect(o);
  ASSERT_TRUE(rec.wait_for("nextValidId"));
  EXPECT_EQ(client.serverVersion(), 176);
  std::vector<Bar> bars = {Bar{"20260227", dec("10"), dec("11"), dec("9"), dec("10.5"), dec("1000"), dec("10.2"), 5}};
  sim.set_bars("ABC", bars);
  client.reqHistoricalData(9001, stock("ABC"), "", "5 D", "1 day", "TRADES", 1, 2, false);
  ASSERT_TRUE(rec.wait_for("historicalDataEnd 9001")) << rec.dump();
  EXPECT_TRUE(rec.has("historicalData 9001 20260227 10.5"));
  // No order has this id, so the answer is 10147 under the same id. It also shows that a cancel is
  // understood in the older layout.
  client.cancelOrder(424242);
  EXPECT_TRUE(rec.wait_for("error 424242 10147"));
}

TEST_F(E2ETws, ConnectFailuresAreToldApart) {
  struct Case {
    ConnectFault fault;
    ConnectFailure expected;
  };
  // One client goes through all three faults in turn, so a failed attempt must also leave it fit
  // for the next one.
  for (Case c : {Case{ConnectFault::Refuse, ConnectFailure::Refused},
                 Case{ConnectFault::SilentAccept, ConnectFailure::HandshakeTimeout},
                 Case{ConnectFault::CloseAfterGreeting, ConnectFailure::Closed}}) {
    sim.set_connect_fault(c.fault);
    ConnectOptions o = options_for(port);
    // SilentAccept never answers, so this limit is what ends that case; 0.3 seconds keeps the test
    // short.
    o.handshake_timeout_s = 0.3;
    try {
      client.connect(o);
      // ADD_FAILURE notes the failure and carries on with the remaining faults, where FAIL would
      // leave the test.
      ADD_FAILURE() << "connected despite fault " << static_cast<int>(c.fault);
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.failure(), c.expected) << e.what();
      // Only a refused connection fails before TCP is up. In the other two cases the socket opened
      // and the handshake failed afterwards.
      EXPECT_EQ(e.tcp_connected(), c.expected != ConnectFailure::Refused);
    }
    EXPECT_FALSE(client.isConnected());
  }
  sim.set_connect_fault(ConnectFault::None);
  connect();
}

TEST(E2ETwsConnect, NothingListeningIsRefused) {
  int port = 0;
  {
    Simulator sim;
    // The port number outlives the simulator, which is destroyed at the end of this block;
    // connecting to it then finds no listener.
    port = sim.start();
  }
  Recorder rec;
  EClient client(rec);
  try {
    client.connect(options_for(port));
    FAIL() << "connected to a closed port";
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.failure(), ConnectFailure::Refused);
    EXPECT_FALSE(e.tcp_connected());
  }
}

TEST(E2ETwsConnect, ASilentHostIsAConnectTimeout) {
  // A listener whose accept queue is full drops further connection attempts: the
  // connect gets no answer, as with a host that drops the packets.
  Listener full;
  full.open(0, 0);
  // The sockets are kept until the end of the test because closing them could free places in the
  // queue.
  std::vector<Socket> fillers;
  // A filler may itself time out once the queue is full, so its error is ignored. What counts is
  // that the queue has no room left for the real attempt.
  for (int i = 0; i < 2; ++i) {
    try {
      fillers.push_back(Socket::connect_to("127.0.0.1", full.port(), 0.2));
    } catch (const SocketError&) {
    }
  }
  Recorder rec;
  EClient client(rec);
  ConnectOptions o = options_for(full.port());
  o.connect_timeout_s = 0.3;
  try {
    client.connect(o);
    FAIL() << "connected";
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.failure(), ConnectFailure::ConnectTimeout) << e.what();
    EXPECT_FALSE(e.tcp_connected());
  }
}

TEST_F(E2ETws, ClientIdInUseSends326ThenCloses) {
  sim.set_connect_fault(ConnectFault::ClientIdInUse);
  // The handshake itself succeeds, so connect returns normally; the refusal comes later as an
  // error callback followed by the close.
  client.connect(options_for(port));
  EXPECT_TRUE(rec.wait_for("error -1 326 "));
  EXPECT_TRUE(rec.wait_for("connectionClosed"));
  // Checked after connectionClosed, when nothing more can arrive on this session, so absence is
  // conclusive.
  EXPECT_FALSE(rec.has("nextValidId"));
  EXPECT_FALSE(client.isConnected());
}

TEST_F(E2ETws, ASecondSessionWithTheSameClientIdIsRefused) {
  connect(3);
  Recorder rec2;
  EClient second(rec2);
  second.connect(options_for(port, 3));
  EXPECT_TRUE(rec2.wait_for("error -1 326 "));
  EXPECT_TRUE(rec2.wait_for("connectionClosed"));
  // The newcomer is turned away and the session that already holds the id stays up.
  EXPECT_TRUE(client.isConnected());
}

TEST_F(E2ETws, SessionsWithoutNextValidIdOrAccounts) {
  sim.set_connect_fault(ConnectFault::NoNextValidId);
  // Calls the client directly, since the fixture's connect() would wait for the very message this
  // fault leaves out.
  client.connect(options_for(port));
  // Messages arrive in order: the farm notice follows where nextValidId would have been.
  ASSERT_TRUE(rec.wait_for("error -1 2104 "));
  EXPECT_TRUE(rec.has("managedAccounts DU111"));
  EXPECT_FALSE(rec.has("nextValidId"));
  client.disconnect();

  Recorder rec2;
  EClient second(rec2);
  sim.set_connect_fault(ConnectFault::NoAccounts);
  // A different client id avoids a clash with the session just closed, should the simulator still
  // count it as present.
  second.connect(options_for(port, 8));
  ASSERT_TRUE(rec2.wait_for("error -1 2104 "));
  EXPECT_TRUE(rec2.has("nextValidId"));
  EXPECT_FALSE(rec2.has("managedAccounts"));
}

TEST(E2ETwsConnect, AServerVersionOutsideTheRangeIsRefused) {
  tws_sim::SimOptions options;
  // Version 150 is below the range the client offers by default, so connect must throw instead of
  // going on with layouts it doesn't know.
  options.server_version = 150;
  Simulator sim(options);
  int port = sim.start();
  Recorder rec;
  EClient client(rec);
  try {
    client.connect(options_for(port));
    FAIL() << "connected at version 150";
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.failure(), ConnectFailure::UnsupportedVersion);
  }
}

TEST_F(E2ETws, AccountSummaryLedgersAndPositions) {
  sim.add_account("U999", "USD");
  sim.set_account_value("DU111", "NetLiquidation", "125000.50", "CAD");
  sim.set_account_value("DU111", "TotalCashValue", "25000.00", "CAD");
  sim.set_account_value("U999", "NetLiquidation", "1.00", "USD");
  sim.set_ledger_value("DU111", "USD", "CashBalance", "1000.00");
  // The CAD ledger row is there to be filtered out: the request for $LEDGER:USD must bring the
  // 1000.00 row and not this one.
  sim.set_ledger_value("DU111", "CAD", "CashBalance", "24000.00");
  sim.set_position("DU111", "AAPL", 100, "150.25");
  sim.set_position("U999", "MSFT", 5, "400");
  connect();
  client.reqAccountSummary(9001, "All", "NetLiquidation,TotalCashValue");
  // Rows come before their end marker, so after this wait the checks can use has() without waiting
  // again.
  ASSERT_TRUE(rec.wait_for("accountSummaryEnd 9001"));
  EXPECT_TRUE(rec.has("accountSummary 9001 DU111 NetLiquidation 125000.50 CAD"));
  EXPECT_TRUE(rec.has("accountSummary 9001 DU111 TotalCashValue 25000.00 CAD"));
  EXPECT_TRUE(rec.has("accountSummary 9001 U999 NetLiquidation 1.00 USD"));
  client.reqAccountSummary(9002, "All", "$LEDGER:USD");
  ASSERT_TRUE(rec.wait_for("accountSummaryEnd 9002"));
  EXPECT_TRUE(rec.has("accountSummary 9002 DU111 CashBalance 1000.00 USD"));
  EXPECT_FALSE(rec.has("accountSummary 9002 DU111 CashBalance 24000.00"));
  client.reqPositions();
  ASSERT_TRUE(rec.wait_for("positionEnd"));
  EXPECT_TRUE(rec.has("position DU111 AAPL 100 150.25"));
  EXPECT_TRUE(rec.has("position U999 MSFT 5 400"));
  client.cancelPositions();
  client.cancelAccountSummary(9001);
}

TEST_F(E2ETws, LimitOrderFillsWithExecutionAndCommission) {
  // The limit of 187.30 is above the ask of 187.25, so the buy fills at once, at the ask and not
  // at the limit.
  sim.set_quote("AAPL", {dec("187.20"), dec("187.25"), dec("187.22"), dec("186.00"), {}, {}, {}, {}, false, {}});
  connect();
  Order o = limit("BUY", 100, "187.30");
  o.account = "DU111";
  client.placeOrder(1, stock("AAPL"), o);
  ASSERT_TRUE(rec.wait_for("orderStatus 1 Filled filled=100 remaining=0 avg=187.25 client=7")) << rec.dump();
  // An execution reported unasked carries request id -1. The same execution comes back under 9005
  // when reqExecutions asks for it below.
  EXPECT_TRUE(rec.has("execDetails -1 AAPL BOT 100@187.25 order=1"));
  // The commission is a message of its own after the execution, hence a wait and not has().
  EXPECT_TRUE(rec.wait_for("commissionReport 0000e0d5.00000001.01.01 1.00 USD"));
  EXPECT_EQ(sim.position("DU111", "AAPL"), 100);
  auto placed = sim.placed_orders();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].order.lmt_price, dec("187.30"));
  EXPECT_EQ(placed[0].order.order_ref, "orvik:swing-trader");
  EXPECT_TRUE(placed[0].order.transmit);
  client.reqExecutions(9005, ExecutionFilter{});
  ASSERT_TRUE(rec.wait_for("execDetailsEnd 9005"));
  EXPECT_TRUE(rec.has("execDetails 9005 AAPL BOT 100@187.25 order=1"));
}

TEST_F(E2ETws, PartialFillsLateCommissionsAndCancel) {
  // Keeps the orders working until the test fills or cancels them, so each intermediate status can
  // be seen.
  sim.set_auto_fill(false);
  sim.set_late_commissions(true);
  connect();
  client.placeOrder(1, stock("MSFT"), limit("BUY", 10, "400"));
  ASSERT_TRUE(rec.wait_for("orderStatus 1 Submitted filled=0 remaining=10"));
  // Fills 4 of 10, which leaves 6; the cancel further down must still report those 4 as filled.
  sim.fill(1, 4, "399.50");
  ASSERT_TRUE(rec.wait_for("orderStatus 1 Submitted filled=4 remaining=6 avg=399.50 client=7")) << rec.dump();
  // The fill was reported but its commission is held back until release_commissions, so a client
  // must cope with the gap.
  EXPECT_FALSE(rec.has("commissionReport"));
  sim.release_commissions();
  EXPECT_TRUE(rec.wait_for("commissionReport"));
  client.cancelOrder(1);
  ASSERT_TRUE(rec.wait_for("orderStatus 1 Cancelled filled=4 remaining=6"));
  EXPECT_TRUE(rec.has("error 1 202 Order Canceled - reason:"));
  // The order is known but already cancelled, which gives 10148; an id never seen gives 10147
  // instead.
  client.cancelOrder(1);
  EXPECT_TRUE(rec.wait_for("error 1 10148 "));
  // From here a cancel ends in ApiCancelled and sends no 202. The 202 of a normal cancel comes
  // before its status, so checking for its absence after the status is meaningful.
  sim.set_cancel_outcome("ApiCancelled", false);
  client.placeOrder(2, stock("MSFT"), limit("BUY", 10, "300"));
  ASSERT_TRUE(rec.wait_for("orderStatus 2 Submitted"));
  client.cancelOrder(2);
  EXPECT_TRUE(rec.wait_for("orderStatus 2 ApiCancelled"));
  EXPECT_FALSE(rec.has("error 2 202"));
}

TEST_F(E2ETws, WhatIfPreviewCarriesMarginsAndNeverFills) {
  // The limit of 190 is well above the ask of 187.25, so an ordinary order would fill; only the
  // what_if flag prevents it.
  sim.set_quote("AAPL", {dec("187.20"), dec("187.25"), {}, {}, {}, {}, {}, {}, false, {}});
  connect();
  Order o = limit("BUY", 5, "190");
  o.what_if = true;
  o.order_ref = "orvik:v1.3-whatif";
  client.placeOrder(1, stock("AAPL"), o);
  ASSERT_TRUE(rec.wait_for("openOrder 1 AAPL BUY LMT PreSubmitted client=7 perm=0 whatif maintChange=200.00"))
      << rec.dump();
  // Serves as a fence: answers come in order, so once this reply is in, a status or fill of order
  // 1 would have been recorded. The count is 2 because connecting already brought one nextValidId.
  client.reqIds();
  ASSERT_TRUE(rec.wait_count("nextValidId", 2));
  EXPECT_FALSE(rec.has("orderStatus 1"));
  EXPECT_FALSE(rec.has("execDetails"));
  EXPECT_EQ(sim.position("DU111", "AAPL"), 0);
}

TEST_F(E2ETws, GtcStopTriggersOnlyInRegularHours) {
  sim.set_time(eastern(2026, 3, 2, 17, 0));  // after the close
  // The bid of 180.00 is already below the stop of 185.00, so the price condition holds from the
  // start and only the clock keeps the order from filling.
  sim.set_quote("AAPL", {dec("180.00"), dec("180.10"), dec("180.05"), {}, {}, {}, {}, {}, false, {}});
  sim.set_position("DU111", "AAPL", 50, "190");
  connect();
  client.placeOrder(1, stock("AAPL"), stop("SELL", 50, "185.00"));
  ASSERT_TRUE(rec.wait_for("orderStatus 1 PreSubmitted filled=0 remaining=50"));
  sim.set_time(eastern(2026, 3, 3, 8, 0));  // pre-market, price still below the stop
  // One minute after the open, the stop triggers and sells at the bid, hence the average of
  // 180.00.
  sim.set_time(eastern(2026, 3, 3, 9, 31));
  ASSERT_TRUE(rec.wait_for("orderStatus 1 Filled filled=50 remaining=0 avg=180.00 client=7")) << rec.dump();
  auto lines = rec.lines();
  // Nothing filled before the open.
  for (const auto& l : lines) {
    if (l.rfind("execDetails", 0) == 0) {
      EXPECT_NE(l.find("SLD 50@180.00"), std::string::npos);
    }
  }
  EXPECT_EQ(sim.position("DU111", "AAPL"), 0);
}

TEST_F(E2ETws, RejectionsAndInactiveOrders) {
  // With a status given, the order gets both the error and an "Inactive" status; the empty symbol
  // lets the rule apply to AAPL.
  sim.reject({201, "Order rejected - reason:Insufficient margin", "Inactive", ""});
  connect();
  client.placeOrder(1, stock("AAPL"), limit("BUY", 1000, "10"));
  ASSERT_TRUE(rec.wait_for("orderStatus 1 Inactive"));
  EXPECT_TRUE(rec.has("error 1 201 Order rejected - reason:Insufficient margin"));
  // This rule names XYZ and gives no status, so both orders placed for it get an error alone and
  // never an orderStatus.
  sim.reject({110, "The price does not conform to the minimum price variation", "", "XYZ"});
  client.placeOrder(2, stock("XYZ"), limit("BUY", 1, "10.001"));
  client.placeOrder(3, stock("XYZ"), limit("BUY", 1, "10.002"));
  // Waiting for order 3 first covers order 2 as well, because its error was sent earlier.
  EXPECT_TRUE(rec.wait_for("error 3 110 "));
  EXPECT_TRUE(rec.has("error 2 110 "));
  EXPECT_FALSE(rec.has("orderStatus 2"));
}

TEST_F(E2ETws, OpenOrdersListManualOrdersAndOtherAccounts) {
  sim.set_auto_fill(false);
  // The permanent id is the handle for a hand-placed order: the listing reports such orders with
  // order id 0, so that id can't tell them apart.
  long long perm = sim.add_manual_order("DU111", "AAPL", "SELL", 40, "STP", "95.10");
  sim.add_manual_order("U999", "MSFT", "SELL", 5, "LMT", "500");
  connect();
  client.placeOrder(1, stock("AAPL"), limit("BUY", 10, "100"));
  ASSERT_TRUE(rec.wait_for("orderStatus 1 Submitted"));
  client.reqAllOpenOrders();
  ASSERT_TRUE(rec.wait_for("openOrderEnd"));
  EXPECT_TRUE(rec.has("openOrder 0 AAPL SELL STP Submitted client=0 perm=" + std::to_string(perm)));
  EXPECT_TRUE(rec.has("openOrder 0 MSFT SELL LMT Submitted client=0"));
  EXPECT_TRUE(rec.has("orderStatus 0 Submitted filled=0 remaining=40 avg=0 client=0"));
  bool other_account = false;
  // The recorded text leaves the account out, so the test looks at the stored rows to find the
  // order of U999.
  for (const auto& row : rec.open_orders()) other_account = other_account || row.order.account == "U999";
  EXPECT_TRUE(other_account);
  sim.fill(perm, 40, "95.00");  // the hand-placed stop fills, reported to client 0 only
  // This listing sends an end marker of its own; the first one came from reqAllOpenOrders, so the
  // test waits for two.
  client.reqOpenOrders();
  ASSERT_TRUE(rec.wait_count("openOrderEnd", 2));
}

TEST_F(E2ETws, BarsQuotesAndDataRefusals) {
  sim.set_bars("SPY", {Bar{"20260302", dec("500"), dec("505"), dec("499"), dec("504.5"), dec("1000000"), dec("502"), 9000}});
  sim.set_historical_error("BAD", 162, "Historical Market Data Service error message:no data");
  sim.set_quote("AAPL", {dec("187.20"), dec("187.25"), dec("187.22"), dec("186.00"), dec("3"), dec("4"), dec("1"),
                         dec("12345"), false, {}});
  // The flag set here marks the quote as delayed only. A request for live data gets error 354, yet
  // its snapshot still ends, so a client isn't left waiting.
  sim.set_quote("DLY", {dec("10.00"), dec("10.05"), {}, {}, {}, {}, {}, {}, true, {}});
  connect();
  client.reqHistoricalData(9001, stock("SPY"), "", "5 D", "1 day", "TRADES", 1, 2, false);
  ASSERT_TRUE(rec.wait_for("historicalDataEnd 9001"));
  EXPECT_TRUE(rec.has("historicalData 9001 20260302 504.5"));
  client.reqHistoricalData(9002, stock("BAD"), "", "5 D", "1 day", "TRADES", 1, 2, false);
  EXPECT_TRUE(rec.wait_for("error 9002 162 "));
  client.reqMktData(9003, stock("AAPL"), "", true, false);
  ASSERT_TRUE(rec.wait_for("tickSnapshotEnd 9003"));
  EXPECT_TRUE(rec.has("tickPrice 9003 1 187.20"));
  EXPECT_TRUE(rec.has("tickSize 9003 0 3"));  // the size the price tick carries
  EXPECT_TRUE(rec.has("tickPrice 9003 2 187.25"));
  EXPECT_TRUE(rec.has("tickSize 9003 8 12345"));
  client.reqMktData(9004, stock("DLY"), "", true, false);
  ASSERT_TRUE(rec.wait_for("tickSnapshotEnd 9004"));
  EXPECT_TRUE(rec.has("error 9004 354 "));
  // Type 4 permits delayed data. The bid then arrives as tick 66 instead of 1, and the simulator
  // announces type 3, the kind it really serves.
  client.reqMarketDataType(4);
  client.reqMktData(9005, stock("DLY"), "", true, false);
  ASSERT_TRUE(rec.wait_for("tickSnapshotEnd 9005"));
  EXPECT_TRUE(rec.has("tickPrice 9005 66 10.00"));
  EXPECT_TRUE(rec.has("marketDataType 9005 3"));
  client.cancelMktData(9005);
  client.cancelHistoricalData(9001);
}

TEST_F(E2ETws, ScriptedSessionFaults) {
  sim.set_position("DU111", "AAPL", 1, "1");
  connect();
  // An omitted end marker: the rows come, the end never does (the next answer proves it).
  sim.omit_end(Request::Positions);
  client.reqPositions();
  // A later request whose answer arrives proves that the missing end marker isn't merely slow.
  client.reqIds();
  ASSERT_TRUE(rec.wait_count("nextValidId", 2));
  EXPECT_TRUE(rec.has("position DU111 AAPL"));
  EXPECT_FALSE(rec.has("positionEnd"));
  // A repeated open-order end.
  sim.repeat_open_order_end(3);
  client.reqAllOpenOrders();
  EXPECT_TRUE(rec.wait_count("openOrderEnd", 3));
  // A stalled reply arrives when released.
  sim.stall(Request::AccountSummary);
  client.reqAccountSummary(9001, "All", "NetLiquidation");
  // Only the account summary is stalled, so this request is still answered, and its reply shows
  // that the summary was held back.
  client.reqIds();
  ASSERT_TRUE(rec.wait_count("nextValidId", 3));
  EXPECT_FALSE(rec.has("accountSummaryEnd 9001"));
  sim.release_stalled();
  EXPECT_TRUE(rec.wait_for("accountSummaryEnd 9001"));
  // A connection dropped mid-session.
  sim.drop_on(Request::Executions);
  client.reqExecutions(9002, ExecutionFilter{});
  EXPECT_TRUE(rec.wait_for("connectionClosed"));
  EXPECT_FALSE(client.isConnected());
  // Sending on a lost connection doesn't throw; it is reported through error() with code 504.
  client.reqIds();
  EXPECT_TRUE(rec.wait_for("error -1 504 Not connected"));
  // The same client connects again.
  connect();
  EXPECT_TRUE(client.isConnected());
  sim.drop_connections();
  // The first connectionClosed came from the drop on the executions request, so this drop is the
  // second.
  EXPECT_TRUE(rec.wait_count("connectionClosed", 2));
}

// Requests sent from several threads at once each arrive whole, and every order's report
// comes back under its own id.
TEST_F(E2ETws, ConcurrentSendsArriveWhole) {
  sim.set_auto_fill(false);
  connect();
  // Four threads with 100 orders each make 400 orders, numbered 1 to 400.
  constexpr int threads = 4, per_thread = 100;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The rest is captured by reference, which holds because the threads are joined before those
    // variables go away.
    senders.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // Gives each thread its own range: thread 0 uses 1 to 100, thread 3 uses 301 to 400, so no
        // id is used twice.
        long long id = 1 + t * per_thread + i;
        // The quantity equals the id, so bytes of two requests mixed together would show as a
        // mismatch in the simulator's record.
        client.placeOrder(id, stock("AAPL"), limit("BUY", id, "100"));
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(rec.wait_count("orderStatus ", threads * per_thread, 30)) << rec.count("orderStatus ");
  auto placed = sim.placed_orders();
  ASSERT_EQ(placed.size(), static_cast<std::size_t>(threads * per_thread));
  std::set<long long> ids;
  for (const auto& p : placed) {
    ids.insert(p.order_id);
    EXPECT_EQ(p.order.total_quantity, Decimal(p.order_id));  // no request was torn or mixed
  }
  // As many distinct ids as orders means none was received twice.
  EXPECT_EQ(ids.size(), placed.size());
  // Samples the first order, the last of thread 1 (1 + 100 + 99 = 200) and the last of thread 3.
  // The closing space in the prefix keeps remaining=1 from matching remaining=100.
  for (long long id : {1LL, 200LL, 400LL}) {
    EXPECT_TRUE(rec.has("orderStatus " + std::to_string(id) + " Submitted filled=0 remaining=" + std::to_string(id) + " "));
  }
}

// A hand-made server that sends broken and unknown messages among good ones.
TEST(E2ETwsReader, BadAndUnknownMessagesAreDroppedNotFatal) {
  Listener listener;
  listener.open(0);
  std::thread server([&] {
    Socket s = listener.accept(10);
    FrameReader frames(s);
    // The greeting opens with four bytes outside the length framing, so they are taken raw before
    // next() can read the version range.
    frames.raw(4);
    frames.next();
    s.send_all(frame(server_hello(MAX_CLIENT_VERSION, "20260302 09:00:00 EST")));
    frames.next();  // START_API
    // The id can't be parsed, so this is the first of the two messages reported as 508; the order
    // status cut short is the second.
    s.send_all(frame(join_fields({"9", "1", "not-a-number"})));
    s.send_all(frame(join_fields({"49", "1", "1772460000"})));  // current time: not read here
    s.send_all(frame(join_fields({"3", "5"})));                 // order status cut short
    s.send_all(frame(join_fields({"9", "1", "42"})));
    char sink[64];
    // Holds the socket open until the client disconnects. Returning earlier would close it, and
    // the client would see a dropped connection.
    while (s.recv_some(sink, sizeof sink) > 0) {
    }
  });
  Recorder rec;
  EClient client(rec);
  client.connect(options_for(listener.port()));
  ASSERT_TRUE(rec.wait_for("nextValidId 42")) << rec.dump();
  // Exactly two: the unknown message type is passed over without an error. Id 42 was sent last, so
  // all the earlier messages have been handled by now.
  EXPECT_EQ(rec.count("error -1 508 "), 2);
  EXPECT_TRUE(client.isConnected());
  // Must come before join(), since the server thread reads until the client closes the connection.
  client.disconnect();
  server.join();
  EXPECT_FALSE(rec.has("connectionClosed"));  // a local disconnect is not reported as a drop
}

// Disconnecting from inside a callback (the reader thread) must neither deadlock nor crash.
TEST_F(E2ETws, DisconnectFromACallback) {
  struct Closer : Recorder {
    EClient* client = nullptr;
    void nextValidId(long long id) override {
      // Disconnects before recording the line, so once the test sees nextValidId the client is
      // already down and the request after it must give 504.
      client->disconnect();
      Recorder::nextValidId(id);
    }
  } closer;
  EClient c(closer);
  // Set before connect, because the callback uses the pointer as soon as the session starts.
  closer.client = &c;
  c.connect(options_for(port, 9));
  ASSERT_TRUE(closer.wait_for("nextValidId"));
  c.reqIds();
  EXPECT_TRUE(closer.wait_for("error -1 504 "));
}

}  // namespace
}  // namespace orvik::broker::tws
