/*
 * Checks the market regime code from the bottom up: labels and their shares from four scores, then
 * the helpers that normalise shares and rank a value against its history, then feature columns for
 * one symbol, and last the snapshot built from SPY and QQQ tables. Synthetic prices that grow or
 * fall by a constant daily rate feed the later tests, so expected returns and averages follow from
 * simple powers. The snapshot tests also cover dates without a row and histories too short for the
 * longer look-backs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "live/strategy_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4_base/regime.h"

namespace orvik::live {
namespace {

using test::ymd;

struct LabelCase {
  double T, E, V, R;
  const char* trend;
  const char* volatility;
  const char* risk;
  std::vector<double> trend_shares, volatility_shares, risk_shares;  // empty: not checked
};

// The fatal size check leaves only this helper, not the calling test, and keeps a mismatch from
// indexing past the end of got. The wanted shares are typed to three or four decimals, hence a
// tolerance of half a unit in the third.
void expect_shares(const LabelWeights& got, const std::vector<double>& want) {
  if (want.empty()) return;
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i].second, want[i], 5e-4) << got[i].first;
}

TEST(RegimeLabels, Table) {
  const std::vector<LabelCase> cases = {
      {0.5, 0.6, 0.5, 0.02, "uptrend", "normal", "risk_on", {0.692, 0.0422, 0.2658}, {0.0435, 0.913, 0.0435},
       {0.6174, 0.0491, 0.3335}},
      {0.0, 0.5, 0.5, 0.0, "range", "normal", "mixed", {}, {}, {}},
      {-0.4, 0.7, 0.8, -0.03, "downtrend", "expanded", "risk_off", {}, {}, {}},
      {0.2, 0.3, 0.2, 0.0, "range", "compressed", "mixed", {}, {}, {}},
  };
  for (const LabelCase& k : cases) {
    SCOPED_TRACE(::testing::Message() << "T=" << k.T << " E=" << k.E << " V=" << k.V << " R=" << k.R);
    const RegimeLabels l = regime_labels(k.T, k.E, k.V, k.R);
    EXPECT_EQ(l.trend, k.trend);
    EXPECT_EQ(l.volatility, k.volatility);
    EXPECT_EQ(l.risk, k.risk);
    expect_shares(l.trend_shares, k.trend_shares);
    expect_shares(l.volatility_shares, k.volatility_shares);
    expect_shares(l.risk_shares, k.risk_shares);
  }
}

TEST(NormalizeProbability, NegativesCountAsZeroAndAllZeroIsEven) {
  // Raising -1 to 0 leaves a total of 0, which cannot be divided by, so the two entries get 1/2
  // each.
  const LabelWeights even = normalize_probability({{"a", -1.0}, {"b", 0.0}});
  EXPECT_DOUBLE_EQ(even[0].second, 0.5);
  EXPECT_DOUBLE_EQ(even[1].second, 0.5);
  const LabelWeights split = normalize_probability({{"a", 1.0}, {"b", 3.0}});
  EXPECT_DOUBLE_EQ(split[0].second, 0.25);
  EXPECT_DOUBLE_EQ(split[1].second, 0.75);
}

// The rank is the share of values so far that are at or below the current one. The twentieth
// value, 20, tops all twenty: 20/20 = 1. The second 1 that follows is matched by two of 21 values:
// 2/21. A NaN input stays NaN.
TEST(RollingPercentile, NeedsTwentyValuesAndCountsTies) {
  materials::Column v;
  for (int i = 1; i <= 20; ++i) v.push_back(i);
  v.push_back(1.0);
  v.push_back(materials::nan());
  const materials::Column p = rolling_percentile(v);
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(std::isnan(p[static_cast<std::size_t>(i)])) << i;
  EXPECT_DOUBLE_EQ(p[19], 1.0);
  EXPECT_DOUBLE_EQ(p[20], 2.0 / 21.0);
  EXPECT_TRUE(std::isnan(p[21]));
}

// Close i is start * (1 + step)^i on consecutive calendar days, weekends included, so 200 rows
// from 2025-01-01 end on 2025-07-19, the date the long tests ask for.
DailyPriceTable trending(std::string_view symbol, date::year_month_day first, int n, double start, double step) {
  DailyPriceTable t;
  t.symbol = std::string(symbol);
  for (int i = 0; i < n; ++i) {
    const double c = start * std::pow(1.0 + step, i);
    t.rows.push_back({std::chrono::sys_seconds{date::sys_days{first} + date::days{i}}, c, c * 1.01, c * 0.99, c,
                      1000.0});
  }
  return t;
}

TEST(SymbolFeatures, WarmUpsAndTheRecursiveMean) {
  const materials::Frame f = add_symbol_features(trending("SPY", ymd(2026, 1, 1), 30, 100.0, 0.01));
  const materials::Column& ema20 = *f.find("ema20");
  EXPECT_TRUE(std::isnan(ema20[3]));
  // Repeats the recursion by hand: seeded with the first close, after which each new close enters
  // with weight 2/21. The fifth row is the first to show a value, although the span is 20.
  double y = 100.0;
  for (int i = 1; i <= 4; ++i) y = (1 - 2.0 / 21.0) * y + 2.0 / 21.0 * 100.0 * std::pow(1.01, i);
  EXPECT_NEAR(ema20[4], y, 1e-9);
  // A 20-day return needs a row 20 places earlier, so index 20 is the first that can have one.
  EXPECT_TRUE(std::isnan((*f.find("ret_20d"))[19]));
  EXPECT_NEAR((*f.find("ret_20d"))[20], std::pow(1.01, 20) - 1.0, 1e-12);
  EXPECT_TRUE(std::isnan((*f.find("ema50"))[8]));
  EXPECT_FALSE(std::isnan((*f.find("ema50"))[9]));
  EXPECT_NEAR((*f.find("efficiency_10d"))[29], 1.0, 1e-12);  // a straight climb wastes no path
  // The first row has no previous close, so its range is high minus low: 101 - 99 = 2.
  EXPECT_NEAR((*f.find("true_range"))[0], 2.0, 1e-12);
}

TEST(BuildMarketRegime, SteadyClimbIsRiskOn) {
  const auto spy = trending("SPY", ymd(2025, 1, 1), 200, 400.0, 0.003);
  const auto qqq = trending("QQQ", ymd(2025, 1, 1), 200, 300.0, 0.004);
  const MarketRegimeSnapshot s = build_market_regime(spy, qqq, ymd(2025, 7, 19));
  EXPECT_EQ(s.session_date, ymd(2025, 7, 19));
  EXPECT_EQ(s.market_trend_label, "uptrend");
  EXPECT_EQ(s.risk_label, "risk_on");
  EXPECT_EQ(s.composite_regime_label, "uptrend_" + s.volatility_label + "_risk_on");
  // Each return is growth^20 - 1, and the ones cancel in the difference.
  EXPECT_NEAR(s.qqq_spy_relative_20d, std::pow(1.004, 20) - std::pow(1.003, 20), 1e-9);
  EXPECT_TRUE(s.allowed_for_entries);
  EXPECT_EQ(s.data_quality_flag, "ok");
}

TEST(BuildMarketRegime, SteadyFallRequiresExit) {
  const auto spy = trending("SPY", ymd(2025, 1, 1), 200, 400.0, -0.004);
  const auto qqq = trending("QQQ", ymd(2025, 1, 1), 200, 300.0, -0.005);
  const MarketRegimeSnapshot s = build_market_regime(spy, qqq, ymd(2025, 7, 19));
  EXPECT_EQ(s.market_trend_label, "downtrend");
  EXPECT_FALSE(s.allowed_for_entries);
  EXPECT_TRUE(s.requires_exit());
}

TEST(BuildMarketRegime, WeekendUsesFridayAndTooEarlyFails) {
  DailyPriceTable spy = trending("SPY", ymd(2026, 5, 4), 5, 400.0, 0.001);  // Monday to Friday
  // The session is the last row on or before the requested date, so Sunday 2026-05-10 falls back
  // to 2026-05-08. An empty QQQ table does not stop the snapshot.
  const MarketRegimeSnapshot s = build_market_regime(spy, DailyPriceTable{}, ymd(2026, 5, 10));
  EXPECT_EQ(s.session_date, ymd(2026, 5, 8));
  try {
    build_market_regime(spy, spy, ymd(2026, 5, 3));
    // Reached only when the call returns, so a missing exception fails the test.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "LookupError");
    EXPECT_STREQ(e.what(), "No market regime source data is available on or before 2026-05-03.");
  }
}

TEST(BuildMarketRegime, ShortHistoriesFallBackToNeutralValues) {
  // Fifteen rows cannot supply a 20-day return; the relative value then becomes 0 instead of NaN.
  const auto spy = trending("SPY", ymd(2026, 1, 1), 15, 400.0, 0.0);
  const auto qqq = trending("QQQ", ymd(2026, 1, 1), 15, 300.0, 0.0);
  const MarketRegimeSnapshot s = build_market_regime(spy, qqq, ymd(2026, 1, 15));
  EXPECT_EQ(s.qqq_spy_relative_20d, 0.0);
  EXPECT_EQ(s.volatility_label, "normal");  // no ranks yet: V = 0.5
}

}  // namespace
}  // namespace orvik::live
