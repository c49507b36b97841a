// The plan stage's exits, margin trims, entry admission and order list, on hand-built
// working values of an offline cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/cycle/plan_fixture.h"
#include "orvik_trader/live/v1_4/state/week_state.h"

namespace orvik::live {
namespace {

using ::testing::HasSubstr;
using testing::PlanTest;

TEST_F(PlanTest, LoadDayPositionKeepsNoBroadMarketExit) {
  hold("LOADX", 10, "100.00", "90.00").entry_path = "avwap_load";
  hold("PLAIN", 10, "100.00", "90.00");
  DecisionInputs in = inputs();
  in.market_regime.risk_label = "risk_off";
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);

  const SignalDecision* load = row(plan, "LOADX");
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->action, "HOLD");
  EXPECT_FALSE(load->approved);
  EXPECT_TRUE(said("AVWAP load position LOADX: broad-market regime exit suppressed -> HOLD (no exit condition (regime "
                   "exits off))."));
  const SignalDecision* plain = row(plan, "PLAIN");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->action, "SELL");
  EXPECT_THAT(plain->reason, HasSubstr("3:55 broad market risk_off"));
  ASSERT_EQ(plan.orders.size(), 1u);
  EXPECT_EQ(plan.orders[0].symbol, "PLAIN");
  EXPECT_FALSE(plan.entries_allowed);
}

TEST_F(PlanTest, HeldPositionWithoutCandleOrHistoryStillGetsADecision) {
  hold("NOBAR", 10, "100.00", "90.00");
  candles.erase("NOBAR");
  hold("NOHIST", 10, "100.00", "90.00");
  fs::remove(_source_price_csv_path(config, "NOHIST"));
  DecisionInputs in = inputs();
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);
  ASSERT_NE(row(plan, "NOBAR"), nullptr);
  EXPECT_EQ(row(plan, "NOBAR")->action, "SKIP");
  EXPECT_EQ(row(plan, "NOBAR")->reason, "missing candle for managed position");
  ASSERT_NE(row(plan, "NOHIST"), nullptr);
  EXPECT_EQ(row(plan, "NOHIST")->action, "HOLD");
  const auto alerts = alerts_starting("NOHIST: no daily history available this cycle");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].payload["symbol"], "NOHIST");
}

// Excess liquidity 12 % of 100 000 (hard de-risk): the target is 25 000. EXIT already
// sells (close below its zone), freeing 0.50 x 10 000; the worst remaining name, UNSTOP
// (no confirmed stop, 16 000), then reaches the target. Without the exit's margin counted
// the planner would also have trimmed KEEP.
TEST_F(PlanTest, TrimsLeaveNamesAlreadySellingAndCountTheMarginTheyFree) {
  config.limits.account_equity = Decimal(100000);
  V13ManagedPosition& exit = hold("EXIT", 100, "110.00", "90.00");
  exit.zone_low = "105.00";
  exit.zone_high = "108.00";
  hold("UNSTOP", 160, "100.00", "90.00");
  V13ManagedPosition& keep = hold("KEEP", 200, "100.00", "90.00");
  keep.stop_order_id = "71";
  keep.stop_status = "Submitted";
  candidate("NEWB");
  DecisionInputs in = inputs();
  in.cycle_excess_liquidity = Decimal(12000);
  in.cycle_el_mode = "hard_derisk";
  in.excess_liquidity_block = in.excess_liquidity_hard_derisk = true;
  in.entry_block_reasons = {"margin mode hard_derisk: ExcessLiquidity 12.0% of NetLiq"};
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);

  EXPECT_THAT(row(plan, "EXIT")->reason, HasSubstr("3:55 close below entry zone low"));
  const SignalDecision* trim = row(plan, "UNSTOP");
  EXPECT_EQ(trim->action, "SELL");
  EXPECT_TRUE(trim->approved);
  EXPECT_EQ(trim->quantity, 160);
  EXPECT_EQ(trim->reference_price, decimal_from("100"));
  EXPECT_EQ(trim->limit_price, decimal_from("99.75"));
  EXPECT_EQ(trim->reason,
            "V1.4 margin HARD DE-RISK trim: restore ExcessLiquidity toward 25000.00 (projected 25000.00)");
  EXPECT_EQ(row(plan, "KEEP")->action, "HOLD");

  const auto alerts = alerts_starting("MARGIN HARD DE-RISK: trimming");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message,
            "MARGIN HARD DE-RISK: trimming 1 position(s) ['UNSTOP'] to restore ExcessLiquidity from 12000.00 toward "
            "25000.00 (projected 25000.00).");
  EXPECT_EQ(alerts[0].payload["trimmed"], json::array({"UNSTOP"}));
  EXPECT_EQ(alerts[0].payload["el_mode"], "hard_derisk");
  EXPECT_TRUE(said("MARGIN HARD DE-RISK: trimming 1 position(s): ['UNSTOP']."));

  // Each sale stands once in the orders; the blocked entry is a row naming the margin mode.
  ASSERT_EQ(plan.orders.size(), 2u);
  EXPECT_EQ(plan.orders[0].symbol, "EXIT");
  EXPECT_EQ(plan.orders[1].symbol, "UNSTOP");
  EXPECT_EQ(row(plan, "NEWB")->reason, "margin mode hard_derisk: ExcessLiquidity 12.0% of NetLiq");
}

TEST_F(PlanTest, CautionCapsBuyingPowerAtTheUnleveredLine) {
  config.limits.account_equity = Decimal(50000);
  config.limits.gross_position_value = Decimal(48000);
  DecisionInputs in = inputs();
  in.excess_liquidity_caution = true;
  in.cycle_el_mode = "caution";
  in.buying_power = Decimal(30000);
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);
  EXPECT_TRUE(plan.entries_allowed);
  EXPECT_EQ(in.buying_power, decimal_from("2000"));
  EXPECT_TRUE(said("MARGIN CAUTION: capping new-entry buying power at the unlevered line 2000.00 (was 30000.00) — no "
                   "leverage expansion."));
}

// When entries are off, every unheld watchlist name gets one SKIP row naming what blocked
// it: the first stage's causes, never the governor's reasons of a normal day.
struct BlockCase {
  const char* name;
  std::function<void(DecisionInputs&)> change;
  std::string reason;
};

TEST_F(PlanTest, BlockedEntriesSkipEveryUnheldNameWithTheActualCause) {
  hold("HELD", 10, "100.00", "90.00");
  candidate("AAA");
  candidate("BBB");
  watchlist.push_back("HELD");
  watchlist.push_back("AAA");  // a repeat gets no second row
  test_support::write_text(week / "01_active_watchlist" / "paper_trade_watchlist_active_2026-06-01_STRICT.csv",
                           "ticker,exchange\nAAA,NASDAQ\nBBB,NASDAQ\n");
  const std::string flag = "sivra_v1_4_entries_committed_2026-06-04.flag";
  const BlockCase cases[] = {
      {"re-run",
       [&](DecisionInputs& in) {
         in.same_day_rerun = flag;
         in.entry_block_reasons = {"same-day re-run: today's entries were already committed (" + flag + ")"};
       },
       "same-day re-run: today's entries were already committed (" + flag + ")"},
      {"margin block on a normal governor day",
       [](DecisionInputs& in) {
         in.excess_liquidity_block = true;
         in.cycle_el_mode = "block";
         in.entry_block_reasons = {"margin mode block: ExcessLiquidity 24.0% of NetLiq"};
       },
       "margin mode block: ExcessLiquidity 24.0% of NetLiq"},
      {"causes not named by the first stage",
       [](DecisionInputs& in) {
         in.excess_liquidity_block = true;
         in.cycle_el_mode = "exits_only";
         in.same_day_rerun = "x.flag";
       },
       "excess-liquidity block (margin mode exits_only); same-day re-run: entries off"},
      {"exits-only governor",
       [](DecisionInputs& in) {
         in.risk_assessment.mode = "daily_exit_only";
         in.risk_assessment.exits_only = true;
         in.risk_assessment.reasons = {"daily drawdown 4.10% reached exit-only gate"};
       },
       "risk mode daily_exit_only: daily drawdown 4.10% reached exit-only gate"},
      {"regime", [](DecisionInputs& in) { in.market_regime.market_trend_label = "downtrend"; },
       "market regime requires exit"},
      // Even a load day with leverage at or below 1, where the first stage may leave the
      // margin flags clear, sizes nothing on the placeholder equity.
      {"unknown net liquidation on a load day",
       [](DecisionInputs& in) {
         in.net_liq_known = false;
         in.load_day_state.load_day = true;
         in.load_day_state.line = "main";
       },
       "AVWAP load day, but entries are blocked: NetLiquidation unreadable: entries are not sized on the configured "
       "placeholder equity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionInputs in = inputs();
    c.change(in);
    const DecisionPlan plan = plan_decisions_v1_4(in, clock);
    EXPECT_FALSE(plan.entries_allowed);
    for (const char* name : {"AAA", "BBB"}) {
      ASSERT_EQ(rows_of(plan, name), 1u) << name;
      const SignalDecision* d = row(plan, name);
      EXPECT_EQ(d->action, "SKIP");
      EXPECT_FALSE(d->approved);
      EXPECT_EQ(d->reason, c.reason);
      EXPECT_EQ(d->reference_price, decimal_from("100"));
    }
    EXPECT_EQ(rows_of(plan, "HELD"), 1u);  // its exit decision only
    for (const auto& order : plan.orders) EXPECT_EQ(order.action, "SELL");
    EXPECT_EQ(plan.planned_positions, held);
  }
}

// A transmitting load day whose entries are blocked says so once a day; a same-day re-run,
// told "no e-mail" by the first stage, sends none.
TEST_F(PlanTest, BlockedLoadDayAlertsOnceAndNeverOnARerun) {
  candidate("AAA");
  auto blocked_alerts = [&] { return alerts_starting("AVWAP LOAD DAY (QQQ closed").size(); };
  auto load_day = [&] {
    DecisionInputs in = inputs();
    in.transmit = true;
    in.load_day_state.load_day = true;
    in.load_day_state.line = "main";
    in.load_day_state.z = 0.05;
    in.load_day_state.dist_sigma = 0.05;
    in.excess_liquidity_block = true;
    in.entry_block_reasons = {"ExcessLiquidity unreadable with leverage allowed (margin mode)"};
    return in;
  };
  DecisionInputs rerun = load_day();
  rerun.same_day_rerun = "sivra_v1_4_entries_committed_2026-06-04.flag";
  plan_decisions_v1_4(rerun, clock);
  EXPECT_EQ(blocked_alerts(), 0u);

  for (int cycle = 0; cycle < 2; ++cycle) {
    DecisionInputs in = load_day();
    plan_decisions_v1_4(in, clock);
  }
  const auto alerts = alerts_starting("AVWAP LOAD DAY (QQQ closed");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message,
            "AVWAP LOAD DAY (QQQ closed +0.05 sigma from its main anchored-VWAP line) but ENTRIES ARE BLOCKED this "
            "cycle: ExcessLiquidity unreadable with leverage allowed (margin mode). NOTHING was loaded; exits, de-risk "
            "trims and stop repair ran normally.");
  EXPECT_EQ(alerts[0].payload["alert_level"], "important");
  EXPECT_EQ(alerts[0].payload["avwap_line"], "main");
}

}  // namespace
}  // namespace orvik::live
