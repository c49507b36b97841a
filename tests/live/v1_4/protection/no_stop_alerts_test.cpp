#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "support/temp_dir.h"

namespace orvik::live {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class NoStopMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_no_stop_memory_for_tests();
    config.paths.gui_events_path = tmp.path() / "gui_events.jsonl";
    set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      sent.push_back({std::string(t), std::string(m), p});
    });
  }
  void TearDown() override { set_event_dispatcher({}); }
  void at(double seconds) { clock.advance(Seconds(seconds - (clock.monotonic() - start))); }
  struct Sent {
    std::string type, message;
    json payload;
  };
  test::TempDir tmp{"orvik-nostop"};
  V13Config config;
  SimulatedClock clock{from_eastern(date::local_days{date::year{2026} / 6 / 4} + std::chrono::hours(11))};
  double start = clock.monotonic();
  std::vector<Sent> sent;
};

TEST_F(NoStopMemory, OneAlertPerSymbolPerHalfHour) {
  _alert_no_stop(config, clock, "aapl", "SELL ORDERS ALREADY COVER: x", "stop repair", 100, decimal_from("41.20"));
  at(600);
  _alert_no_stop(config, clock, "AAPL", "again", "stop repair");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["alert_subject"], "NO STOP: AAPL -- another sell order is in the way");
  EXPECT_EQ(sent[0].payload["alert_level"], "important");
  EXPECT_THAT(sent[0].message, HasSubstr("NO NEW STOP for AAPL (stop repair): SELL ORDERS ALREADY COVER: x. A stop"));
  EXPECT_THAT(sent[0].message, HasSubstr("place one yourself: SELL 100 AAPL STP 41.20 GTC."));
  at(600 + 31 * 60);
  _alert_no_stop(config, clock, "AAPL", "third", "stop repair", 100, Decimal(0));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[1].message, Not(HasSubstr("place one yourself")));
}

TEST_F(NoStopMemory, EpisodeWindowsAndTheClearNotice) {
  _no_stop_cleared(config, clock, "MSFT");
  EXPECT_TRUE(sent.empty());
  _alert_no_stop(config, clock, "MSFT", "d", "c");
  at(40 * 60);
  EXPECT_TRUE(_no_stop_episode_active("MSFT", clock, NO_STOP_VERIFY_QUIET_SECONDS));
  EXPECT_FALSE(_no_stop_episode_active("MSFT", clock));
  at(2 * 3600);
  _no_stop_cleared(config, clock, "msft");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].message, "MSFT: protective stop in place again.");
  EXPECT_EQ(sent[1].payload["alert_level"], "detail");
}

TEST_F(NoStopMemory, EarlyCheckRequestsAreThrottledPerSymbolAndTheEarliestWins) {
  request_early_stop_check(clock, "AAPL");
  EXPECT_EQ(*early_stop_check_due(), start + 60);
  at(300);
  request_early_stop_check(clock, "AAPL", 1);
  EXPECT_EQ(*early_stop_check_due(), start + 60);
  // A fresh memory and clock for the spacing steps.
  reset_no_stop_memory_for_tests();
  SimulatedClock c2{clock.utc_now()};
  const double s2 = c2.monotonic();
  request_early_stop_check(c2, "AAPL");
  c2.advance(Seconds(30));
  request_early_stop_check(c2, "MSFT", 10);
  EXPECT_EQ(*early_stop_check_due(), s2 + 40);
  c2.advance(Seconds(5));
  EXPECT_FALSE(consume_early_stop_check(c2));
  c2.advance(Seconds(5));
  EXPECT_TRUE(consume_early_stop_check(c2));
  EXPECT_FALSE(consume_early_stop_check(c2));
  c2.advance(Seconds(866));  // AAPL granted at 0: 901 s later it is granted again
  request_early_stop_check(c2, "AAPL");
  EXPECT_TRUE(early_stop_check_due().has_value());
}

}  // namespace
}  // namespace orvik::live
