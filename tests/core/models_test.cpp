/*
 * Checks the plain value types that pass between the bots, risk checks and broker side: how a
 * signal normalises its symbol, which defaults it takes, when two values are equal, and how the
 * enums map to their short texts and back. Those texts have to match exactly in both directions.
 */
#include "orvik_trader/models.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(TradeSignal, SymbolIsUpperCasedAndTrimmed) {
  TradeSignal s(BotType::SWING_TRADER, "  aapl  ", OrderSide::BUY, 10);
  EXPECT_EQ(s.symbol, "AAPL");
}

TEST(TradeSignal, DefaultsAreADayMarketOrderInRegularHours) {
  TradeSignal s(BotType::SWING_TRADER, "MSFT", OrderSide::SELL, 3);
  EXPECT_EQ(s.order_kind, OrderKind::MARKET);
  EXPECT_EQ(s.time_in_force, TimeInForce::DAY);
  EXPECT_FALSE(s.outside_regular_trading_hours);
  // A market order has no limit price, and this is held as an empty optional rather than as zero.
  EXPECT_EQ(s.limit_price, std::nullopt);
  EXPECT_EQ(s.reason, "");
}

TEST(TradeSignal, EqualFieldsCompareEqual) {
  // Builds two separate signals from the same arguments except the price, so equality has to come
  // from the fields and not from identity.
  auto make = [](const char* price) {
    return TradeSignal(BotType::SWING_TRADER, "nvda", OrderSide::BUY, 5, OrderKind::LIMIT,
                       Decimal::from_string(price), false, TimeInForce::GOOD_TIL_CANCELLED,
                       "entry");
  };
  EXPECT_EQ(make("101.50"), make("101.50"));
  // One cent apart is enough to differ, so the price takes part in the comparison.
  EXPECT_NE(make("101.50"), make("101.51"));
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ((PositionSnapshot{"U1", "AAPL", Decimal(-5), Decimal::from_string("10.25")}),
            (PositionSnapshot{"U1", "AAPL", Decimal(-5), Decimal::from_string("10.25")}));
  EXPECT_EQ((AccountValue{"U1", "NetLiquidation", "1000.5", "USD"}),
            (AccountValue{"U1", "NetLiquidation", "1000.5", "USD"}));
  EXPECT_EQ((RiskDecision{true, {"ok"}}), (RiskDecision{true, {"ok"}}));
}

TEST(Vocabulary, TextsReadBackAndNothingElseDoes) {
  EXPECT_EQ(to_string(BotType::DAY_TRADER), "day-trader");
  EXPECT_EQ(to_string(BotType::SWING_TRADER), "swing-trader");
  EXPECT_EQ(to_string(OrderSide::BUY), "BUY");
  EXPECT_EQ(to_string(OrderSide::SELL), "SELL");
  EXPECT_EQ(to_string(OrderKind::MARKET), "MKT");
  EXPECT_EQ(to_string(OrderKind::LIMIT), "LMT");
  EXPECT_EQ(to_string(TimeInForce::DAY), "DAY");
  EXPECT_EQ(to_string(TimeInForce::GOOD_TIL_CANCELLED), "GTC");
  EXPECT_EQ(to_string(TimeInForce::MARKET_ON_OPEN), "OPG");
  EXPECT_EQ(bot_type_from("swing-trader"), BotType::SWING_TRADER);
  EXPECT_EQ(order_side_from("SELL"), OrderSide::SELL);
  EXPECT_EQ(order_kind_from("LMT"), OrderKind::LIMIT);
  EXPECT_EQ(time_in_force_from("GTC"), TimeInForce::GOOD_TIL_CANCELLED);
  // Reading is case-sensitive, and an unknown text gives an empty result instead of a default, so
  // a bad value cannot turn into an order side.
  EXPECT_EQ(order_side_from("buy"), std::nullopt);
  EXPECT_EQ(time_in_force_from("GTD"), std::nullopt);
}

TEST(HistoricalBar, CarriesAnEasternTimestamp) {
  using namespace std::chrono;
  // 14:30 UTC is 09:30 in New York on this date, as daylight saving time has not begun yet.
  SysTime t = date::sys_days(date::year{2026} / 3 / 2) + hours(14) + minutes(30);
  HistoricalBar a{to_eastern(t), Decimal(1), Decimal(2), Decimal(0), Decimal(1), Decimal(100),
                  Decimal::from_string("1.5"), 7};
  HistoricalBar b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.timestamp.get_time_zone()->name(), "America/New_York");
  // Changing the last field alone must break equality, which shows that the comparison reaches the
  // end of the struct.
  b.bar_count = 8;
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace orvik
