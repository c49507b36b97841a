// The trading-day check over a real gateway session with the simulator on loopback.
#include <gtest/gtest.h>

#include "broker/gateway_fixture.h"
#include "live/strategy_fixtures.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/live/v1_4_v2/trading_day.h"

namespace orvik::live {
namespace {

using test::eastern;

broker::tws::Bar minute_bar(const char* stamp) {
  broker::tws::Bar b;
  b.date = stamp;
  b.open = b.high = b.low = b.close = Decimal::from_string("500.25");
  b.volume = Decimal(10);
  return b;
}

class E2ETradingDay : public broker::testing::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    sim().add_account("DU111", "USD");
  }
  Status sink() {
    return [this](std::string_view l) { said.emplace_back(l); };
  }
  std::vector<std::string> said;
};

TEST_F(E2ETradingDay, PreMarketBarOfTodayPasses) {
  sim().set_bars("SPY", {minute_bar("20260601 15:59:00 US/Eastern"), minute_bar("20260602 04:00:00 US/Eastern")}, "",
                 "1 min");
  SimulatedClock clock(eastern(2026, 6, 2, 4, 30));
  sim().set_time(clock.utc_now());  // the platform's clock too: a request gets the bars up to its now
  EXPECT_TRUE(ibkr_trading_day_status(settings(), clock, sink()));
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "IBKR trading-day check passed: SPY has a bar dated 2026-06-02 (session open or pre-market).");
  EXPECT_EQ(sim().connections_accepted(), 1);
}

TEST_F(E2ETradingDay, HolidayAndAnUnreachableBroker) {
  sim().set_bars("SPY", {minute_bar("20260702 19:59:00 US/Eastern")}, "", "1 min");
  SimulatedClock clock(eastern(2026, 7, 3, 9, 0));
  sim().set_time(clock.utc_now());
  EXPECT_FALSE(ibkr_trading_day_status(settings(), clock, sink()));
  EXPECT_EQ(said.back(),
            "IBKR trading-day check: no SPY session today (latest bar dated 2026-07-02) - holiday/weekend, sleeping.");

  sim().set_connect_fault(tws_sim::ConnectFault::Refuse);
  EXPECT_THROW(ibkr_trading_day_status(settings(), clock, sink()), broker::IBKRUnavailable);
}

}  // namespace
}  // namespace orvik::live
