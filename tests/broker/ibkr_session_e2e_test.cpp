// The session's table discipline over a real socket: ids, request matching, hand-placed
// orders and a reader thread that another thread stops.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "broker/gateway_fixture.h"

namespace orvik::broker {
namespace {

using testing::GatewayTest;
using testing::quote_aapl_at_100;
using tws_sim::Request;

class E2ESession : public GatewayTest {};

bool received_positions(const std::vector<tws_sim::Received>& got) {
  for (const auto& r : got) {
    if (std::holds_alternative<tws::ReqPositions>(r.message)) return true;
  }
  return false;
}

TEST_F(E2ESession, AnErrorOfAReadNeverLandsOnAnOrder) {
  tws_sim::SimOptions o;
  o.first_order_id = 9000;  // where the read ids of a naive gateway would start
  sim(o).set_auto_fill(false);
  auto& b = connected();
  long long id = b.place_stock_stop_order("AAPL", 10, Decimal(90), true);
  EXPECT_EQ(id, 9000);
  EXPECT_FALSE(b.get_quote("NOSUCH", 1.0).has_value());  // TWS answers error 200 for the quote's id
  OrderReport rep = b.wait_for_order_report(id, 0.3);
  EXPECT_TRUE(rep.errors.empty());
  EXPECT_EQ(rep.status, "Submitted");
  bool quote_error_seen = false;
  for (const auto& e : b.app()->errors()) {
    if (e.code == 200) {
      quote_error_seen = true;
      EXPECT_GE(e.request_id, READ_REQUEST_ID_BASE);
    }
  }
  EXPECT_TRUE(quote_error_seen);
}

TEST_F(E2ESession, AnOrderIdInTheReadRangeIsRefused) {
  tws_sim::SimOptions o;
  o.first_order_id = READ_REQUEST_ID_BASE;
  sim(o);
  auto& b = connected();
  EXPECT_THROW(b.place_stock_stop_order("AAPL", 10, Decimal(90), true), IBKRConnectionError);
  b.positions(2);
  EXPECT_TRUE(sim().placed_orders().empty());
}

TEST_F(E2ESession, LateRowsOfATimedOutSummaryStayOutOfTheNextOne) {
  auto& s = sim();
  s.add_account("DU111");
  s.set_account_value("DU111", "NetLiquidation", "1000.00", "USD");
  auto& b = broker(settings());
  b.connect(2);
  s.stall(Request::AccountSummary);
  try {
    b.account_summary(0.3, false);
    FAIL();
  } catch (const IBKRConnectionError& e) {
    EXPECT_STREQ(e.what(), "Timed out waiting for account summary from IBKR.");
  }
  s.release_stalled();
  b.positions(2);  // answered after the late rows on the same socket
  auto rows = b.account_summary(2, false);
  int nlv = 0;
  for (const auto& r : rows) nlv += r.tag == "NetLiquidation" ? 1 : 0;
  EXPECT_EQ(nlv, 1);
}

TEST_F(E2ESession, HandPlacedOrdersAreListedApart) {
  auto& b = connected();
  long long p1 = sim().add_manual_order("DU111", "AAPL", "SELL", 10, "STP", "150");
  long long p2 = sim().add_manual_order("DU111", "MSFT", "SELL", 5, "STP", "300");
  auto rows = b.list_open_orders(2);
  ASSERT_EQ(rows.size(), 2u);
  std::set<long long> perms{rows[0].perm_id, rows[1].perm_id};
  EXPECT_EQ(perms, (std::set<long long>{p1, p2}));
  for (const auto& r : rows) {
    EXPECT_EQ(r.order_id, 0);
    EXPECT_EQ(r.order_type, "STP");
  }
}

TEST_F(E2ESession, AnotherThreadEndsAWaitBySeveringTheSession) {
  auto& b = connected();
  sim().stall(Request::Positions);
  std::shared_ptr<IBKRApp> app = b.app();
  std::thread breaker([&] {
    sim().wait_until(received_positions, 5);
    app->disconnect();
  });
  // The wait would run for two minutes on its own: only the other thread ends it early.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(b.positions(120), IBKRConnectionError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  breaker.join();
  EXPECT_FALSE(app->isConnected());
  EXPECT_THROW(b.positions(0.2), IBKRConnectionError);  // a closed session times out, never reads as flat
}

// A session the peer dropped brings no more news: waits end at once instead of running out
// their time (these would take minutes otherwise), reads fail, listings are incomplete.
TEST_F(E2ESession, ADroppedConnectionEndsTheWaitsAtOnce) {
  sim().set_auto_fill(false);
  auto& b = connected();
  long long id = b.place_stock_stop_order("AAPL", 10, Decimal(90), true);
  sim().drop_on(Request::Positions);
  // Each wait runs two minutes on its own, so any one that ran out its time shows here.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(b.positions(120), IBKRConnectionError);
  EXPECT_FALSE(b.app()->isConnected());
  EXPECT_EQ(b.wait_for_order_report(id, 120).order_id, id);
  EXPECT_FALSE(b.open_orders_snapshot(120).complete);
  EXPECT_THROW(b.account_summary(120), IBKRConnectionError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// A thousand orders placed one after the other, each confirmed through its own report:
// none lost, none carrying another order's fill.
TEST_F(E2ESession, AThousandOrdersEachConfirmedWithItsOwnReport) {
  auto& s = sim();
  quote_aapl_at_100(s);
  auto& b = connected();
  int confirmed = 0;
  for (int i = 0; i < 1000; ++i) {
    std::int64_t qty = 1 + i % 97;
    TradeSignal sig(BotType::SWING_TRADER, "AAPL", OrderSide::BUY, qty, OrderKind::LIMIT, Decimal(101));
    long long id = b.place_signal_order(sig, true);
    OrderReport rep = b.wait_for_order_report(id, 5);
    bool ok = rep.order_id == id && rep.status == "Filled" && rep.filled == std::to_string(qty) &&
              rep.executions.size() == 1 && rep.executions[0].order_id == id &&
              rep.executions[0].shares == std::to_string(qty) && rep.errors.empty();
    if (!ok) ADD_FAILURE() << "order " << i << " id " << id << " status " << rep.status << " filled " << rep.filled;
    confirmed += ok ? 1 : 0;
  }
  EXPECT_EQ(confirmed, 1000);
  EXPECT_EQ(s.placed_orders().size(), 1000u);
}

}  // namespace
}  // namespace orvik::broker
