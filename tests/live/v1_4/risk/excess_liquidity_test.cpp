// Margin figures in US dollars and the trim order and amounts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/strategy_fixtures.h"
#include "orvik_trader/live/v1_4/risk/excess_liquidity.h"

namespace orvik::live {
namespace {

using ::testing::ElementsAre;
using test::candle;
using test::ymd;

// A stopped position gets both an order id and a live status, because the confirmation check needs
// the two together. Empty zone_low and stop texts mean that no level is known.
V13ManagedPosition position(const char* symbol, std::int64_t qty, const char* entry, bool stopped,
                            const char* zone_low = "", const char* stop = "") {
  V13ManagedPosition p;
  p.symbol = symbol;
  p.quantity = qty;
  p.entry_price = entry;
  p.zone_low = zone_low;
  p.structural_stop = stop;
  if (stopped) {
    p.stop_order_id = "41";
    p.stop_status = "submitted";
  }
  return p;
}

// The score adds 300 x maintenance / net liquidation, 200 x value / net liquidation, 1000 for a
// missing stop and 600 for a price below the zone low. A has 15 + 20 + 1000, C has 12 + 16 + 600.
// Each sale is taken to free value x 0.50.
TEST(DeriskTrim, WorstFirstUntilTheProjectionReachesTheTarget) {
  // Net liquidation 100 000, ExcessLiquidity 12 000, target 25 000, maintenance rate 0.50.
  ManagedBook book;
  book["A"] = position("A", 100, "100", false);                   // 10 000, no stop: 1035
  book["B"] = position("B", 300, "100", true);                    // 30 000: 105
  book["C"] = position("C", 80, "100", true, "101.00", "95.00");  // 8 000 below its zone low: 628
  const auto candles = [](const std::string& s) -> std::optional<DailyCandle> {
    return candle(s, ymd(2026, 6, 4), "100", "100", "100", "100");
  };
  const auto no_history = [](const std::string&) -> std::optional<DailyPriceTable> { return std::nullopt; };
  const Decimal rate = decimal_from("0.50");

  EXPECT_EQ(compute_trim_candidate(book["A"], *candles("A"), nullptr, nullptr, Decimal(100000), rate).score, Decimal(1035));
  EXPECT_EQ(compute_trim_candidate(book["C"], *candles("C"), nullptr, nullptr, Decimal(100000), rate).score, Decimal(628));

  const TrimPlan plan =
      plan_el_derisk_trim(book, candles, no_history, nullptr, Decimal(100000), Decimal(12000), Decimal(25000), rate);
  // The projection runs 12 000 + 5 000 + 4 000 = 21 000, then B adds 15 000 and ends at 36 000.
  // Whole positions are taken, so the target can be overshot.
  EXPECT_THAT(plan.symbols, ElementsAre("A", "C", "B"));  // 21 000 after A and C is still short
  EXPECT_EQ(plan.projected_el, Decimal(36000));

  const TrimPlan enough =
      plan_el_derisk_trim(book, candles, no_history, nullptr, Decimal(100000), Decimal(17000), Decimal(25000), rate);
  // From 17 000, A and C bring 26 000, so the loop ends before B.
  EXPECT_THAT(enough.symbols, ElementsAre("A", "C"));

  const TrimPlan none =
      plan_el_derisk_trim(book, candles, no_history, nullptr, Decimal(100000), Decimal(25000), Decimal(25000), rate);
  // Being exactly at the target is enough: nothing is sold and the projection equals the starting
  // figure.
  EXPECT_TRUE(none.symbols.empty());
  EXPECT_EQ(none.projected_el, Decimal(25000));

  // Excluded symbols (already selling) and names without a price are never chosen.
  const auto no_price_for_a = [&](const std::string& s) -> std::optional<DailyCandle> {
    // A zero close stands for a missing price. With A unpriced and C excluded, B alone lifts 12
    // 000 to 27 000.
    if (s == "A") return candle(s, ymd(2026, 6, 4), "0", "0", "0", "0");
    return candles(s);
  };
  const TrimPlan rest = plan_el_derisk_trim(book, no_price_for_a, no_history, nullptr, Decimal(100000), Decimal(12000),
                                            Decimal(25000), rate, {"C"});
  EXPECT_THAT(rest.symbols, ElementsAre("B"));
}

// Both positions score the same and free 500 each, so the gap of 1 000 needs both, and the result
// shows the order in which ties are taken.
TEST(DeriskTrim, EqualScoresKeepTheBookOrder) {
  ManagedBook book;
  book["X"] = position("X", 10, "100", true);
  book["Y"] = position("Y", 10, "100", true);
  const auto candles = [](const std::string& s) -> std::optional<DailyCandle> {
    return candle(s, ymd(2026, 6, 4), "100", "100", "100", "100");
  };
  const TrimPlan plan = plan_el_derisk_trim(book, candles, {}, nullptr, Decimal(100000), Decimal(0), Decimal(1000),
                                            decimal_from("0.5"));
  EXPECT_THAT(plan.symbols, ElementsAre("X", "Y"));
}

// The check ignores letter case and needs a non-empty order id besides a live status. A filled
// stop no longer protects anything, so it counts as unconfirmed.
TEST(DeriskTrim, OnlyAConfirmedOrAdoptedStopCountsAsProtection) {
  struct Case {
    const char* status;
    const char* order_id;
    bool confirmed;
  };
  const Case cases[] = {{"Submitted", "41", true},  {"presubmitted", "41", true}, {"PendingSubmit", "41", true},
                        {"active", "41", true},     {"linked", "41", true},       {"submitted", "", false},
                        {"failed", "41", false},    {"unknown", "41", false},     {"missing", "41", false},
                        {"filled", "41", false}};
  for (const auto& c : cases) {
    V13ManagedPosition p = position("A", 10, "100", false);
    p.stop_status = c.status;
    p.stop_order_id = c.order_id;
    EXPECT_EQ(_has_confirmed_stop(p), c.confirmed) << c.status << " id '" << c.order_id << "'";
  }
  // An adopted broker stop is no reason to trim the position first.
  V13ManagedPosition linked = position("L", 100, "100", false);
  linked.stop_order_id = "77";
  linked.stop_status = "linked";
  const auto score = compute_trim_candidate(linked, candle("L", ymd(2026, 6, 4), "100", "100", "100", "100"), nullptr,
                                            nullptr, Decimal(100000), decimal_from("0.5"))
                         .score;
  // Just the size terms remain, 15 + 20 for a value of 10 000; an unconfirmed stop would make it
  // 1035.
  EXPECT_EQ(score, Decimal(35));
}

// A mean over 20 days needs 20 closes, but a 20-day return also needs the close before them, hence
// 21 rows. With the last close at 110 the mean is 100.5, so a price of 95 lies below it, and a
// return of 10 % trails SPY's 20 %.
TEST(DeriskTrim, TwentyDayMeanAndReturnAgainstSpy) {
  DailyPriceTable twenty = test::flat_history("A", ymd(2026, 5, 1), 20, 100.0);
  EXPECT_EQ(_sma_close(&twenty, 20), Decimal(100));
  EXPECT_FALSE(_trailing_return(&twenty, 20));  // needs 21 rows
  DailyPriceTable rising = test::flat_history("A", ymd(2026, 5, 1), 21, 100.0);
  // Only the last close moves, so the return is 110 / 100 - 1 = 0.1.
  rising.rows.back().close = 110.0;
  EXPECT_EQ(_trailing_return(&rising, 20), decimal_from("0.1"));
  DailyPriceTable spy = test::flat_history("SPY", ymd(2026, 5, 1), 21, 100.0);
  spy.rows.back().close = 120.0;
  V13ManagedPosition p = position("A", 10, "100", true);
  const auto c = compute_trim_candidate(p, candle("A", ymd(2026, 6, 4), "95", "95", "95", "95"), &rising, &spy,
                                        Decimal(1000), decimal_from("0.5"));
  // value 950: maint 300 x 0.475 = 142.5, value 200 x 0.95 = 190, loss 100 x 0.05 = 5, below mean 50, weaker 50.
  EXPECT_EQ(c.score, decimal_from("437.5"));
  EXPECT_EQ(c.value, Decimal(950));
}

AccountValue row(const char* tag, const char* value, const char* currency) { return {"DU1", tag, value, currency}; }

// The rate is base currency per US dollar, so amounts are divided by it: 13 700 / 1.37 = 10 000. A
// non-dollar account without a rate yields no figure rather than an unconverted one, while a
// dollar account needs no rate.
TEST(MarginFigures, UsDollarsFromTheSummary) {
  const std::vector<AccountValue> cad = {row("NetLiquidation", "137000", "CAD"), row("ExcessLiquidity", "13700", "CAD"),
                                         row("ExchangeRate", "1.37", "USD")};
  EXPECT_EQ(account_excess_liquidity(cad), Decimal(10000));
  EXPECT_EQ(_base_to_usd(cad, Decimal(2740)), Decimal(2000));
  const std::vector<AccountValue> no_rate = {row("NetLiquidation", "137000", "CAD")};
  EXPECT_FALSE(_base_to_usd(no_rate, Decimal(2740)));
  const std::vector<AccountValue> usd = {row("NetLiquidation", "1000", "USD")};
  EXPECT_EQ(_base_to_usd(usd, Decimal(5)), Decimal(5));
  EXPECT_FALSE(_base_to_usd(usd, std::nullopt));
}

// The sources are tried in order: the full tag, then equity less maintenance. When the equity tag
// is absent, net liquidation takes its place, 100 000 - 40 000, and the source text stays the
// same. Results are rounded to cents, so 59 999.994 becomes 59 999.99.
TEST(MarginFigures, DerivedExcessLiquidityNamesItsSource) {
  struct Case {
    const char* name;
    std::vector<AccountValue> summary;
    std::optional<Decimal> nlv;
    DerivedExcessLiquidity expected;
  };
  const Case cases[] = {
      {"full tag", {row("FullExcessLiquidity", "12345.678", "USD")}, Decimal(100000),
       {decimal_from("12345.68"), "FullExcessLiquidity tag"}},
      {"summary difference",
       {row("EquityWithLoanValue", "90000", "USD"), row("MaintMarginReq", "30000.006", "USD")}, Decimal(100000),
       {decimal_from("59999.99"), "EquityWithLoan - MaintMarginReq (summary)"}},
      {"net liquidation in place of equity with loan", {row("FullMaintMarginReq", "40000", "USD")}, Decimal(100000),
       {decimal_from("60000.00"), "EquityWithLoan - MaintMarginReq (summary)"}},
      {"nothing known", {}, Decimal(100000), {}},
  };
  // The broker is null although the broker leg is switched on, so a row with an empty summary must
  // end without a figure instead of reaching for a preview.
  for (const auto& c : cases)
    EXPECT_EQ(derive_excess_liquidity(c.summary, nullptr, c.nlv, true, {}), c.expected) << c.name;
}

}  // namespace
}  // namespace orvik::live
