#include <gtest/gtest.h>

#include <cmath>

#include "orvik_trader/live/v1_4/risk/stops.h"

namespace orvik::live {
namespace {

Date d(int y, unsigned m, unsigned day) { return Date{date::year{y}, date::month{m}, date::day{day}}; }
Decimal dec(const char* s) { return decimal_from(s); }

// Sessions on consecutive calendar days from 2026-01-01 (the arithmetic does not care).
DailyPriceTable flat_history(int rows, double range = 2.0, double close = 105.0) {
  DailyPriceTable t;
  date::sys_days day{d(2026, 1, 1)};
  for (int i = 0; i < rows; ++i, day += date::days{1}) {
    materials::PriceBar r;
    r.date = materials::DateTime{day};
    r.open = close;
    r.high = close + range / 2;
    r.low = close - range / 2;
    r.close = close;
    r.volume = 1000;
    t.rows.push_back(r);
  }
  return t;
}

DailyCandle candle_on(const Date& day, const char* close) {
  DailyCandle c;
  c.symbol = "AAPL";
  c.session_date = day;
  c.close = dec(close);
  return c;
}

TEST(V14Stops, HardStopBelowTheZone) {
  V13Config config;
  // 15 rows with a range of 2 and no gaps: ATR 2, buffers 0.2625 and 0.2.
  auto history = flat_history(15);
  const Date last = d(2026, 1, 15);
  EXPECT_EQ(true_range_atr(history, last), Decimal(2));
  EXPECT_EQ(structural_stop_price(candle_on(last, "105"), Decimal(100), history, config), dec("99.74"));
  // No history: ATR = 105 x 0.03 = 3.15, buffer 0.315, stop 99.685 rounded up.
  EXPECT_EQ(structural_stop_price(candle_on(last, "105"), Decimal(100), DailyPriceTable{}, config), dec("99.69"));
  // One row gives no ATR and the fallback applies.
  EXPECT_EQ(true_range_atr(flat_history(1), d(2026, 1, 1)), Decimal(0));
  EXPECT_EQ(structural_stop_price(candle_on(d(2026, 1, 1), "105"), Decimal(100), flat_history(1), config),
            dec("99.69"));
}

TEST(V14Stops, AtrUsesGapsAndOnlyRowsThroughTheDate) {
  auto history = flat_history(3);
  history.rows[2].high = 110;  // gap up: true range = 110 - 105 (previous close) ... high - low = 6
  history.rows[2].low = 104;
  // Rows 1..3 kept (fewer than 15): mean of 2, 2, 6.
  EXPECT_EQ(true_range_atr(history, d(2026, 1, 3)).to_string(), "3.3333333333333335");
  // The future row is ignored.
  EXPECT_EQ(true_range_atr(history, d(2026, 1, 2)), Decimal(2));
}

TEST(V14Stops, TrailingLowOfTheWindow) {
  auto history = flat_history(12);
  history.rows[3].low = 90;   // outside a 5-session window ending 2026-01-12
  history.rows[9].low = 101.5;
  history.rows[10].low = std::nan("");
  EXPECT_EQ(trailing_low(history, d(2026, 1, 12), 5), dec("101.5"));
  EXPECT_EQ(trailing_low(history, d(2026, 1, 12), 12), dec("90.0"));
  EXPECT_FALSE(trailing_low(DailyPriceTable{}, d(2026, 1, 12), 5));
  EXPECT_FALSE(trailing_low(history, d(2025, 1, 1), 5));
}

TEST(V14Stops, ProfitStopWorkedExamples) {
  V13RiskRules rules;
  ProfitStopInput in;
  in.entry_price = Decimal(100);
  in.initial_stop = Decimal(95);
  in.current_stop = Decimal(95);
  in.rules = rules;
  in.close = Decimal(110);
  EXPECT_EQ(conditional_profit_stop(in), std::optional<Decimal>(Decimal(100)));  // 2R
  in.close = Decimal(121);
  in.trailing_low_value = Decimal(112);
  EXPECT_EQ(conditional_profit_stop(in), std::optional<Decimal>(Decimal(112)));
  in.close = Decimal(104);
  EXPECT_EQ(conditional_profit_stop(in), std::nullopt);

  // A strong regime holds the ratchet back unless the position is mature.
  in.strong_regime = true;
  in.close = Decimal(130);
  in.trailing_low_value.reset();
  in.held_days = 10;
  EXPECT_EQ(conditional_profit_stop(in), std::nullopt);
  in.held_days = 30;
  in.close = Decimal(120);
  EXPECT_EQ(conditional_profit_stop(in), std::optional<Decimal>(Decimal(100)));
  in.equity_drawdown_active = true;
  in.held_days = 1;
  EXPECT_EQ(conditional_profit_stop(in), std::optional<Decimal>(Decimal(100)));

  // A raised stop equal to the current one is no change.
  in.current_stop = Decimal(100);
  EXPECT_EQ(conditional_profit_stop(in), std::nullopt);
  in.entry_price = Decimal(0);
  EXPECT_EQ(conditional_profit_stop(in), std::nullopt);
}

TEST(V14Stops, EquityDrawdownOverTheLastMarks) {
  std::vector<std::optional<Decimal>> marks{Decimal(100), Decimal(105), Decimal(110)};
  EXPECT_TRUE(equity_drawdown_active_20d(marks, Decimal(99), dec("0.10")));
  EXPECT_FALSE(equity_drawdown_active_20d(marks, dec("99.5"), dec("0.10")));
  // Absent and non-positive marks are left out; only the last 20 count.
  std::vector<std::optional<Decimal>> many{Decimal(200), std::nullopt, Decimal(-5)};
  for (int i = 0; i < 20; ++i) many.push_back(Decimal(100));
  EXPECT_FALSE(equity_drawdown_active_20d(many, Decimal(95), dec("0.10")));
  // The 20 are taken before the absent ones leave: a gap does not pull an older peak in.
  std::vector<std::optional<Decimal>> gapped{Decimal(200)};
  for (int i = 0; i < 19; ++i) gapped.push_back(Decimal(100));
  gapped.push_back(std::nullopt);
  EXPECT_FALSE(equity_drawdown_active_20d(gapped, Decimal(95), dec("0.10")));
  gapped.erase(gapped.begin() + 1);  // now 200 is one of the last 20
  EXPECT_TRUE(equity_drawdown_active_20d(gapped, Decimal(95), dec("0.10")));
  EXPECT_FALSE(equity_drawdown_active_20d({}, Decimal(0), dec("0.10")));
}

TEST(V14Stops, AdaptiveSettingsWithShortHistory) {
  V13RiskRules rules;
  auto spy = flat_history(62);
  auto qqq = flat_history(80);
  EXPECT_FALSE(market_is_calm_trend(spy, qqq, d(2026, 12, 31)));
  auto a = resolve_adaptive_cpp(spy, qqq, d(2026, 12, 31), rules);
  EXPECT_EQ(a, (AdaptiveCpp{dec("0.03"), 7, "not_calm"}));
  rules.adaptive_cpp_dd_enabled = false;
  EXPECT_EQ(resolve_adaptive_cpp(spy, qqq, d(2026, 12, 31), rules), (AdaptiveCpp{dec("0.10"), 10, "fixed"}));
}

TEST(V14Stops, CalmMarketNeedsBothIndexesQuietAndAboveTheirMean) {
  // A gentle steady climb: no volatility to speak of, no fall, above the 50-session mean.
  auto rising = [](double drift) {
    auto t = flat_history(100);
    for (std::size_t i = 0; i < t.rows.size(); ++i) t.rows[i].close = 100.0 * std::pow(1.0 + drift, double(i));
    return t;
  };
  auto spy = rising(0.001);
  auto qqq = rising(0.001);
  EXPECT_EQ(market_is_calm_trend(spy, qqq, d(2026, 12, 31)), std::optional<bool>(true));
  auto falling = rising(-0.001);
  EXPECT_EQ(market_is_calm_trend(spy, falling, d(2026, 12, 31)), std::optional<bool>(false));
  V13RiskRules rules;
  EXPECT_EQ(resolve_adaptive_cpp(spy, qqq, d(2026, 12, 31), rules), (AdaptiveCpp{dec("0.10"), 10, "calm"}));
}

TEST(V14Stops, OpenRiskAndTheCap) {
  EXPECT_EQ(position_open_risk(Decimal(10), Decimal(50), Decimal(45)), Decimal(50));
  EXPECT_EQ(position_open_risk(Decimal(10), Decimal(50), Decimal(52)), Decimal(0));
  EXPECT_EQ(position_open_risk(Decimal(0), Decimal(50), Decimal(45)), Decimal(0));
  EXPECT_EQ(aggregate_open_risk({}), Decimal(0));

  struct Row {
    const char *book, *candidate, *equity, *cap;
    bool breached;
  };
  for (const Row& r : {Row{"3000", "1200", "100000", "0.04", true}, Row{"3000", "1000", "100000", "0.04", false},
                       Row{"90000", "0", "100000", "0", false}, Row{"0", "0", "0", "0.04", true}}) {
    auto t = open_risk_cap_breached(dec(r.book), dec(r.candidate), dec(r.equity), dec(r.cap));
    EXPECT_EQ(t.breached, r.breached) << r.book << " " << r.candidate;
    EXPECT_EQ(t.projected, dec(r.book) + dec(r.candidate));
  }
}

V13ManagedPosition position(const char* symbol, std::int64_t qty, const char* entry, const char* stop) {
  V13ManagedPosition p;
  p.symbol = symbol;
  p.quantity = qty;
  p.entry_price = entry;
  p.structural_stop = stop;
  return p;
}

TEST(V14Stops, ManagedBookRows) {
  std::vector<V13ManagedPosition> book{
      position("SOLD", 100, "10", "9"),     // fully sold today: no row, not listed
      position("NOPRICE", 5, "", "9"),      // no entry price and no candle: unmeasurable
      position("CANDLE", 5, "", "18"),      // priced from the candle
      position("NOSTOP", 2, "40", "junk"),  // the whole basis is at risk
      position("RAISED", 10, "50", "45"),   // the ratchet preview raises the stop
      position("LOWER", 10, "50", "45"),    // an override below the stop is ignored
  };
  OpenRiskOptions options;
  options.pending_sell_shares = {{"SOLD", json(100)}, {"RAISED", json("2")}};
  options.price_for = [](const std::string& s) -> std::optional<Decimal> {
    if (s == "CANDLE") return Decimal(20);
    if (s == "NOPRICE") throw std::runtime_error("no candle");
    return std::nullopt;
  };
  options.stop_override = {{"RAISED", Decimal(48)}, {"LOWER", Decimal(40)}};
  auto out = managed_open_risk_rows(book, options);
  EXPECT_EQ(out.unmeasurable, std::vector<std::string>{"NOPRICE"});
  ASSERT_EQ(out.rows.size(), 4u);
  EXPECT_EQ(out.rows[0], (OpenRiskRow{Decimal(5), Decimal(20), Decimal(18)}));
  EXPECT_EQ(out.rows[1], (OpenRiskRow{Decimal(2), Decimal(40), Decimal(0)}));
  EXPECT_EQ(out.rows[2], (OpenRiskRow{Decimal(8), Decimal(50), Decimal(48)}));
  EXPECT_EQ(out.rows[3], (OpenRiskRow{Decimal(10), Decimal(50), Decimal(45)}));
  EXPECT_EQ(aggregate_open_risk(out.rows), Decimal(10 + 80 + 16 + 50));
}

}  // namespace
}  // namespace orvik::live
