/*
 * Pins the default limits and settings and the amounts derived from them, so that a changed
 * default or rounding mode shows up as a failed number. Dollar amounts are compared as text to fix
 * both the value and its two decimals.
 */
#include <gtest/gtest.h>

#include "orvik_trader/live/v1_4_base/records.h"
#include "support/data_folder.h"

namespace orvik::live {
namespace {

Decimal d(const char* s) { return Decimal::from_string(s); }

TEST(V1Limits, DerivedValuesOfTheDefaults) {
  const V1Limits limits;
  // All four follow from an equity of 18484.00: 98% gross exposure, 2% reserve, 15% per position
  // and 0.75% risk. Exposure and reserve add up to the whole equity.
  EXPECT_EQ(limits.max_gross_exposure().to_string(), "18114.32");
  EXPECT_EQ(limits.cash_reserve_dollars().to_string(), "369.68");
  EXPECT_EQ(limits.max_position_notional_cap().to_string(), "2772.60");
  EXPECT_EQ(limits.risk_budget_dollars().to_string(), "138.63");
}

// 2% of 100.25 is 2.005, an exact tie: the derived value goes to the even 2.00, while money() goes
// up to 2.01. Swapping one rounding for the other would shift such amounts by a cent.
TEST(V1Limits, DerivedValuesRoundTiesToEvenUnlikeMoney) {
  V1Limits limits;
  limits.account_equity = d("100.25");
  EXPECT_EQ(limits.cash_reserve_dollars().to_string(), "2.00");
  EXPECT_EQ(money(limits.account_equity * limits.cash_reserve_pct).to_string(), "2.01");
}

TEST(V1Limits, FixedNotionalCapAndGrossCapAtEquity) {
  V1Limits limits;
  limits.max_position_notional = d("2000");
  EXPECT_EQ(limits.max_position_notional_cap().to_string(), "2000.00");
  limits.max_position_notional = d("5000");  // above the percentage cap: the percentage wins
  EXPECT_EQ(limits.max_position_notional_cap().to_string(), "2772.60");
  limits.max_gross_exposure_pct = d("1.5");
  // 150% would allow more than the account holds, so the result stops at the equity.
  EXPECT_EQ(limits.max_gross_exposure().to_string(), "18484.00");
}

// Either label is enough for an exit, and the other one cannot cancel it.
TEST(MarketRegimeSnapshot, RequiresExitOnRiskOffOrDowntrend) {
  MarketRegimeSnapshot s;
  s.risk_label = "mixed";
  s.market_trend_label = "downtrend";
  EXPECT_TRUE(s.requires_exit());
  s.risk_label = "risk_on";
  s.market_trend_label = "range";
  EXPECT_FALSE(s.requires_exit());
  s.risk_label = "risk_off";
  EXPECT_TRUE(s.requires_exit());
}

// Fields not passed stay absent rather than zero, so a reader can tell "no price" from a price of
// 0.
TEST(SignalDecision, PositionalFieldsAndAbsentDefaults) {
  const SignalDecision s("AAPL", "SKIP", false, "no zone");
  EXPECT_EQ(s.quantity, 0);
  EXPECT_FALSE(s.reference_price.has_value());
  EXPECT_FALSE(s.zone_id.has_value());
  EXPECT_FALSE(s.zone_center.has_value());
}

class V1ConfigDefaults : public orvik::test::DataFolderTest {};

TEST_F(V1ConfigDefaults, TimesExitSettingsAndPathsUnderTheDataFolder) {
  // Created inside the test, after the fixture is set up, so that its paths resolve under the
  // test's data folder.
  const V1Config c;
  EXPECT_EQ(c.decision_time, std::chrono::hours(15) + std::chrono::minutes(55));
  EXPECT_EQ(c.order_window_end, std::chrono::seconds(15 * 3600 + 59 * 60 + 59));
  EXPECT_EQ(c.max_hold_trading_days, 60);
  EXPECT_EQ(c.winner_extension_min_gain, d("0.10"));
  EXPECT_EQ(c.paths.zones_dir, c.paths.week_dir / "02_balanced_1d_zones");
  EXPECT_EQ(c.paths.week_dir, data() / "weeks" / "May 25, 2026 week");
  EXPECT_EQ(c.paths.data_dir, data() / "project-materials" / "data");
  EXPECT_EQ(c.paths.state_path,
            c.paths.week_dir / "05_live_paper_trader_v1" / "state" / "managed_positions.json");
}

}  // namespace
}  // namespace orvik::live
