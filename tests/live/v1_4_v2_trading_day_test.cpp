#include <gtest/gtest.h>

#include "live/strategy_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4_v2/trading_day.h"

namespace orvik::live {
namespace {

using test::eastern;

class FakeSession final : public TradingDaySession {
 public:
  void connect(std::string_view context, const Status&) override {
    this->context = std::string(context);
    if (unreachable) throw Error("cannot reach TWS", "IBKRUnavailable");
  }
  std::vector<HistoricalBar> historical_bars(std::string_view symbol, std::string_view duration,
                                             std::string_view bar_size, bool regular_hours_only,
                                             double timeout_seconds) override {
    request = std::string(symbol) + " " + std::string(duration) + " " + std::string(bar_size) + " " +
              (regular_hours_only ? "rth" : "all") + " " + std::to_string(static_cast<int>(timeout_seconds));
    if (refuse) throw Error("historical data request timed out", "TimeoutError");
    return bars;
  }
  void disconnect() noexcept override { ++disconnects; }

  std::vector<HistoricalBar> bars;
  bool unreachable = false;
  bool refuse = false;
  std::string context;
  std::string request;
  int disconnects = 0;
};

HistoricalBar bar_at(SysTime t) {
  HistoricalBar b;
  b.timestamp = EasternTime(eastern_zone(), std::chrono::time_point_cast<std::chrono::microseconds>(t));
  return b;
}

TEST(TradingDayCheck, PreMarketBarOfTodayPasses) {
  SimulatedClock clock(eastern(2026, 6, 2, 4, 30));
  FakeSession s;
  s.bars = {bar_at(eastern(2026, 6, 1, 15, 59)), bar_at(eastern(2026, 6, 2, 4, 0))};
  std::vector<std::string> lines;
  EXPECT_TRUE(ibkr_trading_day_status(s, clock, [&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_EQ(s.context, "V1.2 trading-day check");
  EXPECT_EQ(s.request, "SPY 2 D 1 min all 45");
  EXPECT_EQ(s.disconnects, 1);
  EXPECT_EQ(lines.back(), "IBKR trading-day check passed: SPY has a bar dated 2026-06-02 (session open or pre-market).");
}

TEST(TradingDayCheck, HolidayWithYesterdaysBarsOnly) {
  SimulatedClock clock(eastern(2026, 7, 3, 9, 0));
  FakeSession s;
  s.bars = {bar_at(eastern(2026, 7, 2, 19, 59))};
  std::vector<std::string> lines;
  EXPECT_FALSE(ibkr_trading_day_status(s, clock, [&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_EQ(lines.back(),
            "IBKR trading-day check: no SPY session today (latest bar dated 2026-07-02) - holiday/weekend, sleeping.");
  s.bars.clear();
  EXPECT_FALSE(ibkr_trading_day_status(s, clock, [&](std::string_view l) { lines.emplace_back(l); }, "QQQ"));
  EXPECT_EQ(lines.back(), "IBKR trading-day check: no QQQ session today (latest bar dated None) - holiday/weekend, sleeping.");
}

TEST(TradingDayCheck, FailuresPropagateAndTheSessionIsClosed) {
  SimulatedClock clock(eastern(2026, 6, 2, 9, 0));
  FakeSession unreachable;
  unreachable.unreachable = true;
  EXPECT_THROW(ibkr_trading_day_status(unreachable, clock, {}), Error);
  EXPECT_EQ(unreachable.disconnects, 1);
  FakeSession refusing;
  refusing.refuse = true;
  EXPECT_THROW(ibkr_trading_day_status(refusing, clock, {}), Error);
  EXPECT_EQ(refusing.disconnects, 1);
}

}  // namespace
}  // namespace orvik::live
