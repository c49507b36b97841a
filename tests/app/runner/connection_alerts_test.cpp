#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvik_trader/app/runner/connection_alerts.h"
#include "support/process_clock.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "support/data_folder.h"
#include "tws_sim/sim.h"

namespace orvik::app::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::ProcessClock;

SysTime eastern_at(int y, unsigned mo, unsigned d, int h, int mi) {
  return from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi));
}

struct Event {
  std::string type, message;
  json payload;
};

class E2EConnectionAlerts : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    broker::reset_connect_stamps_for_tests();
    _conn_episode() = {};
    live::set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
    });
    const fs::path week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::create_directories(week);
    options.week_dir = week;
    port = sim.start();
    sim.add_account("DU111", "USD");
    settings.port = port;
    settings.client_id = 21;
  }
  void TearDown() override {
    sim.stop();
    live::set_event_dispatcher({});
    _conn_episode() = {};
    broker::reset_connect_stamps_for_tests();
    DataFolderTest::TearDown();
  }

  // A connect of the real gateway on the test clock: its outcome stamps the gateway.
  bool connect_once() {
    broker::IBKRBrokerOptions o;
    o.clock = &clock;
    broker::IBKRBroker gateway(settings, o);
    try {
      gateway.connect(5);
      gateway.disconnect();
      return true;
    } catch (const broker::IBKRConnectionError&) {
      return false;
    }
  }
  void fail(std::string_view context = "wake cycle") {
    _alert_connection_lost(options, status, context, broker::IBKRConnectionError("Could not reach TWS"), clock);
  }
  std::vector<Event> alerts() {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.type == "risk_alert") out.push_back(e);
    return out;
  }

  ProcessClock clock{eastern_at(2026, 6, 4, 8, 0)};
  tws_sim::Simulator sim;
  int port = 0;
  Settings settings;
  RunnerOptions options;
  std::vector<Event> events;
  std::vector<std::string> lines;
  Status status = [this](std::string_view l) { lines.emplace_back(l); };
};

TEST_F(E2EConnectionAlerts, DuringTheStartUpGraceFailuresAreOnlySaidAndTheWakeIsPulledToItsEnd) {
  clock.advance(130);
  fail("startup");
  EXPECT_TRUE(alerts().empty());
  EXPECT_EQ(_conn_episode(), ConnectionEpisode{});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "V1.4: TWS/IBKR not reachable yet (startup); the bot started 2 min ago and has not reached TWS since - "
            "treating it as TWS still starting (no alert during the first 10 min).");

  const SysTime now = clock.utc_now();
  const SysTime grace_end_plus_margin = now + std::chrono::seconds(470 + 30);
  EXPECT_EQ(_defer_wake_past_startup_grace(now + std::chrono::hours(5), clock), grace_end_plus_margin);
  EXPECT_EQ(_defer_wake_past_startup_grace(now + std::chrono::minutes(3), clock), now + std::chrono::minutes(3));

  // At exactly the grace's length the grace is over: the first failure is alerted.
  clock.advance(470);
  const SysTime later = clock.utc_now() + std::chrono::hours(5);
  EXPECT_EQ(_defer_wake_past_startup_grace(later, clock), later);
  fail();
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_THAT(alerts()[0].message, StartsWith("TWS/IBKR NOT REACHABLE SINCE THE BOT STARTED (wake cycle): Could not "
                                              "reach TWS \u2014 the bot CANNOT monitor, verify or repair stops"));
  EXPECT_EQ(alerts()[0].payload.value("alert_level", ""), "important");
}

TEST_F(E2EConnectionAlerts, AGraceOfZeroAlertsTheFirstFailureAtOnce) {
  env_set("TWS_STARTUP_GRACE_SECONDS", "-5");
  fail();
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_THAT(alerts()[0].message, StartsWith("TWS/IBKR NOT REACHABLE SINCE THE BOT STARTED"));
}

TEST_F(E2EConnectionAlerts, OneHeadlinePerOutageARemindAfterTwelveHoursAndTheNoticeOnReconnect) {
  ASSERT_TRUE(connect_once());
  clock.advance(3600);
  fail("regular-hours monitor");
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_THAT(alerts()[0].message, StartsWith("TWS/IBKR CONNECTION LOST (regular-hours monitor): Could not reach TWS"));
  EXPECT_THAT(alerts()[0].message, HasSubstr("One e-mail per outage; you will get a notice when the connection recovers."));

  // Failures all through the next 12 hours stay quiet.
  for (int i = 0; i < 143; ++i) {
    clock.advance(300);
    fail();
  }
  EXPECT_EQ(alerts().size(), 1u);
  // A second past the 12 hours: the monotonic stamps are sums with the process's start, so
  // the difference at exactly 43200 s can round either way by a few picoseconds.
  clock.advance(301);
  fail();
  ASSERT_EQ(alerts().size(), 2u);
  EXPECT_THAT(alerts()[1].message, StartsWith("TWS/IBKR STILL UNREACHABLE (wake cycle): "));

  // The next reminder counts from the last one.
  clock.advance(43198);
  fail();
  EXPECT_EQ(alerts().size(), 2u);

  clock.advance(60);
  ASSERT_TRUE(connect_once());
  _note_connection_ok(options, status, "wake cycle", clock);
  ASSERT_EQ(alerts().size(), 3u);
  EXPECT_EQ(alerts()[2].message, "IBKR connection RESTORED (wake cycle) \u2014 monitoring has resumed.");
  EXPECT_EQ(alerts()[2].payload.value("alert_level", ""), "detail");
  EXPECT_FALSE(_conn_episode().active);

  // Idle again: a second good note says nothing, the next loss is a new episode.
  _note_connection_ok(options, status, "wake cycle", clock);
  EXPECT_EQ(alerts().size(), 3u);
  clock.advance(10);
  fail();
  ASSERT_EQ(alerts().size(), 4u);
  EXPECT_THAT(alerts()[3].message, StartsWith("TWS/IBKR CONNECTION LOST"));
}

TEST_F(E2EConnectionAlerts, AGoodPassOnAnOldSessionAfterAFailedReconnectIsNoRecovery) {
  ASSERT_TRUE(connect_once());  // the failsafe's session, opened before the outage
  clock.advance(600);
  fail("failsafe");
  ASSERT_EQ(alerts().size(), 1u);

  // The reconnect wrapper's attempt fails later; the old session still answers a pass.
  clock.advance(300);
  sim.set_connect_fault(tws_sim::ConnectFault::Refuse);
  ASSERT_FALSE(connect_once());
  clock.advance(10);
  _note_connection_ok(options, status, "failsafe", clock);
  EXPECT_EQ(alerts().size(), 1u);
  EXPECT_TRUE(_conn_episode().active);

  // Only a connect newer than every failure ends the outage.
  sim.set_connect_fault(tws_sim::ConnectFault::None);
  clock.advance(300);
  ASSERT_TRUE(connect_once());
  _note_connection_ok(options, status, "failsafe", clock);
  ASSERT_EQ(alerts().size(), 2u);
  EXPECT_THAT(alerts()[1].message, StartsWith("IBKR connection RESTORED (failsafe)"));
}

TEST_F(E2EConnectionAlerts, TheLoopsOwnAlertIsImportantAndAFailedEmitIsOneLine) {
  _emit_loop_risk_alert(options, status, "V1.4 loop: something needs the investor.", clock);
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0].message, "V1.4 loop: something needs the investor.");
  EXPECT_EQ(alerts()[0].payload.value("alert_level", ""), "important");

  // A decision time that is no time of day makes the configuration fail to build.
  options.decision_time = "late";
  _emit_loop_risk_alert(options, status, "again", clock);
  EXPECT_EQ(alerts().size(), 1u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("V1.4 loop: risk_alert emit failed ("));

  // The episode is updated even when its alert could not go out.
  lines.clear();
  env_set("TWS_STARTUP_GRACE_SECONDS", "0");
  fail();
  EXPECT_TRUE(_conn_episode().active);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("V1.4: connection-lost alert emit failed ("));
}

}  // namespace
}  // namespace orvik::app::runner
