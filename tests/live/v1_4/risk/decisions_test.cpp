// The entry decision's gates in their order, the exit decision's exits-only and missing-price
// forms, and the submission order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "live/strategy_fixtures.h"
#include "orvik_trader/live/v1_4/risk/decisions.h"

namespace orvik::live {
namespace {

using test::candle;
using test::ymd;

// Percentages come in as text and go through decimal_from, so that no binary rounding enters the
// sizing.
V13RiskAssessment assessment(const char* mode, const char* budget, std::int64_t entries, bool allow, bool exits_only,
                             std::vector<std::string> reasons) {
  V13RiskAssessment a;
  a.mode = mode;
  a.risk_budget_pct = decimal_from(budget);
  a.max_new_entries = entries;
  a.allow_new_entries = allow;
  a.exits_only = exits_only;
  a.reasons = std::move(reasons);
  return a;
}

ZoneTable support_zone() {
  ZoneTable t;
  // Cells are matched to columns by position, so a column added here needs a value at the same
  // place in the row.
  t.columns = {"zone_id",     "zone_type",      "status",           "role",       "low", "high",
               "center",      "strength_score", "probability_score", "touch_count"};
  t.rows = {{"z7", "support", "active", "support", "96.00", "98.00", "97.00", "0.8", "0.7", "3"}};
  return t;
}

// The defaults pass every gate: the day's low of 97 dips into the 96 to 98 zone and the close of
// 100 is above it. A test then changes just the inputs its gate depends on.
struct EntryInputs {
  std::string symbol = "AAPL";
  DailyCandle day = candle("AAPL", ymd(2026, 6, 4), "99", "101", "97", "100");
  ZoneTable snapshot = support_zone();
  MarketRegimeSnapshot regime;
  ManagedBook book;
  std::int64_t approved_so_far = 0;
  V13Config config;
  V13RiskAssessment risk = assessment("normal", "0.0075", 4, true, false, {"risk mode normal"});
  DailyPriceTable history = test::flat_history("AAPL", ymd(2026, 4, 1), 60, 100.0);
  EntryInputs() {
    config.limits.account_equity = Decimal(20000);
    // Cash is far above equity so that buying power does not limit the size unless a test lowers
    // it.
    config.limits.total_cash_value = Decimal(1000000);
    config.limits.max_open_positions = 14;
  }
  SignalDecision decide(SizingTrace* trace = nullptr) const {
    return build_entry_decision_v1_4(symbol, day, snapshot, regime, book, approved_so_far, config, risk, history,
                                     std::nullopt, 1, 15, 0.0, std::nullopt, trace);
  }
};

TEST(EntryDecision, APassingCandidateIsABuyPricedOffTheCloseWithTheZoneStop) {
  const EntryInputs in;
  const SignalDecision d = in.decide();
  EXPECT_EQ(d.action, "BUY");
  EXPECT_TRUE(d.approved);
  // The buy limit sits 0.25 above the close of 100, which lets the order fill slightly above the
  // reference price.
  EXPECT_EQ(d.limit_price, decimal_from("100.25"));
  // 6000 / 100.25 is 59.85, rounded down to whole shares.
  EXPECT_EQ(d.quantity, 59);  // the rank-1 notional cap of 6 000
  EXPECT_EQ(d.reason, "V1.4 entry risk-sized from limit 100.25 to hard stop 95.70; risk_mode=normal");
  EXPECT_EQ(d.zone_id, "z7");
  EXPECT_EQ(d.zone_low, decimal_from("96.00"));
  EXPECT_EQ(d.reference_price, decimal_from("100"));
}

TEST(EntryDecision, GatesFailInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(EntryInputs&)> change;
    std::string reason;
  };
  // Several cases make a later gate fail too. The expected reason then shows which gate answered
  // first, so reordering the gates breaks the test.
  const Case cases[] = {
      // The data gate comes before the held-position gate.
      {"warned candle of a held symbol",
       [](EntryInputs& in) {
         in.day.data_warning = "IBKR bars stale";
         in.book["AAPL"].quantity = 5;
       },
       "stale/delayed intraday data - entry BLOCKED: IBKR bars stale"},
      {"held", [](EntryInputs& in) { in.book["AAPL"].quantity = 5; }, "already have managed position"},
      {"risk blocks",
       [](EntryInputs& in) {
         // No entries are left either, yet the risk reasons win, joined by "; " in their given
         // order.
         in.risk.allow_new_entries = false;
         in.risk.reasons = {"weekly drawdown 4.1%", "cooldown"};
         in.risk.max_new_entries = 0;
       },
       "weekly drawdown 4.1%; cooldown"},
      {"regime blocks",
       [](EntryInputs& in) {
         in.regime.allowed_for_entries = false;
         in.risk.max_new_entries = 0;
       },
       "market regime blocks entries"},
      {"book full",
       [](EntryInputs& in) {
         // Fourteen other symbols reach the position limit while AAPL itself is not held. The
         // emptied zone table would fail later, so the book limit must be checked before the
         // zones.
         for (int i = 0; i < 14; ++i) in.book["S" + std::to_string(i)].quantity = 1;
         in.snapshot = ZoneTable{};
       },
       "max open positions reached"},
      {"no entries left", [](EntryInputs& in) { in.risk.max_new_entries = 0; },
       "V1.4 max new entries reached after risk governor"},
      {"no touched zone", [](EntryInputs& in) { in.day = candle("AAPL", ymd(2026, 6, 4), "104", "106", "103", "105"); },
       "no eligible touched zone with close above zone high"},
      {"no cash", [](EntryInputs& in) { in.config.limits.total_cash_value = Decimal(50); },
       "position size is zero after V1.4 risk/exposure/buying-power limits"},
      {"below minimum notional", [](EntryInputs& in) { in.config.limits.total_cash_value = decimal_from("401"); },
       "position notional below minimum"},
      {"risk rule leaves nothing",
       [](EntryInputs& in) {
         // 0.00001 of 20000 is 0.20, less than the 4.55 at risk on one share. The minimum notional
         // is set to zero so that it cannot be the reason for the skip.
         in.config.risk_rules.max_initial_risk_pct = decimal_from("0.00001");
         in.config.limits.min_position_notional = Decimal(0);
       },
       "initial risk cap: 0.001% would need < 1 share"},
  };
  for (const auto& c : cases) {
    // Fresh inputs for each case, so one change cannot leak into the next.
    EntryInputs in;
    c.change(in);
    const SignalDecision d = in.decide();
    EXPECT_EQ(d.action, "SKIP") << c.name;
    EXPECT_FALSE(d.approved) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.quantity, 0) << c.name;
  }
}

TEST(EntryDecision, AMissingCloseIsSkippedWithADataWarningAndNeverPriced) {
  EntryInputs in;
  // A close of zero stands for a missing price. The limit must stay empty, not become a price
  // derived from zero.
  in.day.close = Decimal(0);
  const SignalDecision d = in.decide();
  EXPECT_EQ(d.action, "SKIP");
  EXPECT_THAT(d.reason, ::testing::StartsWith("DATA WARNING: no usable price for AAPL"));
  EXPECT_FALSE(d.limit_price);
}

TEST(EntryDecision, AShrunkQuantityIsBoughtAndTheTraceHoldsTheChangedResult) {
  EntryInputs in;
  in.config.risk_rules.max_initial_risk_pct = ADOPTED_MAX_INITIAL_RISK_PCT;
  in.config.risk_rules.max_initial_risk_pct_if_stop_gt = ADOPTED_MAX_INITIAL_RISK_PCT_IF_STOP_GT;
  in.config.limits.min_position_notional = Decimal(0);
  SizingTrace trace;
  // Filled beforehand with an unchanged one-share result, so the checks below can only pass if the
  // call replaces it.
  trace.risk_rule = EntryRiskRuleResult(1, 1, std::nullopt, std::nullopt, std::nullopt, Decimal(0));
  const SignalDecision d = in.decide(&trace);
  EXPECT_EQ(d.action, "BUY");
  ASSERT_TRUE(trace.risk_rule);
  EXPECT_TRUE(trace.risk_rule->changed());
  EXPECT_EQ(trace.risk_rule->cap, "shrink");
  EXPECT_EQ(d.quantity, trace.risk_rule->quantity_out);
  // The risk per share is 100.25 - 95.70 = 4.55, and 80 / 4.55 = 17.58 rounds down to 17, well
  // under the 59 that the notional cap allows.
  EXPECT_EQ(d.quantity, 17);  // floor(80 / 4.55)

  // An earlier gate leaves no stale result behind.
  in.risk.max_new_entries = 0;
  // This call stops before sizing. The trace must be cleared at the start, or the caller would
  // read the earlier shrink as belonging to this decision.
  in.decide(&trace);
  EXPECT_FALSE(trace.risk_rule);
}

// Only the zone low varies: the exit rule compares the close with it, so the argument alone
// decides between hold and sell.
V13ManagedPosition held(const char* zone_low) {
  V13ManagedPosition p;
  p.symbol = "MSFT";
  p.quantity = 10;
  p.entry_date = "2026-05-20";
  p.entry_price = "100.00";
  p.zone_low = zone_low;
  p.zone_high = "99.00";
  p.zone_center = "98.00";
  p.structural_stop = "96.50";
  return p;
}

TEST(ExitDecision, ExitsOnlyModeExplainsAHoldButStillSellsBelowTheZone) {
  V13Config config;
  V13RiskAssessment risk = assessment("exits_only", "0", 0, false, true, {"daily drawdown 4.2%"});
  const DailyPriceTable history = test::flat_history("MSFT", ymd(2026, 5, 20), 15, 101.0);
  const DailyCandle day = candle("MSFT", ymd(2026, 6, 4), "101", "102", "100", "101");

  // The close of 101 is above the zone low of 97, so no exit applies. The risk mode supplies the
  // reason text but does not force a sale.
  const SignalDecision hold = build_exit_decision_v1_4(held("97.00"), day, {}, history, config, risk);
  EXPECT_EQ(hold.action, "HOLD");
  EXPECT_FALSE(hold.approved);
  EXPECT_EQ(hold.reason,
            "V1.4 exits-only risk mode active; no forced sale without price/regime exit: daily drawdown 4.2%");
  EXPECT_EQ(hold.reference_price, decimal_from("101"));

  // A zone low of 101.50 puts the same close below the zone. The exit is approved although the
  // mode blocks entries, with a limit 0.25 under the close.
  const SignalDecision sell = build_exit_decision_v1_4(held("101.50"), day, {}, history, config, risk);
  EXPECT_EQ(sell.action, "SELL");
  EXPECT_TRUE(sell.approved);
  EXPECT_EQ(sell.reason, "3:55 close below entry zone low");
  EXPECT_EQ(sell.limit_price, decimal_from("100.75"));
}

TEST(ExitDecision, AMissingCloseNeverBecomesASellLimitOfZero) {
  const DailyCandle day = candle("MSFT", ymd(2026, 6, 4), "0", "0", "0", "0");
  const DailyPriceTable history = test::flat_history("MSFT", ymd(2026, 5, 20), 15, 101.0);
  // Zero is below the zone low of 101.50, so the zone rule would sell here. The price check has to
  // come first for the result to be a hold without a limit.
  const SignalDecision d = build_exit_decision_v1_4(held("101.50"), day, {}, history, V13Config{}, V13RiskAssessment{});
  EXPECT_EQ(d.action, "HOLD");
  EXPECT_FALSE(d.approved);
  EXPECT_FALSE(d.limit_price);
  EXPECT_THAT(d.reason, ::testing::HasSubstr("DATA WARNING: no usable price for MSFT"));
}

TEST(Submission, SellsGoFirstAndKeepTheirOrder) {
  const std::vector<SignalDecision> in = {
      {"A", "BUY", true, ""}, {"B", "SELL", true, ""}, {"C", "BUY", true, ""}, {"D", "SELL", true, ""}};
  std::vector<std::string> order;
  for (const auto& d : _ordered_for_submission(in)) order.push_back(d.symbol);
  // Sells move to the front, but B stays before D and A before C. A sort that does not keep equal
  // items in order could break this.
  EXPECT_THAT(order, ::testing::ElementsAre("B", "D", "A", "C"));
}

}  // namespace
}  // namespace orvik::live
