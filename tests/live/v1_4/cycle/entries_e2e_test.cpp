// The entries' margin gate with the broker: each approved entry is previewed as a what-if
// order at the loopback simulator, whose maintenance margin after the trade sets the hit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/stops_fixture.h"
#include "live/v1_4/cycle/plan_fixture.h"
#include "tws_sim/sim.h"

namespace orvik::live {
namespace {

using ::testing::StartsWith;

class E2EEntryMarginGate : public testing::PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    broker::reset_connect_stamps_for_tests();
    port_ = sim_.start();
    sim_.add_account("DU111", "USD");
    sim_.set_time(test_support::eastern(2026, 6, 4, 15, 55));
    // Equity 100 000 with 30 000 of excess liquidity (70 000 of maintenance margin); a
    // 200-share entry at 100.00.
    config.limits.account_equity = Decimal(100000);
    config.limits.max_position_notional_pct = decimal_from("0.20");
    watchlist.push_back("AAA");
    candle("AAA", "99.75", "98.00");
    zone("AAA", "98.50", "99.50");
    history("AAA");
  }
  void TearDown() override {
    sim_.stop();
    PlanTest::TearDown();
  }

  DecisionInputs connected_inputs() {
    DecisionInputs in = inputs();
    Settings s;
    s.profile = IBKRProfile::TWS_PAPER;
    s.host = "127.0.0.1";
    s.port = port_;
    s.client_id = 7;
    s.order_ref_prefix = "orvik";
    s.paper_trial_delayed = false;
    auto gateway = std::make_unique<testing::QuickBroker>(s, broker::IBKRBrokerOptions{});
    gateway->connect(5);
    in.broker = CycleBroker(std::move(gateway), in.say);
    in.use_ibkr = true;
    in.account_summary_rows = {{"DU111", "NetLiquidation", "100000", "USD"}};
    in.cycle_excess_liquidity = Decimal(30000);
    return in;
  }

  tws_sim::Simulator sim_;
  int port_ = 0;
};

// The projection (0.50 x 20 000) would stop this entry; the broker says the trade adds only
// 2 000 of maintenance margin, so it passes and takes those 2 000 of the room.
TEST_F(E2EEntryMarginGate, WhatIfMarginOutranksTheProjection) {
  tws_sim::WhatIfMargins m;
  m.maint_margin_after = "72000.00";
  sim_.set_whatif_margins(m);
  DecisionInputs in = connected_inputs();
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);
  ASSERT_EQ(plan.orders.size(), 1u);
  EXPECT_EQ(plan.orders[0].symbol, "AAA");
  EXPECT_EQ(plan.orders[0].quantity, 200);
  EXPECT_EQ(in.cycle_el_consumed, decimal_from("2000.00"));

  const auto previews = sim_.placed_orders();
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_TRUE(previews[0].order.what_if);
  EXPECT_EQ(previews[0].order.total_quantity, decimal_from("200"));
  EXPECT_EQ(previews[0].order.lmt_price, decimal_from("100.00"));
}

TEST_F(E2EEntryMarginGate, WhatIfHitBelowTheFloorSkipsWithItsSource) {
  tws_sim::WhatIfMargins m;
  m.maint_margin_after = "78000.00";  // a hit of 8 000: 22 000 left, floor 25 000
  sim_.set_whatif_margins(m);
  DecisionInputs in = connected_inputs();
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);
  EXPECT_TRUE(plan.orders.empty());
  EXPECT_EQ(row(plan, "AAA")->reason,
            "margin gate (whatif): opening would drop projected ExcessLiquidity below 25% of NetLiq");
  const auto alerts = alerts_starting("MARGIN GATE (whatif): AAA skipped");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].payload["excess_liquidity_hit"], "8000.00");
  EXPECT_EQ(alerts[0].payload["projected_excess_liquidity"], "22000.00");
}

}  // namespace
}  // namespace orvik::live
