/*
 * Drives the exit decision for a held position from a made-up candle, market regime and price
 * history, then checks how a decision becomes an order. Exit conditions add their texts to one
 * reason string, and a position with none of them is a HOLD. The number of history rows since
 * entry decides the maximum hold, which a strong winner may outlast up to a second cap. Reason
 * texts are compared whole, so rewording or reordering them breaks these tests.
 */
#include <gtest/gtest.h>

#include "live/strategy_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4_base/exit_rule.h"
#include "orvik_trader/live/v1_4_base/trade_signal.h"

namespace orvik::live {
namespace {

using test::candle;
using test::ymd;

// Must stay the same day as the entry_date text in position(), since day_after counts its sessions
// from here while the rule reads the text.
constexpr date::year_month_day ENTRY{date::year{2026}, date::month{1}, date::day{5}};

// Prices are kept as text, as the position record holds them, which lets a case pass something
// unparsable such as "n/a". The defaults trigger no zone exit at a close near 100.
ManagedPosition position(std::string entry_price = "100.00", std::string zone_low = "10.00",
                         std::string stop = "0") {
  ManagedPosition p;
  p.symbol = "ABC";
  p.quantity = 12;
  p.entry_date = "2026-01-05";
  p.entry_price = std::move(entry_price);
  p.zone_id = "Z0007";
  p.zone_low = std::move(zone_low);
  p.zone_high = "10.40";
  p.zone_center = "10.20";
  p.structural_stop = std::move(stop);
  return p;
}

// The defaults ask for no market exit, so a test sees one only when it passes another label.
MarketRegimeSnapshot regime(std::string risk = "risk_on", std::string trend = "uptrend") {
  MarketRegimeSnapshot r;
  r.risk_label = std::move(risk);
  r.market_trend_label = std::move(trend);
  return r;
}

// A history of `held` sessions from the entry date whose last row is the candle's close.
struct Day {
  DailyCandle c;
  DailyPriceTable history;
};
Day day_after(int held, const std::string& close, double earlier_close) {
  // The entry day itself counts as day one, hence held - 1: held = 3 puts the candle on
  // 2026-01-07.
  const auto session = date::year_month_day{date::sys_days{ENTRY} + date::days{held - 1}};
  DailyCandle c = candle("ABC", session, close, close, close, close);
  // Starts 30 days before entry, with rows that must not count toward the hold, and stops the day
  // before the candle. For held = 60 that is 89 rows, 2025-12-06 to 2026-03-04, and the candle on
  // 2026-03-05 becomes the 60th counted row.
  DailyPriceTable before = test::flat_history("ABC", date::year_month_day{date::sys_days{ENTRY} - date::days{30}},
                                              30 + held - 1, earlier_close);
  return {c, append_synthetic_candle(before, c)};
}

struct ExitCase {
  const char* name;
  const char* close;
  const char* zone_low;
  const char* risk;
  const char* trend;
  int held;
  bool extension;
  const char* entry_price;
  const char* stop;
  // Close of the rows before the candle; it sets the mean that the candle's close has to beat for
  // a winner extension.
  double earlier_close;
  const char* action;
  const char* reason;
};

class ExitReasonTable : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitReasonTable, GivesTheExactReason) {
  const ExitCase& k = GetParam();
  V1Config config;
  config.winner_extension_enabled = k.extension;
  const Day day = day_after(k.held, k.close, k.earlier_close);
  const SignalDecision d =
      build_exit_decision(position(k.entry_price, k.zone_low, k.stop), day.c, regime(k.risk, k.trend), day.history, config);
  EXPECT_EQ(d.action, k.action);
  EXPECT_EQ(d.reason, k.reason);
  // The std::string makes this a comparison of text; two const char pointers would be compared by
  // address.
  EXPECT_EQ(d.approved, std::string(k.action) == "SELL");
}

// Cases sit in pairs around each limit. A close equal to the zone low holds and 9.99 sells. An
// extension needs a gain above 10%, so 110.00 on an entry of 100.00 is declined. It also needs a
// close of at least 1.05 times the stop: with a stop of 100, 105.00 holds and 104.99 sells. Last,
// the close must exceed its recent mean, and 125.00 after rows at 130 does not. An unreadable
// entry price declines the extension rather than throwing.
INSTANTIATE_TEST_SUITE_P(
    Reasons, ExitReasonTable,
    ::testing::Values(
        ExitCase{"close_at_zone_low", "10.00", "10.00", "risk_on", "uptrend", 5, false, "10.10", "0", 10.0, "HOLD",
                 "no exit condition"},
        ExitCase{"close_a_cent_below", "9.99", "10.00", "risk_on", "uptrend", 5, false, "10.10", "0", 10.0, "SELL",
                 "3:55 close below entry zone low"},
        ExitCase{"all_three_market_and_zone", "9.99", "10.00", "risk_off", "downtrend", 5, false, "10.10", "0", 10.0,
                 "SELL",
                 "3:55 close below entry zone low; 3:55 broad market risk_off; 3:55 broad market downtrend"},
        ExitCase{"held_60", "100.00", "10.00", "mixed", "range", 60, false, "100.00", "0", 100.0, "SELL",
                 "max hold 60 trading days"},
        ExitCase{"held_59", "100.00", "10.00", "mixed", "range", 59, false, "100.00", "0", 100.0, "HOLD",
                 "no exit condition"},
        ExitCase{"extension_holds", "125.00", "10.00", "risk_on", "uptrend", 60, true, "100.00", "0", 100.0, "HOLD",
                 "no exit condition"},
        ExitCase{"extension_cap", "125.00", "10.00", "risk_on", "uptrend", 120, true, "100.00", "0", 100.0, "SELL",
                 "max hold 120 trading days (winner-extension cap)"},
        ExitCase{"gain_exactly_ten_percent", "110.00", "10.00", "risk_on", "uptrend", 60, true, "100.00", "0", 100.0,
                 "SELL", "max hold 60 trading days (winner-extension declined)"},
        ExitCase{"close_under_stop_buffer", "104.99", "50.00", "risk_on", "uptrend", 60, true, "90.00", "100", 90.0,
                 "SELL", "max hold 60 trading days (winner-extension declined)"},
        ExitCase{"close_at_stop_buffer", "105.00", "50.00", "risk_on", "uptrend", 60, true, "90.00", "100", 90.0,
                 "HOLD", "no exit condition"},
        ExitCase{"close_not_above_its_mean", "125.00", "10.00", "risk_on", "uptrend", 60, true, "100.00", "0", 130.0,
                 "SELL", "max hold 60 trading days (winner-extension declined)"},
        ExitCase{"entry_price_not_a_number", "125.00", "10.00", "risk_on", "uptrend", 60, true, "n/a", "0", 100.0,
                 "SELL", "max hold 60 trading days (winner-extension declined)"}),
    [](const ::testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

TEST(ExitRule, SellCarriesLimitQuantityAndZone) {
  const Day day = day_after(3, "100.10", 100.0);
  // The zone low is raised to 100.20, above the close of 100.10, to force a zone exit.
  const SignalDecision d = build_exit_decision(position("100.00", "100.20"), day.c, regime(), day.history, V1Config{});
  ASSERT_EQ(d.action, "SELL");
  // The limit lies 0.25 under the close of 100.10, so the sell order accepts a slightly worse
  // price than the reference.
  EXPECT_EQ(d.limit_price->to_string(), "99.85");
  EXPECT_EQ(d.quantity, 12);
  EXPECT_EQ(*d.reference_price, Decimal::from_string("100.10"));
  EXPECT_EQ(d.zone_id, "Z0007");
  EXPECT_EQ(d.zone_low->to_string(), "100.20");
  EXPECT_EQ(d.zone_center->to_string(), "10.20");
}

// The warning never causes an exit by itself. On a HOLD it is left out of the reason; on a SELL it
// follows the exit reasons after a "; ".
TEST(ExitRule, DataWarningRidesOnASellOnly) {
  Day day = day_after(3, "100.00", 100.0);
  day.c.data_warning = "IBKR intraday data for ABC is stale/delayed.";
  const SignalDecision hold = build_exit_decision(position(), day.c, regime(), day.history, V1Config{});
  EXPECT_EQ(hold.action, "HOLD");
  EXPECT_EQ(hold.reason, "no exit condition");
  EXPECT_EQ(*hold.reference_price, Decimal(100));

  const SignalDecision sell = build_exit_decision(position(), day.c, regime("risk_off"), day.history, V1Config{});
  EXPECT_EQ(sell.reason, "3:55 broad market risk_off; DATA WARNING: IBKR intraday data for ABC is stale/delayed.");
}

TEST(ExitRule, MalformedPositionFieldsFail) {
  const Day day = day_after(3, "100.00", 100.0);
  ManagedPosition p = position();
  p.zone_low = "low";
  EXPECT_THROW(build_exit_decision(p, day.c, regime(), day.history, V1Config{}), Error);
  // Starts again from a good position so that the date is the only bad field.
  p = position();
  p.entry_date = "01/05/2026";
  EXPECT_THROW(build_exit_decision(p, day.c, regime(), day.history, V1Config{}), ValueError);
}

// Both ends of the window count: January 3 to 7 is 5 rows. Rows are counted rather than distinct
// dates, so a repeated day raises the result to 6, even though the extra row stands at the end of
// the table. The entry date must be zero-padded.
TEST(TradingDaysHeld, CountsRowsInTheWindowIncludingRepeats) {
  DailyPriceTable h = test::flat_history("ABC", ymd(2026, 1, 1), 10, 1.0);
  EXPECT_EQ(trading_days_held(h, "2026-01-03", ymd(2026, 1, 7)), 5);
  h.rows.push_back(h.rows[4]);  // 2026-01-05 twice
  EXPECT_EQ(trading_days_held(h, "2026-01-03", ymd(2026, 1, 7)), 6);
  EXPECT_EQ(trading_days_held(h, "2026-02-01", ymd(2026, 2, 7)), 0);
  EXPECT_THROW(trading_days_held(h, "2026-1-3", ymd(2026, 1, 7)), ValueError);
}

// The lower-case symbol shows that conversion upper-cases it, and the differing prices show that
// the order takes the limit of 99.75, not the reference of 100.
TEST(TradeSignalOfADecision, DayLimitOrderOfTheSwingBot) {
  SignalDecision sell("abc", "SELL", true, "3:55 broad market risk_off", 12, Decimal(100),
                      Decimal::from_string("99.75"));
  const TradeSignal t = signal_to_trade_signal(sell);
  EXPECT_EQ(t.bot, BotType::SWING_TRADER);
  EXPECT_EQ(t.symbol, "ABC");
  EXPECT_EQ(t.side, OrderSide::SELL);
  EXPECT_EQ(t.quantity, 12);
  EXPECT_EQ(t.order_kind, OrderKind::LIMIT);
  EXPECT_EQ(t.limit_price->to_string(), "99.75");
  EXPECT_FALSE(t.outside_regular_trading_hours);
  EXPECT_EQ(t.time_in_force, TimeInForce::DAY);
  EXPECT_EQ(t.reason, "3:55 broad market risk_off");
  sell.action = "BUY";
  EXPECT_EQ(signal_to_trade_signal(sell).side, OrderSide::BUY);
  try {
    signal_to_trade_signal(SignalDecision("ABC", "HOLD", false, "no exit condition"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Cannot convert HOLD to an order");
  }
}

}  // namespace
}  // namespace orvik::live
