/*
 * Builds daily candles from intraday broker bars held in memory and checks the prices, volume,
 * source label and warnings that come back. Bars pass through a session filter and then an
 * optional cutoff before they are folded into one candle. Old data still gives a candle, with the
 * problem told in data_warning, while having no usable bar throws. A simulated clock supplies the
 * current session, so results don't depend on the day the tests run.
 */
#include <gtest/gtest.h>

#include "live/strategy_fixtures.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4_base/broker_candle.h"

namespace orvik::live {
namespace {

using test::eastern;
using test::ymd;

// Prices come in as text so that Decimal keeps their trailing zeros, which the to_string checks
// compare: "10.00" must not come back as "10".
HistoricalBar bar(SysTime at, const char* open, const char* high, const char* low, const char* close, long long volume) {
  HistoricalBar b;
  b.timestamp = EasternTime(eastern_zone(), std::chrono::time_point_cast<std::chrono::microseconds>(at));
  b.open = Decimal::from_string(open);
  b.high = Decimal::from_string(high);
  b.low = Decimal::from_string(low);
  b.close = Decimal::from_string(close);
  b.volume = Decimal(volume);
  return b;
}

constexpr auto CUTOFF = std::chrono::hours(15) + std::chrono::minutes(55);

class BrokerCandle : public ::testing::Test {
 protected:
  // Five seconds past the cutoff on 2026-06-02, so bars of 2026-06-01 count as a previous session.
  SimulatedClock clock_{eastern(2026, 6, 2, 15, 55, 5)};
};

// The bars are deliberately out of time order: the open must come from the 9:30 bar and the close
// from the 15:55 bar, not from the first and last elements. The cutoff is inclusive, and the 15:56
// bar would otherwise move the high to 11.00 and the low to 9.00.
TEST_F(BrokerCandle, TodaysBarsUpToTheCutoff) {
  const std::vector<HistoricalBar> bars = {
      bar(eastern(2026, 6, 1, 15, 50), "90", "99", "80", "95", 999),   // yesterday
      bar(eastern(2026, 6, 2, 15, 54), "10.10", "10.40", "10.05", "10.30", 2345),
      bar(eastern(2026, 6, 2, 9, 30), "10.00", "10.20", "9.50", "10.10", 10000),
      bar(eastern(2026, 6, 2, 15, 55), "10.30", "10.35", "10.25", "10.32", 0),
      bar(eastern(2026, 6, 2, 15, 56), "10.32", "11.00", "9.00", "10.90", 7777),  // after the cutoff
  };
  const DailyCandle c = make_candle_from_ibkr_bars("ABC", bars, ymd(2026, 6, 2), CUTOFF, 2, clock_);
  EXPECT_EQ(c.session_date, ymd(2026, 6, 2));
  EXPECT_EQ(c.open.to_string(), "10.00");
  EXPECT_EQ(c.high.to_string(), "10.40");
  EXPECT_EQ(c.low.to_string(), "9.50");
  EXPECT_EQ(c.close.to_string(), "10.32");
  // Selected volumes add up to 2345 + 10000 + 0 = 12345, and the candle holds 100 times that sum.
  EXPECT_EQ(c.volume, Decimal(1234500));
  EXPECT_EQ(c.source, "ibkr_intraday_rth_latest_15:55");
  EXPECT_EQ(c.data_warning, "");
}

// A 15:53 bar is exactly 2 minutes behind the cutoff and passes; 15:52 is 3 minutes behind and
// warns. Without a threshold the same 15:52 bar gives no warning.
TEST_F(BrokerCandle, StalenessThresholdIsStrict) {
  const auto at = [&](int minute) {
    return std::vector<HistoricalBar>{bar(eastern(2026, 6, 2, 15, minute), "1", "1", "1", "1", 1)};
  };
  EXPECT_EQ(make_candle_from_ibkr_bars("ABC", at(53), ymd(2026, 6, 2), CUTOFF, 2, clock_).data_warning, "");
  EXPECT_EQ(make_candle_from_ibkr_bars("ABC", at(52), ymd(2026, 6, 2), CUTOFF, 2, clock_).data_warning,
            "IBKR intraday data for ABC is stale/delayed. Latest selected bar timestamp is 2026-06-02 15:52:00 EDT; "
            "decision cutoff is 2026-06-02 15:55:00 EDT; configured staleness warning threshold is 2 minute(s).");
  EXPECT_EQ(make_candle_from_ibkr_bars("ABC", at(52), ymd(2026, 6, 2), CUTOFF, std::nullopt, clock_).data_warning, "");
}

TEST_F(BrokerCandle, YesterdaysBarsCarryTheirWarning) {
  const std::vector<HistoricalBar> bars = {bar(eastern(2026, 6, 1, 15, 50), "5", "6", "4", "5.5", 10)};
  // With no session named, the date comes from the bars themselves and is then compared with the
  // clock's date.
  const DailyCandle latest = make_candle_from_ibkr_bars("ABC", bars, std::nullopt, std::nullopt, std::nullopt, clock_);
  EXPECT_EQ(latest.session_date, ymd(2026, 6, 1));
  EXPECT_EQ(latest.data_warning,
            "IBKR intraday data for ABC is a WHOLE SESSION stale: the latest bars are from 2026-06-01, but the current "
            "ET session is 2026-06-02. A decision priced off these bars would be using yesterday's market.");

  const DailyCandle named = make_candle_from_ibkr_bars("ABC", bars, ymd(2026, 6, 2), std::nullopt, std::nullopt, clock_);
  EXPECT_EQ(named.session_date, ymd(2026, 6, 1));
  EXPECT_EQ(named.data_warning,
            "IBKR returned NO bars for the requested session for ABC; substituted 2026-06-01. An absent named session "
            "is a data outage, not a silent shrug.");

  // Substituted and stale: both warnings, one blank apart.
  const DailyCandle both = make_candle_from_ibkr_bars("ABC", bars, ymd(2026, 6, 2), CUTOFF, 2, clock_);
  EXPECT_EQ(both.data_warning.find("IBKR returned NO bars"), 0u);
  EXPECT_NE(both.data_warning.find("outage, not a silent shrug. IBKR intraday data for ABC is stale/delayed."),
            std::string::npos);
}

TEST_F(BrokerCandle, NoBarsAndNothingBeforeTheCutoffFail) {
  EXPECT_THROW(make_candle_from_ibkr_bars("ABC", {}, std::nullopt, std::nullopt, std::nullopt, clock_), ValueError);
  const std::vector<HistoricalBar> late = {bar(eastern(2026, 6, 2, 15, 56), "1", "1", "1", "1", 1)};
  // Caught by hand because both the kind and the full text are checked; an empty bar list above is
  // a plain ValueError instead.
  try {
    make_candle_from_ibkr_bars("ABC", late, ymd(2026, 6, 2), CUTOFF, 2, clock_);
    FAIL() << "no failure";
  } catch (const broker::MarketDataUnavailable& e) {
    EXPECT_EQ(e.kind(), "MarketDataUnavailable");
    EXPECT_STREQ(e.what(), "No IBKR intraday bars for ABC at or before 2026-06-02 15:55:00 EDT.");
  }
}

}  // namespace
}  // namespace orvik::live
