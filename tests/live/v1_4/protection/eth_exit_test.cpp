#include <gtest/gtest.h>

#include "orvik_trader/live/v1_4/protection/eth_exit.h"

namespace orvik::live::testing {
namespace {

broker::Quote q(const char* bid, const char* ask, bool delayed = false, std::optional<double> age = 1.0) {
  broker::Quote out;
  out.symbol = "AAPL";
  out.bid = Decimal::from_string(bid);
  out.ask = Decimal::from_string(ask);
  out.delayed = delayed;
  out.age_seconds = age;
  return out;
}

struct GateCase {
  const char* name;
  std::optional<broker::Quote> quote;
  bool usable;
  const char* reason;
};

class QuoteGateTable : public ::testing::TestWithParam<GateCase> {};

TEST_P(QuoteGateTable, FirstFailingTestGivesTheReason) {
  const GateCase c = GetParam();
  const QuoteGate g = eth_liquidity_ok(c.quote, decimal_from("100"), V13RiskRules{});
  EXPECT_EQ(g.usable, c.usable);
  EXPECT_EQ(g.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Quotes, QuoteGateTable,
    ::testing::Values(
        GateCase{"None", std::nullopt, false, "no quote"},
        // A delayed quote never passes, even with tight live-looking prices.
        GateCase{"Delayed", q("10.00", "10.01", true), false, "delayed quote (no live ETH market data) - alert/defer only"},
        GateCase{"ZeroBid", q("0", "10.01"), false, "missing/zero bid or ask"},
        GateCase{"Crossed", q("10.05", "10.00"), false, "crossed/locked market (bid 10.05 >= ask 10.00)"},
        GateCase{"Locked", q("10.00", "10.00"), false, "crossed/locked market (bid 10.00 >= ask 10.00)"},
        GateCase{"Stale", q("10.00", "10.01", false, 6.4), false, "stale quote (6s old)"},
        GateCase{"AgeAtTheLimit", q("10.00", "10.01", false, 5.0), true, "ok (spread 0.10%)"},
        GateCase{"NoAgeKnown", q("10.00", "10.01", false, std::nullopt), true, "ok (spread 0.10%)"},
        GateCase{"SpreadJustInside", q("10.00", "10.10"), true, "ok (spread 1.00%)"},
        GateCase{"SpreadTooWide", q("10.00", "10.11"), false, "spread 1.09% > max 1.00%"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BreachCase {
  const char* name;
  const char* bid;
  const char* ask;
  bool breaching;
};

class BreachTable : public ::testing::TestWithParam<BreachCase> {};

TEST_P(BreachTable, NeedsTheBidBelowTheBufferAndTheMidAtTheStop) {
  const BreachCase c = GetParam();
  const BreachVerdict v = evaluate_eth_stop_trigger(q(c.bid, c.ask), decimal_from("100.00"), V13RiskRules{},
                                                    std::nullopt, 1000.0);
  EXPECT_FALSE(v.confirmed);
  EXPECT_EQ(v.breach.count, c.breaching ? 1 : 0) << v.reason;
}

INSTANTIATE_TEST_SUITE_P(Quotes, BreachTable,
                         ::testing::Values(BreachCase{"BidAtThreshold", "99.75", "99.78", true},
                                           BreachCase{"BidBelow", "99.74", "99.80", true},
                                           BreachCase{"BidAboveThreshold", "99.76", "99.78", false},
                                           // bid low enough but the mid is above the stop
                                           BreachCase{"WideAskLiftsMid", "99.70", "100.40", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EthTrigger, SixthSampleTenSecondsApartIsTheFirstToConfirm) {
  const V13RiskRules rules;
  std::optional<BreachRecord> rec;
  int confirmed_at = 0;
  for (int i = 1; i <= 7 && !confirmed_at; ++i) {
    const BreachVerdict v =
        evaluate_eth_stop_trigger(q("99.00", "99.10"), decimal_from("100.00"), rules, rec, 500.0 + 10.0 * (i - 1));
    rec = v.breach;
    if (i == 3) {
      EXPECT_EQ(v.reason, "breach building (3/3 samples, 20/45s)");
    }
    if (v.confirmed) {
      confirmed_at = i;
      EXPECT_EQ(v.reason, "CONFIRMED ETH breach: bid 99.00 <= 99.75, mid 99.05 <= stop 100.00 (6 samples / 50s)");
    }
  }
  EXPECT_EQ(confirmed_at, 6);
}

TEST(EthTrigger, ANonBreachingSampleStartsTheCountAgain) {
  const V13RiskRules rules;
  BreachVerdict v = evaluate_eth_stop_trigger(q("99.00", "99.10"), decimal_from("100"), rules, std::nullopt, 0.0);
  v = evaluate_eth_stop_trigger(q("99.00", "99.10"), decimal_from("100"), rules, v.breach, 10.0);
  EXPECT_EQ(v.breach.count, 2);
  v = evaluate_eth_stop_trigger(q("100.10", "100.20"), decimal_from("100"), rules, v.breach, 20.0);
  EXPECT_EQ(v.breach, BreachRecord{});
  EXPECT_EQ(v.reason, "not breaching (bid 100.10, mid 100.15, stop 100)");
  v = evaluate_eth_stop_trigger(q("99.00", "99.10"), decimal_from("100"), rules, v.breach, 30.0);
  EXPECT_EQ(v.breach.count, 1);
  EXPECT_EQ(v.breach.since, 30.0);
}

TEST(EthTrigger, QuoteAtOrBelowTheStopNeedsNoBuffer) {
  const Decimal stop = decimal_from("100");
  EXPECT_TRUE(_eth_quote_below_stop(q("100.00", "100.50"), stop));
  EXPECT_TRUE(_eth_quote_below_stop(q("99.90", "100.05"), stop));
  EXPECT_FALSE(_eth_quote_below_stop(q("100.01", "100.05"), stop));
  EXPECT_FALSE(_eth_quote_below_stop(std::nullopt, stop));
  EXPECT_FALSE(_eth_quote_below_stop(q("99", "99.1"), Decimal(0)));
  // Without an ask the bid stands for the mid.
  EXPECT_TRUE(_eth_quote_below_stop(q("99.50", "0"), stop));
}

}  // namespace
}  // namespace orvik::live::testing
