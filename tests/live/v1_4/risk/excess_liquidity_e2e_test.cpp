// ExcessLiquidity derived from a one-share what-if preview on the simulator.
#include <gtest/gtest.h>

#include "live/stops_fixture.h"
#include "orvik_trader/live/v1_4/risk/excess_liquidity.h"

namespace orvik::live {
namespace {

// Gives the simulator one SPY bar for the preview's price. The last close of 500.004 has a
// fraction of a cent, so the limit price of 500.00 shows that it was rounded.
class E2EDerivedExcessLiquidity : public testing::StopsE2E {
 protected:
  void SetUp() override {
    StopsE2E::SetUp();
    broker::tws::Bar hour;
    hour.date = "20260604 10:00:00 US/Eastern";
    hour.open = hour.high = hour.low = hour.close = decimal_from("500.004");
    hour.volume = Decimal(10);
    hour.wap = decimal_from("500");
    hour.bar_count = 1;
    sim().set_bars("SPY", {hour});
  }
  // The summary holds net liquidation but no maintenance or excess-liquidity tag, so the figure
  // cannot come from the summary and the broker has to be asked.
  const std::vector<AccountValue> summary{{"DU111", "NetLiquidation", "100000", "USD"}};
};

// 100 000 less 30 000.50 gives 69 999.50; the one share's own margin is accepted as a small error.
TEST_F(E2EDerivedExcessLiquidity, TheMaintenanceAfterAOneSharePreviewStandsForToday) {
  tws_sim::WhatIfMargins m;
  m.maint_margin_after = "30000.50";
  sim().set_whatif_margins(m);
  const auto el = derive_excess_liquidity(summary, &broker(), Decimal(100000), true, say());
  EXPECT_EQ(el.value, decimal_from("69999.50"));
  EXPECT_EQ(el.source, "what-if NetLiq - maintMarginAfter (1-share ~= current maint)");
  // One share previewed at the reference's last close in cents; nothing transmitted.
  const auto orders = placed();
  // An ASSERT, since the lines below index the first order.
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_TRUE(orders[0].order.what_if);
  EXPECT_EQ(orders[0].contract.symbol, "SPY");
  EXPECT_EQ(orders[0].order.lmt_price, decimal_from("500.00"));
}

// The equity with loan of 98 000 is used here, not the net liquidation of 100 000, which would
// give 75 000.
TEST_F(E2EDerivedExcessLiquidity, WithoutTheAfterValueTheBeforeValuesServe) {
  tws_sim::WhatIfMargins m;
  m.maint_margin_after = "";
  m.maint_margin_before = "25000";
  m.equity_with_loan_before = "98000";
  sim().set_whatif_margins(m);
  const auto el = derive_excess_liquidity(summary, &broker(), Decimal(100000), true, say());
  EXPECT_EQ(el.value, decimal_from("73000.00"));
  EXPECT_EQ(el.source, "what-if EquityWithLoan - maintMarginBefore");
}

// An empty margin field counts as unknown, not as zero; read as zero, it would report the whole
// equity as excess.
TEST_F(E2EDerivedExcessLiquidity, EmptyMarginFieldsGiveNoFigure) {
  tws_sim::WhatIfMargins m;
  m.maint_margin_after = m.maint_margin_before = m.equity_with_loan_before = "";
  sim().set_whatif_margins(m);
  EXPECT_EQ(derive_excess_liquidity(summary, &broker(), Decimal(100000), true, say()), DerivedExcessLiquidity{});
  // Without the broker leg nothing is asked.
  EXPECT_EQ(derive_excess_liquidity(summary, &broker(), Decimal(100000), false, say()), DerivedExcessLiquidity{});
}

}  // namespace
}  // namespace orvik::live
