#include <gtest/gtest.h>

#include "live/strategy_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/models.h"
#include "orvik_trader/live/v1_4_v2/trading_day.h"

namespace orvik::live {
namespace {

using test::eastern;

class FakeBroker final : public broker::IBKRBroker {
 public:
  explicit FakeBroker(Clock& clock) : IBKRBroker(Settings{}, options(clock)) {}
  void connect(double) override {
    ++connects;
    if (unreachable) throw broker::IBKRConnectionError("Connection refused by 127.0.0.1:7497");
  }
  std::vector<HistoricalBar> historical_bars(const HistoricalRequest& r) override {
    request = r.symbol + " " + r.duration + " " + r.bar_size + " " + r.what_to_show + " " +
              (r.use_regular_trading_hours ? "rth" : "all") + " " + std::to_string(static_cast<int>(r.timeout_seconds));
    if (refuse) throw broker::IBKRConnectionError("Timed out waiting for historical data from IBKR.");
    return bars;
  }
  void disconnect() override { ++disconnects; }

  std::vector<HistoricalBar> bars;
  bool unreachable = false;
  bool refuse = false;
  std::string request;
  int connects = 0;
  int disconnects = 0;

 private:
  static broker::IBKRBrokerOptions options(Clock& clock) {
    broker::IBKRBrokerOptions o;
    o.clock = &clock;
    return o;
  }
};

HistoricalBar bar_at(SysTime t) {
  HistoricalBar b;
  b.timestamp = EasternTime(eastern_zone(), std::chrono::time_point_cast<std::chrono::microseconds>(t));
  return b;
}

TEST(TradingDayCheck, PreMarketBarOfTodayPasses) {
  SimulatedClock clock(eastern(2026, 6, 2, 4, 30));
  FakeBroker s(clock);
  s.bars = {bar_at(eastern(2026, 6, 1, 15, 59)), bar_at(eastern(2026, 6, 2, 4, 0))};
  std::vector<std::string> lines;
  EXPECT_TRUE(ibkr_trading_day_status(s, Settings{}, clock, [&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_EQ(s.request, "SPY 2 D 1 min TRADES all 45");
  EXPECT_EQ(s.disconnects, 1);
  EXPECT_EQ(lines.back(), "IBKR trading-day check passed: SPY has a bar dated 2026-06-02 (session open or pre-market).");
}

TEST(TradingDayCheck, HolidayWithYesterdaysBarsOnly) {
  SimulatedClock clock(eastern(2026, 7, 3, 9, 0));
  FakeBroker s(clock);
  s.bars = {bar_at(eastern(2026, 7, 2, 19, 59))};
  std::vector<std::string> lines;
  EXPECT_FALSE(ibkr_trading_day_status(s, Settings{}, clock, [&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_EQ(lines.back(),
            "IBKR trading-day check: no SPY session today (latest bar dated 2026-07-02) - holiday/weekend, sleeping.");
  s.bars.clear();
  EXPECT_FALSE(ibkr_trading_day_status(s, Settings{}, clock, [&](std::string_view l) { lines.emplace_back(l); }, "QQQ"));
  EXPECT_EQ(lines.back(), "IBKR trading-day check: no QQQ session today (latest bar dated None) - holiday/weekend, sleeping.");
}

TEST(TradingDayCheck, FailuresPropagateAndTheSessionIsClosed) {
  SimulatedClock clock(eastern(2026, 6, 2, 9, 0));
  FakeBroker unreachable(clock);
  unreachable.unreachable = true;
  std::vector<std::string> lines;
  try {
    ibkr_trading_day_status(unreachable, Settings{}, clock, [&](std::string_view l) { lines.emplace_back(l); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "IBKRUnavailable");
  }
  EXPECT_EQ(unreachable.disconnects, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("V1.2 trading-day check"), std::string::npos);
  FakeBroker refusing(clock);
  refusing.refuse = true;
  EXPECT_THROW(ibkr_trading_day_status(refusing, Settings{}, clock, {}), broker::IBKRConnectionError);
  EXPECT_EQ(refusing.disconnects, 1);
}

}  // namespace
}  // namespace orvik::live
