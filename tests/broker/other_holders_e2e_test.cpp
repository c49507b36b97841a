// What other parties hold in the account beside the bot: an option position on a stock's
// symbol, and another API client's orders under ids of its own. The gateway keeps each
// apart from the bot's shares and the bot's orders.
#include <gtest/gtest.h>

#include "broker/gateway_fixture.h"
#include "orvik_trader/broker/helpers.h"
#include "tws_sim/script.h"

namespace orvik::broker {
namespace {

using testing::GatewayTest;

TEST(TwsSimOtherHolders, ScriptCommandsAddOptionPositionsAndOtherClientsOrders) {
  tws_sim::Simulator sim;
  for (const char* line : {"account DU111", "position DU111 AAPL 100 150.25",
                           "option_position DU111 AAPL C 20260619 200 -2 3.10",
                           "api_order 9 3 DU111 MSFT BUY 10 LMT 1.00", "api_order 9 4 DU111 MSFT SELL 5 STP 0.50 DAY"})
    EXPECT_NO_THROW(tws_sim::run_command(sim, line)) << line;
  EXPECT_EQ(sim.position("DU111", "AAPL"), 100);  // the option is no share of AAPL
  const auto orders = sim.orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].client_id, 9);
  EXPECT_EQ(orders[0].order_id, 3);
  EXPECT_EQ(orders[1].order.tif, "DAY");
  for (const char* line : {"option_position DU111 AAPL X 20260619 200 -2 3.10", "option_position DU111 AAPL C 20260619 abc -2 3",
                           "option_position DU111 AAPL C 20260619 200", "api_order 9 x DU111 MSFT BUY 10 LMT 1",
                           "api_order 9 3 DU111 MSFT BUY 10 LMT"})
    EXPECT_THROW(tws_sim::run_command(sim, line), tws_sim::ScriptError) << line;
}

TEST(TwsSimOtherHolders, ScriptCommandsAddOtherListingsAndOrdersReadInPart) {
  tws_sim::Simulator sim;
  for (const char* line : {"account DU111", "position DU111 FLAT 400 28.00", "listing_position DU111 FLAT CAD TSE 50 20.10",
                           "listing_position DU111 FLAT USD PINK 5 1.00 con_id=77 first",
                           "api_order 9 3 DU111 MSFT SELL 10 LMT 300.00", "unreadable_tail 9 3", "unreadable_tail 9 3 off"})
    EXPECT_NO_THROW(tws_sim::run_command(sim, line)) << line;
  EXPECT_EQ(sim.position("DU111", "FLAT"), 400);  // another listing is no share of the US stock
  EXPECT_FALSE(sim.orders()[0].tail_unreadable);
  for (const char* line : {"listing_position DU111 FLAT CAD TSE 50", "listing_position DU111 FLAT CAD TSE x 1",
                           "listing_position DU111 FLAT CAD TSE 5 1 later", "unreadable_tail 9 4", "unreadable_tail 9"})
    EXPECT_THROW(tws_sim::run_command(sim, line), tws_sim::ScriptError) << line;
}

class E2EOtherHolders : public GatewayTest {
 protected:
  IBKRBroker& gateway() {
    auto& s = sim();
    s.set_auto_fill(false);
    s.add_account("DU111");
    auto& b = broker(settings(IBKRProfile::TWS_PAPER));
    b.connect(2);
    return b;
  }
};

TEST_F(E2EOtherHolders, AnOptionRowKeepsItsSecurityTypeAndContractId) {
  sim().add_account("DU111");
  sim().set_position("DU111", "AAPL", 100, "150.25");
  sim().set_option_position("DU111", "AAPL", "C", "200", "20260619", -2, "3.10");
  sim().set_option_position("DU111", "AAPL", "C", "210", "20260619", 3, "1.20");
  auto& b = broker(settings(IBKRProfile::TWS_PAPER));
  b.connect(2);
  const auto rows = b.positions(5);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].sec_type, "STK");
  EXPECT_EQ(rows[0].con_id, tws_sim::Simulator::contract_id("AAPL"));
  EXPECT_EQ(rows[1].symbol, "AAPL");
  EXPECT_EQ(rows[1].sec_type, "OPT");
  EXPECT_EQ(rows[1].quantity, Decimal(-2));
  EXPECT_NE(rows[1].con_id, rows[0].con_id);
  EXPECT_NE(rows[2].con_id, rows[1].con_id);
  EXPECT_EQ(stock_positions(rows).size(), 1u);
  const PositionMap held = ibkr_position_map(rows);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.at("AAPL").quantity, Decimal(100));
  EXPECT_EQ(ibkr_position_quantity(b, "AAPL"), Decimal(100));
}

// A Canadian listing under the same ticker keeps its currency and contract id, and is no
// share of the US stock the bot trades, before or after the US row.
TEST_F(E2EOtherHolders, AnotherListingKeepsItsCurrencyAndIsNoShareOfTheUsStock) {
  reset_traded_contracts_for_tests();
  sim().add_account("DU111");
  sim().set_position("DU111", "FLAT", 400, "28.00");
  sim().set_listing_position("DU111", "FLAT", "CAD", "TSE", 50, "20.10", 0, true);
  auto& b = broker(settings(IBKRProfile::TWS_PAPER));
  b.connect(2);
  const auto rows = b.positions(5);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].currency, "CAD");
  EXPECT_EQ(rows[1].currency, "USD");
  EXPECT_NE(rows[0].con_id, rows[1].con_id);
  ASSERT_EQ(stock_positions(rows).size(), 1u);
  EXPECT_EQ(stock_positions(rows)[0].con_id, tws_sim::Simulator::contract_id("FLAT"));
  EXPECT_EQ(ibkr_position_quantity(b, "FLAT"), Decimal(400));
  sim().set_position("DU111", "FLAT", 0, "28.00");
  EXPECT_EQ(ibkr_position_quantity(b, "FLAT"), Decimal(0));
  reset_traded_contracts_for_tests();
}

// An open order whose fields after its perm id do not decode stands in the listing for what
// its head says, and the listing is complete; one that does not read even that far still
// leaves the listing incomplete.
TEST_F(E2EOtherHolders, AnOpenOrderReadInPartKeepsTheListingComplete) {
  auto& b = gateway();
  const long long perm = sim().add_api_order(9, 3, "DU111", "MSFT", "SELL", 10, "STP", "290.00");
  ASSERT_TRUE(sim().set_open_order_tail_unreadable(perm));
  OpenOrdersSnapshot listing = b.open_orders_listing(2);
  EXPECT_TRUE(listing.complete);
  ASSERT_EQ(listing.rows.size(), 1u);
  const OpenOrderListRow& r = listing.rows[0];
  EXPECT_EQ(r.order_id, 3);
  EXPECT_EQ(r.client_id, 9);
  EXPECT_EQ(r.perm_id, perm);
  EXPECT_EQ(r.symbol, "MSFT");
  EXPECT_EQ(r.action, "SELL");
  EXPECT_EQ(r.order_type, "STP");
  EXPECT_EQ(r.total_quantity, "10");
  EXPECT_EQ(Decimal::from_string(r.stop_price), Decimal(290));
  EXPECT_TRUE(r.status == "Submitted" || r.status == "PreSubmitted") << r.status;

  sim().undecodable_open_orders(1);
  listing = b.open_orders_listing(2);
  EXPECT_FALSE(listing.complete);
}

// Order ids are unique per client only: another program's order numbered like the bot's
// stop neither hides the stop in a listing nor stands in for it in its report.
TEST_F(E2EOtherHolders, AnotherClientsOrderWithTheSameIdHidesNothing) {
  auto& b = gateway();
  const long long stop = b.place_stock_stop_order("AAPL", 100, Decimal::from_string("41.20"), true, "orvik:v1.3-hard-stop");
  for (int i = 0; i < 50 && !b.wait_for_order_report(stop, 0.1).status_seen; ++i) {
  }
  sim().add_api_order(9, stop, "DU111", "MSFT", "BUY", 10, "LMT", "1.00");

  const auto rows = b.list_open_orders(2);
  ASSERT_EQ(rows.size(), 2u);
  int own = 0, other = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(r.order_id, stop);
    if (r.client_id == 7 && r.symbol == "AAPL") ++own;
    if (r.client_id == 9 && r.symbol == "MSFT") ++other;
  }
  EXPECT_EQ(own, 1);
  EXPECT_EQ(other, 1);
  const OrderReport report = b.wait_for_order_report(stop, 0.2);
  EXPECT_EQ(report.symbol, "AAPL");
  EXPECT_EQ(report.action, "SELL");
  EXPECT_EQ(report.client_id, "7");
  // The other client's BUY is not this session's to cancel: a cancel by its id would reach
  // the bot's stop.
  const auto cancelled = b.cancel_open_buy_orders("", 2);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].status.rfind("cancel_failed: placed by API client 9", 0), 0u) << cancelled[0].status;
  EXPECT_EQ(sim().order(stop)->status, "Submitted");
}

}  // namespace
}  // namespace orvik::broker
