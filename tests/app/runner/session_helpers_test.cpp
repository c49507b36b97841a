#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "orvik_trader/app/runner/session_helpers.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/interrupt.h"
#include "orvik_trader/live/v1_4_v2/eastern_clock.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "support/data_folder.h"
#include "tws_sim/sim.h"

namespace orvik::app::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

SysTime eastern_at(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi) +
                      std::chrono::seconds(s));
}

struct Event {
  std::string type, message;
  json payload;
};

class SessionHelpersTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    live::set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
    });
  }
  void TearDown() override {
    live::set_event_dispatcher({});
    DataFolderTest::TearDown();
  }
  std::vector<Event> events;
  std::vector<std::string> lines;
  Status status = [this](std::string_view l) { lines.emplace_back(l); };
};

// ---- freshness of the week's materials, on Saturday 6 June 2026 at 10:00 (source Friday 5 June)

struct MaterialsCase {
  const char* name;
  std::optional<std::string> build_record;  // weekly_build_meta.json, when there is one
  std::optional<SysTime> watchlist_written;
  bool zones = true;
  bool watchlist = true;
  bool ready;
  bool alert;
};

class MaterialsReady : public SessionHelpersTest {
 protected:
  bool run(const MaterialsCase& c) {
    const fs::path week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::remove_all(week);
    fs::create_directories(week);
    live::V13ConfigOptions o;
    o.paths.watchlist = week / "01_active_watchlist" / "paper_trade_watchlist_active_STRICT.csv";
    config = live::make_v13_config(week, live::V1Limits{}, o);
    if (c.watchlist) {
      write_file_atomic(config.paths.watchlist_path, "ticker\nAAPL\n");
      if (c.watchlist_written)
        fs::last_write_time(config.paths.watchlist_path, std::chrono::file_clock::from_sys(*c.watchlist_written));
    }
    if (c.zones) fs::create_directories(config.paths.zones_dir);
    if (c.build_record) write_file_atomic(week / "weekly_build_meta.json", *c.build_record);
    SimulatedClock clock(eastern_at(2026, 6, 6, 10, 0));
    return weekly_materials_ready(config, clock);
  }
  live::V13Config config;
};

TEST_F(MaterialsReady, TheBuildRecordOrTheWatchlistDateTellsWhetherTheWeekIsCurrent) {
  const std::vector<MaterialsCase> cases = {
      {"as_of the source Friday", R"({"as_of": "2026-06-05"})", {}, true, true, true, false},
      {"as_of a week older", R"({"as_of": "2026-05-29", "built_at_et": "2026-06-06T09:40:00-04:00"})", {}, true, true,
       false, false},
      {"built_at_et when as_of is missing", R"({"built_at_et": "2026-06-06T09:40:00-04:00"})", {}, true, true, true,
       false},
      {"no watchlist", R"({"as_of": "2026-06-05"})", {}, true, false, false, false},
      {"no zones folder", R"({"as_of": "2026-06-05"})", {}, false, true, false, false},
      {"watchlist written after Saturday 09:30", {}, eastern_at(2026, 6, 6, 9, 30), true, true, true, false},
      {"watchlist written on the Friday", {}, eastern_at(2026, 6, 5, 20, 0), true, true, false, false},
      // A record nobody can check holds new entries back.
      {"unparsable record", "{not json", {}, true, true, false, true},
      {"record without a stamp", R"({"week": "June 8"})", {}, true, true, false, true},
      {"record with a malformed stamp", R"({"as_of": "last Friday"})", {}, true, true, false, true},
      {"record that is no object", "[1, 2]", {}, true, true, false, true},
      {"stamp that is a number", R"({"as_of": 20260605})", {}, true, true, false, true},
      {"null stamps only", R"({"as_of": null, "built_at_et": null})", {}, true, true, false, true},
  };
  for (const MaterialsCase& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    EXPECT_EQ(run(c), c.ready);
    if (!c.alert) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "risk_alert");
    EXPECT_THAT(events[0].message, StartsWith("weekly_materials_ready could not verify weekly_build_meta.json ("));
    EXPECT_THAT(events[0].message,
                HasSubstr("); treating the week as NOT ready, so no new positions are opened until it can be "
                          "verified (open positions keep their stops and are still managed). Confirm the active "
                          "week's watchlist + 1d zones are present and current."));
    EXPECT_EQ(events[0].payload.value("week_dir", ""), "June 1, 2026 week V1.3");
    EXPECT_FALSE(events[0].payload.contains("alert_level"));
  }
}

// ---- sleeping until a wall-clock time

// A clock whose sleeps can stand for a suspended PC: each sleep moves time on by the
// asked duration times `stretch`.
class RecordingClock final : public Clock {
 public:
  explicit RecordingClock(SysTime start) : now_(start) {}
  SysTime utc_now() override { return now_; }
  double monotonic() override { return mono_; }
  void sleep(Seconds d) override {
    sleeps.push_back(d.count());
    const Seconds moved = d * stretch;
    now_ += std::chrono::duration_cast<SysTime::duration>(moved);
    mono_ += moved.count();
  }
  std::vector<double> sleeps;
  double stretch = 1.0;

 private:
  SysTime now_;
  double mono_ = 0.0;
};

TEST_F(SessionHelpersTest, SleepReachesTheTargetInHeartbeatSlicesAndSaysSoEveryFiveMinutes) {
  RecordingClock clock(eastern_at(2026, 6, 4, 16, 35));
  const SysTime target = eastern_at(2026, 6, 4, 17, 0, 30);
  _sleep_until_dt(target, 60, status, "V1.4 loop", clock);
  EXPECT_EQ(clock.utc_now(), target);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "V1.4 loop: sleeping until 2026-06-04 17:00 ET (0.4 h to go).");
  EXPECT_EQ(lines.back(), "V1.4 loop: sleeping until 2026-06-04 17:00 ET (0.0 h to go).");
  EXPECT_EQ(lines.size(), 6u);  // at 16:35, then every 300 seconds up to 17:00
  for (std::size_t i = 0; i + 1 < clock.sleeps.size(); ++i) EXPECT_EQ(clock.sleeps[i], 60.0);
  EXPECT_EQ(clock.sleeps.back(), 30.0);
}

TEST_F(SessionHelpersTest, SleepSlicesAreAtLeastFiveSecondsAndAPassedTargetReturnsAtOnce) {
  RecordingClock clock(eastern_at(2026, 6, 4, 16, 35));
  _sleep_until_dt(eastern_at(2026, 6, 4, 16, 35, 12), 1, status, "nap", clock);
  EXPECT_EQ(clock.sleeps, (std::vector<double>{5.0, 5.0, 2.0}));

  clock.sleeps.clear();
  lines.clear();
  _sleep_until_dt(eastern_at(2026, 6, 4, 16, 0), 60, status, "nap", clock);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(SessionHelpersTest, APcSuspendedPastTheTargetWakesWithinOneSlice) {
  RecordingClock clock(eastern_at(2026, 6, 4, 16, 35));
  clock.stretch = 1000.0;  // the first slice of 60 seconds lasts about 17 hours
  _sleep_until_dt(eastern_at(2026, 6, 5, 4, 0), 60, status, "V1.4 loop", clock);
  EXPECT_EQ(clock.sleeps.size(), 1u);
}

// The window's Stop (SIGTERM) reaches the loop in the middle of a minute-long slice; the
// clean exit has to come within a second or two, or the window kills the runner first.
TEST_F(SessionHelpersTest, EveryWaitBetweenPhasesEndsSoonAfterAStopRequest) {
  struct Case {
    const char* name;
    std::function<void(Clock&)> wait;
  };
  // An hour from now by the Eastern wall clock (none just before midnight, when it wraps).
  const auto local = std::chrono::floor<std::chrono::minutes>(real_clock().eastern_now().get_local_time());
  const auto in_an_hour = local + std::chrono::hours(1);
  const bool same_day = date::floor<date::days>(in_an_hour) == date::floor<date::days>(local);
  const std::string hhmm = date::format("%H:%M", in_an_hour);
  const Case cases[] = {
      {"the loop's sleep until the next wake",
       [this](Clock& c) { _sleep_until_dt(c.utc_now() + std::chrono::minutes(30), 60, status, "V1.4 loop", c); }},
      {"the session's wait for its next phase",
       [this, hhmm](Clock& c) { live::wait_until_time(c, hhmm, 60, status, "the decision"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!same_day && std::string(c.name).find("session") != std::string::npos) continue;
    clear_interrupt();
    Clock& clock = real_clock();
    std::atomic<bool> interrupted{false};
    std::thread waiter([&] {
      try {
        c.wait(clock);
      } catch (const Interrupted&) {
        interrupted = true;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto asked = std::chrono::steady_clock::now();
    request_interrupt();
    waiter.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    clear_interrupt();
    EXPECT_TRUE(interrupted);
    EXPECT_LT(took, 1.5);
  }
}

// ---- the account id for e-mail subjects, against the loopback simulator

class E2EAccountCapture : public SessionHelpersTest {
 protected:
  void SetUp() override {
    SessionHelpersTest::SetUp();
    broker::reset_connect_stamps_for_tests();
    port = sim.start();
    sim.add_account("DU222", "USD");
    settings.port = port;
    settings.client_id = 11;
  }
  void TearDown() override {
    sim.stop();
    SessionHelpersTest::TearDown();
  }
  void mail_transport_ready() {
    env_set("SMTP_HOST", "127.0.0.1");
    env_set("SMTP_USER", "bot@example.invalid");
    env_set("SMTP_PASSWORD", "not-a-real-password");
  }
  std::string stored_account() { return live::read_runtime().value("account", ""); }

  tws_sim::Simulator sim;
  int port = 0;
  Settings settings;
  RunnerOptions options;
};

TEST_F(E2EAccountCapture, TheConfiguredAccountIsStoredUpperCasedAfterOneConnect) {
  mail_transport_ready();
  sim.add_account("DU111", "USD");  // reported after DU222
  settings.account = " du111 ";
  _ensure_account_cached(options, settings, status, real_clock());
  EXPECT_EQ(stored_account(), "DU111");
  EXPECT_EQ(sim.connections_accepted(), 1);
  EXPECT_THAT(lines, ::testing::Contains("V1.4 alerts: IBKR account DU111 captured for e-mail subjects."));
}

TEST_F(E2EAccountCapture, WithoutAConfiguredAccountTheOneTwsReportsIsTaken) {
  mail_transport_ready();
  _ensure_account_cached(options, settings, status, real_clock());
  EXPECT_EQ(stored_account(), "DU222");
  EXPECT_THAT(lines, ::testing::Contains("V1.4 alerts: IBKR account DU222 captured for e-mail subjects."));
}

TEST_F(E2EAccountCapture, NothingConnectsWithoutBrokerSettingsOrMailTransport) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"no mail transport", [] {}},
      {"no broker", [this] {
         mail_transport_ready();
         options.use_ibkr = false;
       }},
  };
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    arrange();
    _ensure_account_cached(options, settings, status, real_clock());
  }
  mail_transport_ready();
  options.use_ibkr = true;
  _ensure_account_cached(options, std::nullopt, status, real_clock());
  EXPECT_EQ(sim.connections_accepted(), 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(stored_account(), "");
}

TEST_F(E2EAccountCapture, ARefusedGateOrAFailedConnectIsOneLineAndNeverThrows) {
  mail_transport_ready();
  options.send = true;
  settings.profile = IBKRProfile::TWS_LIVE;
  settings.allow_live_trading = false;
  _ensure_account_cached(options, settings, status, real_clock());
  EXPECT_EQ(sim.connections_accepted(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("V1.4 alerts: account-id capture skipped (Live IBKR trading is blocked."));

  lines.clear();
  options.send = false;
  sim.set_connect_fault(tws_sim::ConnectFault::Refuse);
  EXPECT_NO_THROW(_ensure_account_cached(options, settings, status, real_clock()));
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("V1.4 alerts: account-id capture skipped ("));
  EXPECT_EQ(stored_account(), "");
}

}  // namespace
}  // namespace orvik::app::runner
