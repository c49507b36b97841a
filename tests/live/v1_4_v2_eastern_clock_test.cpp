#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/strategy_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4_v2/eastern_clock.h"

namespace orvik::live {
namespace {

using test::eastern;

// A clock that records every sleep before moving on.
class RecordingClock final : public Clock {
 public:
  explicit RecordingClock(SysTime start) : inner_(start) {}
  SysTime utc_now() override { return inner_.utc_now(); }
  double monotonic() override { return inner_.monotonic(); }
  void sleep(Seconds d) override {
    sleeps.push_back(d.count());
    inner_.sleep(d);
  }
  std::vector<double> sleeps;

 private:
  SimulatedClock inner_;
};

TEST(ParseHhmm, AcceptsLooseDigitsAndRejectsTheRest) {
  EXPECT_EQ(parse_hhmm("15:55"), std::chrono::minutes(15 * 60 + 55));
  EXPECT_EQ(parse_hhmm("9:5"), std::chrono::minutes(9 * 60 + 5));
  EXPECT_EQ(parse_hhmm(" 09 : 30 "), parse_hhmm("9:30"));
  for (const char* bad : {"24:00", "15", "15:55:30", "ab:cd", "12:60", ":30", "-1:30", ""}) {
    EXPECT_THROW(parse_hhmm(bad), ValueError) << bad;
  }
}

TEST(EasternClock, BeforeAndAtOrAfterTheMinute) {
  SimulatedClock clock(eastern(2026, 6, 1, 15, 54, 59.5));
  EXPECT_TRUE(is_before(clock, "15:55"));
  EXPECT_FALSE(is_at_or_after(clock, "15:55"));
  clock.advance(Seconds(0.5));
  EXPECT_FALSE(is_before(clock, "15:55"));
  EXPECT_TRUE(is_at_or_after(clock, "15:55"));
  EXPECT_EQ(now_et(clock).get_sys_time(), eastern(2026, 6, 1, 15, 55));
}

TEST(WaitUntilTime, HeartbeatsThenTheTargetLine) {
  RecordingClock clock(eastern(2026, 6, 1, 15, 52, 30.2));
  std::vector<std::string> lines;
  wait_until_time(clock, "15:55", 60, [&](std::string_view l) { lines.emplace_back(l); }, "decision time");
  EXPECT_EQ(clock.sleeps, (std::vector<double>{60, 60, 30}));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Waiting for decision time. Current ET time: 15:52:30. Time remaining: 2m 30s.");
  EXPECT_EQ(lines[2], "Waiting for decision time. Current ET time: 15:54:30. Time remaining: 0m 30s.");
  EXPECT_EQ(lines[3], "decision time target reached. Current ET time: 15:55:00.");
}

TEST(WaitUntilTime, PastTargetReturnsAtOnceAndHeartbeatHasAFloor) {
  RecordingClock late(eastern(2026, 6, 1, 16, 10));
  std::vector<std::string> lines;
  wait_until_time(late, "15:55", 60, [&](std::string_view l) { lines.emplace_back(l); }, "decision time");
  EXPECT_TRUE(late.sleeps.empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"decision time target reached. Current ET time: 16:10:00."}));

  RecordingClock early(eastern(2026, 6, 1, 15, 54, 48));
  wait_until_time(early, "15:55", 1, {}, "x");
  EXPECT_EQ(early.sleeps, (std::vector<double>{5, 5, 2}));
}

}  // namespace
}  // namespace orvik::live
