// The plan stage's entries: the committed-day flag, the open-risk cap and its lockout
// alerts, the margin gate, the AVWAP load day and the short-symbol guard, on hand-built
// working values of an offline cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/cycle/plan_fixture.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"
#include "orvik_trader/live/v1_4/state/week_state.h"

namespace orvik::live {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::PlanTest;

class EntriesTest : public PlanTest {
 protected:
  void strict_csv(const std::string& rows) {
    test_support::write_text(week / "01_active_watchlist" / "paper_trade_watchlist_active_2026-06-01_STRICT.csv",
                             "ticker,exchange\n" + rows);
  }
  static void make_load_day(DecisionInputs& in) {
    in.load_day_state.load_day = true;
    in.load_day_state.line = "main";
    in.load_day_state.z = 0.05;
    in.load_day_state.dist_sigma = 0.05;
  }
};

TEST_F(EntriesTest, TransmittingCycleCommitsTheDayEvenWhenEverythingIsSkipped) {
  for (const char* symbol : {"AAA", "BBB"}) {
    watchlist.push_back(symbol);
    candle(symbol, "100");
    history(symbol);  // no zone file
  }
  for (const bool transmit : {false, true}) {
    SCOPED_TRACE(transmit);
    events.clear();
    DecisionInputs in = inputs();
    in.transmit = transmit;
    const DecisionPlan plan = plan_decisions_v1_4(in, clock);
    EXPECT_TRUE(plan.entries_allowed);
    EXPECT_TRUE(plan.orders.empty());
    for (const char* symbol : {"AAA", "BBB"}) EXPECT_THAT(row(plan, symbol)->reason, StartsWith("missing V1.4 zone file: "));
    EXPECT_EQ(decision_already_ran_today(config, "2026-06-04").empty(), !transmit);
    const auto unzoned = alerts_starting("UNZONED WATCHLIST SYMBOLS (2/2): AAA, BBB — these are SILENTLY SKIPPED");
    ASSERT_EQ(unzoned.size(), 1u);
    EXPECT_EQ(unzoned[0].payload["unzoned_symbols"], json::array({"AAA", "BBB"}));
    EXPECT_EQ(unzoned[0].payload["week_dir"], "June 1, 2026 week V1.3");
  }
  EXPECT_TRUE(said("ZONE GUARD: 2/2 watchlist symbols have no 1d zone file: AAA, BBB"));
}

// The held book risks 600 of the 800 cap (4 % of 20 000); each candidate buys 29 shares
// 4.55 above its stop (131.95). The first fits, the second would take the book to 863.90.
TEST_F(EntriesTest, CandidatesShareTheOpenRiskRoom) {
  hold("HELD", 60, "100.00", "90.00");
  candidate("AAA");
  candidate("BBB");
  DecisionInputs in = inputs();
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);
  EXPECT_TRUE(said("V1.4 open risk: 600.00 of 800.00 (3.00% of equity; cap 4.0%, entry basis)."));

  const SignalDecision* first = row(plan, "AAA");
  EXPECT_EQ(first->action, "BUY");
  EXPECT_EQ(first->quantity, 29);
  const SignalDecision* second = row(plan, "BBB");
  EXPECT_EQ(second->action, "SKIP");
  EXPECT_EQ(second->reason,
            "open-risk cap (4.0% of equity, entry basis): projected book stop-risk 863.90 (4.32% of equity) exceeds "
            "the 4.0% cap");
  EXPECT_TRUE(said("V1.4 OPEN-RISK CAP: BBB entry skipped — projected book stop-risk 863.90"));
  ASSERT_EQ(plan.orders.size(), 1u);
  EXPECT_EQ(plan.orders[0].symbol, "AAA");

  ASSERT_TRUE(plan.planned_positions.contains("AAA"));
  EXPECT_FALSE(plan.planned_positions.contains("BBB"));
  const V13ManagedPosition& p = plan.planned_positions.at("AAA");
  EXPECT_EQ(p.quantity, 29);
  EXPECT_EQ(p.entry_date, "2026-06-04");
  EXPECT_EQ(p.entry_price, "100.25");
  EXPECT_EQ(p.zone_id, "z1");
  EXPECT_EQ(p.zone_low, "96.00");
  EXPECT_EQ(p.structural_stop, "95.70");
  EXPECT_EQ(p.initial_stop, "95.70");
  EXPECT_EQ(p.risk_dollars_at_entry, "131.95");
  EXPECT_EQ(p.risk_budget_pct, "0.0065975");
  EXPECT_EQ(p.notes, "created by Sivra V1.4 decision cycle");
  EXPECT_EQ(p.entry_path, "");
  EXPECT_EQ(p.stop_status, "unknown");
  EXPECT_EQ(plan.planned_positions.at("HELD"), held.at("HELD"));
}

TEST_F(EntriesTest, SharesBeingSoldTodayCarryNoOpenRisk) {
  V13ManagedPosition& selling = hold("HELD", 60, "100.00", "90.00");
  selling.zone_low = "101.00";  // the close is below the zone: an exit
  candidate("AAA");
  candidate("BBB");
  DecisionInputs in = inputs();
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);
  EXPECT_TRUE(said("V1.4 open risk: 0.00 of 800.00"));
  EXPECT_EQ(row(plan, "AAA")->action, "BUY");
  EXPECT_EQ(row(plan, "BBB")->action, "BUY");
  ASSERT_EQ(plan.orders.size(), 3u);
  EXPECT_EQ(plan.orders[0].action, "SELL");
}

// 4.1 % of equity at stake in the book locks entries out: one e-mail for the episode, one
// when it ends at 3.5 %.
TEST_F(EntriesTest, BookLockoutAlertsOnceAndClearsOnce) {
  candidate("AAA");
  for (const std::int64_t shares : {82, 82, 70}) {
    SCOPED_TRACE(shares);
    hold("HELD", shares, "100.00", "90.00");
    DecisionInputs in = inputs();
    const DecisionPlan plan = plan_decisions_v1_4(in, clock);
    EXPECT_EQ(row(plan, "AAA")->action, "SKIP");
    EXPECT_THAT(row(plan, "AAA")->reason, HasSubstr("exceeds the 4.0% cap"));
  }
  const auto locked = alerts_starting("OPEN-RISK CAP: the held book's own stop-risk");
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_THAT(locked[0].message, StartsWith("OPEN-RISK CAP: the held book's own stop-risk 820.00 (4.10% of equity) is "
                                            "at or above the 4.0% cap (800.00) BEFORE any candidate is considered"));
  EXPECT_EQ(locked[0].payload["alert_level"], "important");
  const auto cleared = alerts_starting("OPEN-RISK CAP CLEARED");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_THAT(cleared[0].message, StartsWith("OPEN-RISK CAP CLEARED: the held book's stop-risk 700.00 (3.50% of "
                                             "equity) is back under the 4.0% cap (800.00), leaving 100.00 of headroom."));
  EXPECT_FALSE(_open_risk_lockout_alerted());
}

TEST_F(EntriesTest, UnmeasurableBookBlocksEveryCandidate) {
  hold("NOPRICE", 10, "", "90.00");
  candles.erase("NOPRICE");
  candidate("AAA");
  DecisionInputs in = inputs();
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);
  EXPECT_EQ(row(plan, "AAA")->reason,
            "open-risk cap (4.0% of equity, entry basis): the held book's aggregate stop-risk could not be measured "
            "(['NOPRICE'])");
  EXPECT_EQ(alerts_starting("OPEN-RISK CAP: 1 managed position(s) ['NOPRICE'] have no usable entry price").size(), 1u);
}

// Equity 100 000, a 200-share entry at 100.00 (notional 20 000) without a what-if: the hit
// is 0.50 x 20 000. With 30 000 of excess liquidity the projection of 20 000 is below the
// 25 000 floor; with 40 000 the first entry passes and leaves too little for a second.
TEST_F(EntriesTest, MarginGateProjectsEachEntryOnTheRoomLeft) {
  config.limits.account_equity = Decimal(100000);
  config.limits.max_position_notional_pct = decimal_from("0.20");
  for (const char* symbol : {"AAA", "BBB"}) {
    watchlist.push_back(symbol);
    candle(symbol, "99.75", "98.00");
    zone(symbol, "98.50", "99.50");
    history(symbol);
  }
  {
    DecisionInputs in = inputs();
    in.watchlist = {"AAA"};
    in.cycle_excess_liquidity = Decimal(30000);
    const DecisionPlan plan = plan_decisions_v1_4(in, clock);
    EXPECT_EQ(row(plan, "AAA")->reason,
              "margin gate (projection): opening would drop projected ExcessLiquidity below 25% of NetLiq");
    const auto alerts = alerts_starting("MARGIN GATE (projection): AAA skipped");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message,
              "MARGIN GATE (projection): AAA skipped — projected ExcessLiquidity 20000.00 < floor 25000.00 (25% of "
              "NetLiq) after entry");
    EXPECT_EQ(alerts[0].payload["excess_liquidity_hit"], "10000.00");
    EXPECT_EQ(alerts[0].payload["source"], "projection");
    EXPECT_EQ(in.cycle_el_consumed, Decimal(0));
  }
  DecisionInputs in = inputs();
  in.cycle_excess_liquidity = Decimal(40000);
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);
  EXPECT_EQ(row(plan, "AAA")->action, "BUY");
  EXPECT_EQ(row(plan, "AAA")->quantity, 200);
  EXPECT_EQ(row(plan, "BBB")->action, "SKIP");
  EXPECT_THAT(row(plan, "BBB")->reason, StartsWith("margin gate (projection)"));
  EXPECT_EQ(in.cycle_el_consumed, Decimal(10000));
}

// On a load day the gate's stops are said per name and e-mailed once, as a group.
TEST_F(EntriesTest, LoadDayMarginGateStopsAreReportedTogether) {
  config.limits.account_equity = Decimal(100000);
  config.limits.max_position_notional_pct = decimal_from("0.20");
  strict_csv("AAA,NASDAQ\n");
  watchlist.push_back("AAA");
  candle("AAA", "99.75", "98.00");
  zone("AAA", "98.50", "99.50");
  history("AAA");
  DecisionInputs in = inputs();
  in.cycle_excess_liquidity = Decimal(30000);
  make_load_day(in);
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);
  EXPECT_THAT(row(plan, "AAA")->reason, StartsWith("margin gate (projection)"));
  EXPECT_TRUE(said("MARGIN GATE (projection): AAA skipped — projected ExcessLiquidity 20000.00 < floor 25000.00"));
  EXPECT_TRUE(alerts_starting("MARGIN GATE (projection)").empty());
  const auto alerts = alerts_starting("MARGIN GATE: the AVWAP load was stopped");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message,
            "MARGIN GATE: the AVWAP load was stopped by the margin gate on 1 of 1 eligible name(s) (['AAA']); opening "
            "them would have taken projected ExcessLiquidity below 25% of NetLiquidation.");
  EXPECT_EQ(alerts[0].payload["symbols"], json::array({"AAA"}));
}

// A load day buys the Nasdaq-listed names with the regime test off and the daily cap lifted
// to the position cap, and e-mails the plan once a day.
TEST_F(EntriesTest, LoadDayLoadsTheNasdaqNames) {
  strict_csv("AAA,NASDAQ\nBBB,NYSE\nDDD,NASDAQ\n");
  for (const char* symbol : {"AAA", "BBB", "CCC", "DDD"}) candidate(symbol);
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    DecisionInputs in = inputs();
    in.transmit = true;
    in.market_regime.risk_label = "risk_off";
    in.risk_assessment.max_new_entries = 1;
    make_load_day(in);
    const DecisionPlan plan = plan_decisions_v1_4(in, clock);
    EXPECT_TRUE(plan.entries_allowed);
    for (const char* symbol : {"AAA", "DDD"}) {
      const SignalDecision* d = row(plan, symbol);
      EXPECT_EQ(d->action, "BUY") << symbol;
      EXPECT_THAT(d->reason, StartsWith("AVWAP max-load (main, close): V1.4 entry risk-sized")) << symbol;
      const V13ManagedPosition& p = plan.planned_positions.at(symbol);
      EXPECT_EQ(p.entry_path, "avwap_load");
      EXPECT_EQ(p.notes, "created by Sivra V1.4 decision cycle (AVWAP load: main line, z=+0.05)");
    }
    EXPECT_EQ(row(plan, "BBB")->reason, "AVWAP max-load: not Nasdaq-listed (exchange=NYSE, source=row)");
    EXPECT_EQ(row(plan, "CCC")->reason, "AVWAP max-load: not Nasdaq-listed (exchange=unknown, source=missing)");
    EXPECT_EQ(rows_of(plan, "BBB"), 1u);
  }
  EXPECT_TRUE(said("V1.4 AVWAP load day: prospective open-risk cap lifted for this cycle; the margin (EL) gate still "
                   "applies."));
  EXPECT_TRUE(said("V1.4 AVWAP load day: 2 eligible Nasdaq-listed name(s) ['AAA', 'DDD'] of 4 on the watchlist; "
                   "exchange unknown, never loaded: ['CCC']; QQQ history from the cache."));
  const auto announced = alerts_starting("AVWAP LOAD DAY: QQQ closed +0.05 sigma");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_THAT(announced[0].message,
              HasSubstr(" This cycle: 2 eligible Nasdaq-listed name(s) ['AAA', 'DDD']; exchange unknown, never loaded: "
                        "['CCC']"));
  EXPECT_EQ(announced[0].payload["eligible"], json::array({"AAA", "DDD"}));
  EXPECT_EQ(announced[0].payload["unknown_exchange"], json::array({"CCC"}));
  EXPECT_EQ(announced[0].payload["alert_level"], "important");
}

TEST_F(EntriesTest, LoadDayStopsSizingAMinuteBeforeTheWindowEnds) {
  strict_csv("AAA,NASDAQ\nDDD,NASDAQ\n");
  candidate("AAA");
  candidate("DDD");
  clock.set(test_support::eastern(2026, 6, 4, 15, 59, 5));
  DecisionInputs in = inputs();
  in.transmit = true;
  make_load_day(in);
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);
  for (const char* symbol : {"AAA", "DDD"})
    EXPECT_EQ(row(plan, symbol)->reason,
              "AVWAP load: order-window budget exhausted - this name was not sized this cycle");
  const auto alerts = alerts_starting("AVWAP LOAD DAY: the 15:55 order window ran short");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message,
            "AVWAP LOAD DAY: the 15:55 order window ran short - the load stopped after 0 entries; the remaining "
            "eligible names were not sized. Exits, de-risk trims and stop repair are unaffected.");
  EXPECT_EQ(alerts[0].payload["approved"], 0);
  EXPECT_TRUE(plan.orders.empty());
}

TEST_F(EntriesTest, LoadDayWithoutTheStrictWatchlistLoadsNothing) {
  candidate("AAA");
  candidate("BBB");
  DecisionInputs in = inputs();
  in.transmit = true;
  make_load_day(in);
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);
  for (const char* symbol : {"AAA", "BBB"})
    EXPECT_EQ(row(plan, symbol)->reason, "AVWAP max-load: not Nasdaq-listed (exchange=unknown, source=missing)");
  EXPECT_TRUE(plan.orders.empty());
  const auto alerts = alerts_starting("AVWAP LOAD DAY but the week's STRICT watchlist CSV (ticker/exchange) could not "
                                      "be read - no name is known to be Nasdaq-listed, so nothing is loaded");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].payload["week_dir"], "June 1, 2026 week V1.3");
  EXPECT_TRUE(alerts_starting("AVWAP LOAD DAY: QQQ closed").empty());
}

// The short guard comes before every other test and leaves the name one row, also where a
// load day's plan would have given it one of its own (here: not Nasdaq-listed).
TEST_F(EntriesTest, ShortSymbolIsSkippedFirst) {
  strict_csv("SHRT,NYSE\n");
  watchlist.push_back("SHRT");
  candle("SHRT", "100");  // no zone file, no history
  for (const bool load_day : {false, true}) {
    SCOPED_TRACE(load_day);
    DecisionInputs in = inputs();
    in.short_symbols = {"SHRT"};
    if (load_day) make_load_day(in);
    const DecisionPlan plan = plan_decisions_v1_4(in, clock);
    ASSERT_EQ(rows_of(plan, "SHRT"), 1u);
    EXPECT_EQ(row(plan, "SHRT")->reason,
              "the account is SHORT this symbol (see the UNEXPECTED SHORT alert) -- no entry until it is closed");
    EXPECT_EQ(row(plan, "SHRT")->reference_price, decimal_from("100"));
  }
}

// Names whose shares are not all the bot's, or where an old SELL may still work, pass every
// entry rule and are still skipped: a DoNotManage name (in the investor's dotted form), a
// name the broker holds outside the book, and a name with a cancel queued and unproven.
TEST_F(EntriesTest, NamesTheBotMustNotBuyIntoAreSkippedWithTheirCause) {
  for (const char* symbol : {"DNM", "OUT", "QUE", "AAA"}) candidate(symbol);
  _record_pending_cancel(config, clock, "QUE", json(4242), {}, "stop");
  DecisionInputs in = inputs();
  in.do_not_manage = {do_not_manage_form("dnm")};
  in.held_outside_book = {{"OUT", 100}};
  const DecisionPlan plan = plan_decisions_v1_4(in, clock);
  EXPECT_EQ(row(plan, "DNM")->reason, "on the DoNotManage list -- the bot never buys, stops or sells it");
  EXPECT_EQ(row(plan, "OUT")->reason,
            "the account already holds 100 sh that are not in the bot's book -- no entry into shares it does not "
            "manage");
  EXPECT_EQ(row(plan, "QUE")->reason,
            "order(s) 4242 of this symbol are still queued for cancel and not yet proven gone -- no entry until they "
            "are");
  for (const char* symbol : {"DNM", "OUT", "QUE"}) {
    EXPECT_EQ(row(plan, symbol)->action, "SKIP") << symbol;
    EXPECT_FALSE(plan.planned_positions.contains(symbol)) << symbol;
  }
  EXPECT_EQ(row(plan, "AAA")->action, "BUY");
}

}  // namespace
}  // namespace orvik::live
