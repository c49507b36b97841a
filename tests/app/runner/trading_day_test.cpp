// One trading day of the runner against the simulator, on a simulated clock that carries
// the simulator along: the stop checks, the extended-hours watch, the regular-hours monitor
// and the nightly verification are the real ones; the decision cycle, maintenance, weekly
// build and watchlist merge (which need the week's materials and programs of their own)
// are recording stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/connection_alerts.h"
#include "orvik_trader/app/runner/entry_clamps.h"
#include "orvik_trader/app/runner/flatten_service.h"
#include "orvik_trader/app/runner/frozen_monitor.h"
#include "orvik_trader/app/runner/operator_notices.h"
#include "orvik_trader/app/runner/trading_day.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/v1_4/sessions/eth_stop_monitor.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/live/v1_4/state/week_state.h"
#include "orvik_trader/live/v1_4_v2/active_week.h"
#include "support/test_tls.h"

namespace orvik::app::runner {
namespace {

using live::testing::eastern_at;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The engine clock with the simulator's clock moved along at every sleep.
class TiedClock : public Clock {
 public:
  TiedClock(SimulatedClock& inner, tws_sim::Simulator& sim) : inner_(inner), sim_(sim) {}
  SysTime utc_now() override { return inner_.utc_now(); }
  double monotonic() override { return inner_.monotonic(); }
  void sleep(Seconds d) override {
    inner_.sleep(d);
    sim_.advance(std::chrono::duration_cast<std::chrono::seconds>(d));
  }

 private:
  SimulatedClock& inner_;
  tws_sim::Simulator& sim_;
};

// One phase as the day reached it: what, the Eastern time of day "HH:MM", and a detail.
struct Step {
  std::string what;
  std::string at;
  std::string detail;
  bool operator==(const Step&) const = default;
};
void PrintTo(const Step& s, std::ostream* os) { *os << "{" << s.what << " @" << s.at << " " << s.detail << "}"; }

class E2ETradingDay : public live::testing::ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    quiet_regular_hours_session();
    live::_reset_remote_control_for_tests();
    _reset_start_announcements_for_tests();
    _reset_frozen_alert_memory_for_tests();
    reset_entry_clamp_memory_for_tests();
    reset_flatten_service_memory_for_tests();
    live::reset_eth_monitor_memory_for_tests();
    _conn_episode() = ConnectionEpisode{};
    tied = std::make_unique<TiedClock>(clock, sim());

    const fs::path env = data() / "trading_day.env";
    std::ofstream(env) << "IBKR_PROFILE=tws-paper\nIBKR_HOST=127.0.0.1\nIBKR_PORT=" << settings.port
                       << "\nIBKR_CLIENT_ID=31\nORDER_REF_PREFIX=orvik\nORVIK_PAPER_TRIAL_DELAYED=0\n";
    options.env_file = env;
    options.week_dir = week;
    options.user_watchlist = data() / "config" / "UserWatchlist.txt";
    options.heartbeat_seconds = 60;
    options.rth_failsafe = false;  // the plain monitor: a full check every 15 minutes
    options.wake_time = "09:00";

    services.make_broker = [](const Settings& s, Clock& c) -> std::unique_ptr<broker::IBKRBroker> {
      broker::IBKRBrokerOptions o;
      o.clock = &c;
      return std::make_unique<live::testing::QuickBroker>(s, o);
    };
    services.preflight = [this](const Settings& s, const Status& st) {
      record("preflight");
      broker::IBKRBrokerOptions o;
      o.clock = tied.get();
      broker::preflight_ibkr_or_raise(s, st, o);
    };
    services.check_email_commands = [this](std::string_view, const Status&, bool, std::string_view) {
      record("mailbox");
      return std::string("no commands");
    };
    services.stop_safety_check = [this](const live::V13Config& c, bool use_ibkr, bool transmit, const Settings* s,
                                        const Status& st, const BuildZone& bz, const live::StopCheckOptions& o) {
      const std::string kind = o.premarket ? "premarket_check" : o.repair_only ? "repair_scan" : "stop_check";
      record(kind, transmit ? "transmit" : "what-if");
      if (fail_phase == kind) throw_failure();
      return live::run_stop_safety_check_v1_4(c, use_ibkr, transmit, s, st, bz, nullptr, *tied, o);
    };
    services.eth_stop_monitor = [this](const live::V13Config& c, const live::EthMonitorCall& call) {
      record("eth_monitor", call.until_time.value_or("one pass"));
      live::run_eth_stop_monitor_v1_4(c, call, *tied);
    };
    services.weekly_build = [this](const live::WeeklyBuildOptions& o) {
      record("weekly_build", o.as_of ? iso_date(*o.as_of) : "");
      if (build_writes_materials) write_materials();
      return week;
    };
    services.reconcile_user_watchlist = [this](const live::V13Config&, const BuildZone&, const Status&) {
      record("watchlist_merge");
    };
    services.decision_cycle = [this](const live::DecisionCycleCall& call) {
      record("decision_cycle", fmt::format("entries={} {}", call.config.limits.max_new_entries_per_day,
                                           call.transmit ? "transmit" : "what-if"));
      if (fail_phase == "decision_cycle") throw_failure();
      if (fail_decision) throw ValueError("price file unreadable");
      live::DecisionCycleResult r;
      r.market_regime.composite_regime_label = "risk_on/uptrend";
      r.risk_assessment.mode = "normal";
      r.decisions.emplace_back("AAPL", "BUY", true, "entry");
      r.decisions.emplace_back("MSFT", "HOLD", false, "no signal");
      r.html_report = week / "reports" / "decision.html";
      return r;
    };
    services.after_close_maintenance = [this](const live::V13Config&, const live::MaintenanceOptions& o) {
      record("maintenance", o.force ? "force" : "");
      if (fail_maintenance) throw_failure();
      return week / "maintenance" / "report.html";
    };
    services.verify_stops = [this](const live::V13Config& c, const live::StopVerifyOptions& o) {
      record("verify_stops", o.transmit ? "transmit" : "what-if");
      if (fail_verify) throw_failure();
      // The nightly check on a gateway whose waits are cut short, as every other pass here.
      broker::IBKRBrokerOptions on_clock;
      on_clock.clock = o.clock;
      live::testing::QuickBroker gateway(*o.settings, on_clock);
      gateway.connect(5);
      live::StopVerifyOptions on_gateway = o;
      on_gateway.broker = &gateway;
      auto rows = live::verify_v13_stops_after_close(c, on_gateway);
      gateway.disconnect();
      return rows;
    };
    services.rth_monitor.run_full_stop_check = [this](const RunnerOptions&, const live::V13Config&, const BuildZone&,
                                                      const std::optional<Settings>&, const Status&) {
      record("rth_full_check");
    };
    services.rth_monitor.poll_kill_switch = [this](const Status&, std::string_view) {
      if (stop_at && now_of_day() >= *stop_at && !live::is_frozen()) {
        live::set_control(true, "DU111", "STOP by e-mail", std::nullopt, iso_date(eastern_date(clock.utc_now())));
      }
      return live::is_frozen();
    };
    services.rth_monitor.reconcile_user_watchlist_if_changed =
        [](const RunnerOptions& o, const live::V13Config&, const BuildZone&, const std::optional<Settings>&,
           const Status&, std::optional<fs::file_time_type> mtime) { return std::make_pair(make_config(o), mtime); };
  }
  void TearDown() override {
    live::_reset_remote_control_for_tests();
    _reset_start_announcements_for_tests();
    ProtectE2E::TearDown();
  }

  // Both clocks at the Eastern wall time given.
  void start_at(int y, unsigned mo, unsigned d, int h, int mi) {
    const SysTime t = eastern_at(y, mo, d, h, mi);
    clock.set(t);
    sim().set_time(t);
  }
  // The week's watchlist, zones and a build record of the source Friday due now.
  void write_materials() {
    const live::V13Config c = make_config(options);
    write_file_atomic(c.paths.watchlist_path, "ticker\nAAPL\n");
    fs::create_directories(c.paths.zones_dir);
    const live::Date friday = live::watchlist_source_friday(to_eastern(clock.utc_now()));
    write_file_atomic(week / "weekly_build_meta.json", json{{"as_of", iso_date(friday)}}.dump());
  }

  // Today's (4 June) after-close maintenance report in the week's maintenance folder.
  void write_todays_report() {
    const fs::path dir = week / live::v13_state_subdir() / live::MAINTENANCE_DIR;
    fs::create_directories(dir);
    std::ofstream(dir / "after_close_maintenance_v1_4_2026-06-04_163012.html") << "<html></html>";
  }

  int run(bool immediate = false) {
    Status status = [this](std::string_view l) { lines.emplace_back(l); };
    return run_daily_session(options, status, *tied, immediate, services);
  }

  int now_of_day() {
    const auto local = to_eastern(clock.utc_now()).get_local_time();
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(local - date::floor<date::days>(local)).count());
  }
  void record(const std::string& what, const std::string& detail = "") {
    const int s = now_of_day();
    steps.push_back({what, fmt::format("{:02}:{:02}", s / 3600, s % 3600 / 60), detail});
  }
  // The phases without the monitor's interval checks.
  std::vector<Step> phases() {
    std::vector<Step> out;
    for (const Step& s : steps)
      if (s.what != "rth_full_check") out.push_back(s);
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Step& s : phases()) out.push_back(s.what);
    return out;
  }
  std::vector<Step> full_checks() {
    std::vector<Step> out;
    for (const Step& s : steps)
      if (s.what == "rth_full_check") out.push_back(s);
    return out;
  }
  void throw_failure() {
    if (connection_failures) throw broker::IBKRConnectionError("Could not connect to TWS at 127.0.0.1:7497");
    throw ValueError("book file unreadable");
  }
  std::vector<std::string> startup_steps() {
    std::vector<std::string> out;
    for (const auto& e : events_of("startup_step")) out.push_back(e.message);
    return out;
  }

  std::unique_ptr<TiedClock> tied;
  RunnerOptions options;
  TradingDayServices services;
  std::vector<Step> steps;

  std::string fail_phase;  // the stop check kind (or "decision_cycle") that fails
  bool fail_decision = false;
  bool fail_maintenance = false;
  bool fail_verify = false;
  bool connection_failures = true;
  bool build_writes_materials = true;
  std::optional<int> stop_at;  // seconds after midnight from which the mailbox holds a STOP
};

int hms(int h, int m) { return h * 3600 + m * 60; }

TEST_F(E2ETradingDay, SessionStartedMidMorningRunsEveryPhaseAtItsTime) {
  write_materials();
  options.send = true;
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long stop = place_bot_stop("AAPL", 100);
  store(managed("AAPL", 100, "41.20", std::to_string(stop)));
  quote("AAPL", "46.10", "46.12");
  broker::tws::Bar bar;
  bar.date = "20260604 10:45:00 US/Eastern";
  bar.open = bar.high = bar.low = bar.close = bar.wap = decimal_from("46.10");
  bar.volume = Decimal(3);
  bar.bar_count = 1;
  sim().set_bars("AAPL", {bar}, "", "15 mins");
  const int code = run();
  ASSERT_EQ(code, 0);

  EXPECT_THAT(phases(), ElementsAre(Step{"mailbox", "11:00", ""}, Step{"preflight", "11:00", ""},
                                    Step{"watchlist_merge", "11:00", ""}, Step{"premarket_check", "11:00", "transmit"},
                                    Step{"eth_monitor", "11:00", "09:30"}, Step{"stop_check", "11:00", "what-if"},
                                    Step{"decision_cycle", "15:55", "entries=4 transmit"},
                                    Step{"repair_scan", "15:55", "transmit"}, Step{"maintenance", "16:30", ""},
                                    Step{"verify_stops", "16:30", "transmit"}, Step{"eth_monitor", "16:30", "20:00"}));
  // The monitor kept watch from the scan until ten minutes before the decision.
  const auto checks = full_checks();
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.front().at, "11:00");
  EXPECT_LT(checks.back().at, "15:45");
  EXPECT_GE(checks.size(), 18u);

  EXPECT_FALSE(said("waiting for it before the pre-market routine"));
  EXPECT_TRUE(said("V1.4 startup: stop verify/repair (rth already open)."));
  EXPECT_TRUE(said("V1.4 startup: initial stop check (rth already open) before the monitoring loop."));
  EXPECT_TRUE(said("V1.4 mode: IBKR / SEND orders - paper account"));
  EXPECT_TRUE(said("V1.4 3:55 market regime: risk_on/uptrend"));
  EXPECT_TRUE(said("V1.4 approved orders: 1"));
  // The one position went through the day under its own stop.
  EXPECT_TRUE(said("V1.4 after-close stop verify: all 1 stop(s) confirmed OK."));
  EXPECT_EQ(sim().order(stop)->status, "Submitted");
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_EQ(placed().size(), 1u);
  EXPECT_EQ(book().at("AAPL").stop_order_id, std::to_string(stop));
  EXPECT_FALSE(said("stop monitor start: sleeping"));
  EXPECT_THAT(startup_steps(), Contains(HasSubstr("Bot started \u2014 week June 1, 2026 week V1.3, mode IBKR / SEND "
                                                  "orders on the paper account. Routine monitoring is now running: "
                                                  "stop checks every 15 min")));
  EXPECT_THAT(startup_steps(), Contains("Startup: stop verify/repair (RTH already open)"));
  EXPECT_THAT(startup_steps(), Contains("Startup: initial stop check (RTH already open)"));
  EXPECT_THAT(startup_steps(), Contains("After-close: verifying GTC stop orders on IBKR"));
}

TEST_F(E2ETradingDay, EarlyWakeWaitsForEachMorningPhase) {
  write_materials();
  start_at(2026, 6, 4, 7, 10);
  ASSERT_EQ(run(), 0);
  const auto p = phases();
  ASSERT_GE(p.size(), 6u);
  EXPECT_EQ(p[3], (Step{"premarket_check", "09:00", "what-if"}));
  EXPECT_EQ(p[4], (Step{"eth_monitor", "09:00", "09:30"}));
  EXPECT_EQ(p[5], (Step{"stop_check", "09:30", "what-if"}));
  EXPECT_EQ(full_checks().front().at, "09:30");
  EXPECT_TRUE(said("V1.4 started before the 09:00 ET wake -- waiting for it before the pre-market routine."));
  EXPECT_TRUE(said("V1.4 pre-market: data availability + stop verify/repair (alert-only)."));
  EXPECT_TRUE(said("V1.4 pre-rth: running initial stop/gap scan before the monitoring loop."));
}

TEST_F(E2ETradingDay, SessionAfterTheDecisionTimeRunsTheCycleAtOnce) {
  write_materials();
  start_at(2026, 6, 4, 15, 58);
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(full_checks().empty());
  const auto p = phases();
  const auto cycle = std::find_if(p.begin(), p.end(), [](const Step& s) { return s.what == "decision_cycle"; });
  ASSERT_NE(cycle, p.end());
  EXPECT_EQ(cycle->at, "15:58");
  EXPECT_THAT(names(), Contains("premarket_check"));
  EXPECT_FALSE(said("V1.4 3:55 decision cycle: sleeping"));
}

TEST_F(E2ETradingDay, EarlyCloseDayMovesTheAfternoonAndCoversTheCloseGap) {
  // The Friday after Thanksgiving closes at 13:00.
  week = data() / "weeks" / "November 23, 2026 week V1.3";
  fs::create_directories(week);
  std::ofstream(week / "splits_window.json") << R"({"from": "2026-11-19", "to": "2026-11-27", "splits": {}})";
  options.week_dir = week;
  start_at(2026, 11, 27, 11, 0);
  write_materials();
  options.eth_stop_monitor = true;
  options.wake_time.reset();
  ASSERT_EQ(run(), 0);
  EXPECT_THAT(phases(), ElementsAre(Step{"mailbox", "11:00", ""}, Step{"preflight", "11:00", ""},
                                    Step{"watchlist_merge", "11:00", ""}, Step{"premarket_check", "11:00", "what-if"},
                                    Step{"eth_monitor", "11:00", "09:30"}, Step{"stop_check", "11:00", "what-if"},
                                    Step{"decision_cycle", "12:55", "entries=4 what-if"},
                                    Step{"repair_scan", "12:55", "what-if"}, Step{"eth_monitor", "13:00", "13:30"},
                                    Step{"maintenance", "13:30", ""}, Step{"verify_stops", "13:30", "what-if"},
                                    Step{"eth_monitor", "13:30", "17:00"}));
  EXPECT_TRUE(said("V1.4 close-gap ETH cover: monitoring extended-hours quotes 13:00 -> 13:30 ET (GTC stops do NOT "
                   "trigger after 13:00)."));
  // The extended-hours watch really ran its window on the simulated clock.
  EXPECT_GE(now_of_day(), hms(16, 59));
}

// How the options cut the day short.
struct CutCase {
  const char* name;
  std::function<void(RunnerOptions&)> set;
  bool immediate;
  bool report_exists;
  std::vector<std::string> expected;
  const char* maintenance_at;  // "" when maintenance does not run
};

class E2ETradingDayCuts : public E2ETradingDay, public ::testing::WithParamInterface<CutCase> {};

TEST_P(E2ETradingDayCuts, RunsOnlyItsPhases) {
  const CutCase& c = GetParam();
  write_materials();
  c.set(options);
  if (c.report_exists) {
    write_todays_report();
  }
  ASSERT_EQ(run(c.immediate), 0);
  EXPECT_EQ(names(), c.expected);
  for (const Step& s : phases()) {
    if (s.what == "maintenance") {
      EXPECT_EQ(s.at, c.maintenance_at);
    }
  }
  if (c.immediate) {
    EXPECT_TRUE(full_checks().empty());
  }
}

const std::vector<std::string> kMorning = {"mailbox", "preflight", "watchlist_merge", "premarket_check", "eth_monitor",
                                           "stop_check"};
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    Options, E2ETradingDayCuts,
    ::testing::Values(
        CutCase{"SkipAfterCloseMaintenanceEndsAfterTheCycle",
                [](RunnerOptions& o) { o.skip_after_close_maintenance = true; }, false, false,
                with(kMorning, {"decision_cycle"}), ""},
        CutCase{"ReportExistsGoesStraightToVerification",
                [](RunnerOptions& o) { o.eth_stop_monitor = true; }, false, true,
                with(kMorning, {"decision_cycle", "repair_scan", "verify_stops", "eth_monitor"}), ""},
        CutCase{"ForceMaintenanceRebuildsAnExistingReport",
                [](RunnerOptions& o) { o.force_maintenance = true; }, false, true,
                with(kMorning, {"decision_cycle", "repair_scan", "maintenance", "verify_stops", "eth_monitor"}),
                "16:30"},
        CutCase{"SessionDateSkipsTheLiveDay", [](RunnerOptions& o) { o.session_date = "2026-06-03"; }, false, false,
                {"mailbox", "decision_cycle", "maintenance", "verify_stops"}, "11:00"},
        CutCase{"ImmediateRunsTheCycleAndMaintenanceAtOnce", [](RunnerOptions&) {}, true, false,
                {"mailbox", "preflight", "watchlist_merge", "decision_cycle", "repair_scan", "maintenance",
                 "verify_stops"},
                "11:00"},
        CutCase{"StopCheckNowRunsOneCheck", [](RunnerOptions& o) { o.stop_check_now = true; }, true, false,
                {"stop_check"}, ""},
        CutCase{"SkipTradingDayCheckSkipsThePreflight",
                [](RunnerOptions& o) { o.skip_trading_day_check = true; }, true, false,
                {"mailbox", "watchlist_merge", "decision_cycle", "repair_scan", "maintenance", "verify_stops"},
                "11:00"}),
    [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

TEST_F(E2ETradingDay, ReportExistsSkipsTheWaitAndTheCloseGapCover) {
  write_materials();
  options.eth_stop_monitor = true;
  write_todays_report();
  ASSERT_EQ(run(), 0);
  const auto p = phases();
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p[p.size() - 2], (Step{"verify_stops", "15:55", "what-if"}));
  EXPECT_EQ(p.back(), (Step{"eth_monitor", "15:55", "20:00"}));
  EXPECT_TRUE(said("V1.4 after-close maintenance report already exists; skipping rebuild"));
}

TEST_F(E2ETradingDay, StopCheckNowTransmitsWithSend) {
  options.stop_check_now = true;
  options.send = true;
  ASSERT_EQ(run(true), 0);
  EXPECT_THAT(phases(), ElementsAre(Step{"stop_check", "11:00", "transmit"}));
  EXPECT_TRUE(said("V1.4 stop check complete: 0 row(s)."));
}

TEST_F(E2ETradingDay, NotATradingDayEndsBeforeThePreflight) {
  start_at(2026, 7, 11, 10, 0);  // a Saturday
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"mailbox"});
  EXPECT_TRUE(said("V1.4 calendar: Sat 2026-07-11 is not a trading day. V1.4 will not trade."));
}

TEST_F(E2ETradingDay, ConnectionFailureInThePremarketCheckLeavesTheSession) {
  write_materials();
  fail_phase = "premarket_check";
  EXPECT_THROW(run(), broker::IBKRConnectionError);
  EXPECT_EQ(names().back(), "premarket_check");
  EXPECT_THAT(names(), Not(Contains("eth_monitor")));
  EXPECT_THAT(names(), Not(Contains("stop_check")));
}

TEST_F(E2ETradingDay, UnreachableBrokerAtThePremarketCheckLeavesTheSession) {
  write_materials();
  // The preflight still reached TWS; the check's own connection finds nobody listening.
  const int dead = test::unused_loopback_port();
  services.make_broker = [dead](const Settings& s, Clock& c) -> std::unique_ptr<broker::IBKRBroker> {
    Settings gone = s;
    gone.port = dead;
    broker::IBKRBrokerOptions o;
    o.clock = &c;
    return std::make_unique<live::testing::QuickBroker>(gone, o);
  };
  try {
    run();
    ADD_FAILURE() << "the session went on past an unreachable broker";
  } catch (const std::exception& e) {
    EXPECT_TRUE(broker::is_ibkr_connection_error(e)) << describe(e);
  }
  EXPECT_EQ(names().back(), "premarket_check");
  EXPECT_FALSE(said("WARNING: pre-market check failed"));
}

TEST_F(E2ETradingDay, OtherPremarketFailureIsReportedAndTheDayGoesOn) {
  write_materials();
  fail_phase = "premarket_check";
  connection_failures = false;
  ASSERT_EQ(run(), 0);
  EXPECT_THAT(names(), Contains("eth_monitor"));
  EXPECT_THAT(names(), Contains("decision_cycle"));
  EXPECT_TRUE(said("WARNING: pre-market check failed (book file unreadable); positions remain protected"));
  EXPECT_TRUE(any_event_contains("risk_alert", "Pre-market stop check FAILED (book file unreadable)"));
}

TEST_F(E2ETradingDay, ConnectionFailureBeforeTheCloseLeavesTheSession) {
  write_materials();
  for (const std::string kind : {"stop_check", "decision_cycle", "repair_scan"}) {
    SCOPED_TRACE(kind);
    steps.clear();
    _reset_start_announcements_for_tests();
    fail_phase = kind;
    EXPECT_THROW(run(), broker::IBKRConnectionError);
    EXPECT_EQ(names().back(), kind);
    start_at(2026, 6, 4, 11, 0);
  }
}

TEST_F(E2ETradingDay, ConnectionFailureAfterTheCloseIsOnlyReported) {
  write_materials();
  fail_maintenance = true;
  fail_verify = true;
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(phases().back(), (Step{"eth_monitor", "16:30", "20:00"}));
  EXPECT_TRUE(said("WARNING: after-close maintenance failed (Could not connect to TWS"));
  EXPECT_TRUE(said("WARNING: after-close stop verify failed (Could not connect to TWS"));
  EXPECT_TRUE(any_event_contains("risk_alert", "After-close maintenance FAILED"));
  EXPECT_TRUE(any_event_contains("risk_alert", "After-close GTC stop verification FAILED"));
}

TEST_F(E2ETradingDay, AbortedDecisionCycleIsReportedWithItsKind) {
  write_materials();
  fail_decision = true;
  ASSERT_EQ(run(), 0);
  EXPECT_THAT(names(), Contains("repair_scan"));
  EXPECT_TRUE(said("WARNING: the 3:55 decision cycle ABORTED (price file unreadable); no new orders."));
  EXPECT_TRUE(any_event_contains("risk_alert", "Today's 3:55 decision could NOT run (ValueError: price file "
                                               "unreadable). No new positions were opened today."));
}

TEST_F(E2ETradingDay, StopReceivedDuringTheDayOnlyTakesNewEntries) {
  write_materials();
  options.send = true;
  stop_at = hms(13, 0);
  ASSERT_EQ(run(), 0);
  EXPECT_THAT(phases(), Contains(Step{"decision_cycle", "15:55", "entries=0 transmit"}));
  EXPECT_THAT(phases(), Contains(Step{"repair_scan", "15:55", "transmit"}));
  EXPECT_EQ(phases().back(), (Step{"eth_monitor", "16:30", "20:00"}));
  EXPECT_THAT(names(), Contains("verify_stops"));
  EXPECT_TRUE(said("STOP is active at decision time. NO NEW POSITIONS will be opened, but the cycle CONTINUES"));
  // The monitor clamped its own configuration already; the decision-time notice has nothing left to say.
  EXPECT_FALSE(any_event_contains("risk_alert", "Kill-switch ACTIVE at the 3:55 decision cycle"));
}

TEST_F(E2ETradingDay, StopInForceAtTheDecisionOfAnImmediateRunClampsAndTellsOnce) {
  write_materials();
  options.send = true;
  options.skip_after_close_maintenance = true;
  // The STOP arrives after the entry check (here: during the watchlist merge); with no
  // regular-hours monitor in between, the decision-time clamp is the one that acts.
  services.reconcile_user_watchlist = [](const live::V13Config&, const BuildZone&, const Status&) {
    live::set_control(true, "DU111", "STOP by e-mail", std::nullopt, "2026-06-04");
  };
  ASSERT_EQ(run(true), 0);
  EXPECT_THAT(phases(), Contains(Step{"decision_cycle", "11:00", "entries=0 transmit"}));
  EXPECT_TRUE(any_event_contains("risk_alert", "Kill-switch ACTIVE at the 3:55 decision cycle"));
}

TEST_F(E2ETradingDay, FrozenSessionEndsAtOnce) {
  live::set_control(true, "DU111", "STOP by e-mail");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"mailbox"});
  EXPECT_TRUE(said("Trading AND position management are disabled"));
  EXPECT_THAT(startup_steps(), ElementsAre(HasSubstr("Bot started, but trading is DEACTIVATED \u2014 a super-user "
                                                     "STOP is in force, so this session ends immediately")));
  EXPECT_THAT(startup_steps(), ElementsAre(HasSubstr("send 'START DU111' to ")));
}

TEST_F(E2ETradingDay, StartAnnouncementOncePerEasternDate) {
  write_materials();
  options.skip_after_close_maintenance = true;
  ASSERT_EQ(run(true), 0);
  ASSERT_EQ(run(true), 0);
  auto started = [this] {
    return std::count_if(events.begin(), events.end(), [](const live::testing::SentEvent& e) {
      return e.type == "startup_step" && e.message.rfind("Bot started", 0) == 0;
    });
  };
  auto session_announcements = [this] {
    return std::count_if(events.begin(), events.end(), [](const live::testing::SentEvent& e) {
      return e.message.find("Routine monitoring is now running") != std::string::npos;
    });
  };
  EXPECT_EQ(started(), 1);
  EXPECT_EQ(session_announcements(), 1);
  // The loop announced first on the next day: the session stays quiet.
  start_at(2026, 6, 5, 11, 0);
  _announce_bot_started(options, {}, "loop", *tied);
  ASSERT_EQ(run(true), 0);
  EXPECT_EQ(started(), 2);
  EXPECT_EQ(session_announcements(), 1);
}

// The week's materials at the start: rebuilt, or clamped when they stay unready.
TEST_F(E2ETradingDay, MaterialsRebuiltWhenStale) {
  ASSERT_EQ(run(true), 0);
  EXPECT_THAT(phases(), Contains(Step{"weekly_build", "11:00", "2026-05-29"}));
  EXPECT_THAT(phases(), Contains(Step{"decision_cycle", "11:00", "entries=4 what-if"}));
  EXPECT_TRUE(said("auto-rebuilding (watchlist + zones); point-in-time data through Fri 2026-05-29."));
}

TEST_F(E2ETradingDay, BuildThatLeavesTheMaterialsStaleClampsNewEntries) {
  build_writes_materials = false;
  ASSERT_EQ(run(true), 0);
  EXPECT_THAT(names(), Contains("weekly_build"));
  EXPECT_THAT(phases(), Contains(Step{"decision_cycle", "11:00", "entries=0 what-if"}));
  EXPECT_EQ(options.max_new_entries, 0);
  EXPECT_TRUE(said("V1.4 session: this week's watchlist/zones are NOT available"));
}

TEST_F(E2ETradingDay, FailedBuildClampsNewEntries) {
  services.weekly_build = [](const live::WeeklyBuildOptions&) -> fs::path {
    throw live::WeeklyBuildUnavailable("service unreachable");
  };
  ASSERT_EQ(run(true), 0);
  EXPECT_THAT(phases(), Contains(Step{"decision_cycle", "11:00", "entries=0 what-if"}));
  EXPECT_TRUE(said("WARNING: weekly auto-rebuild failed (service unreachable); proceeding with existing materials."));
  EXPECT_TRUE(any_event_contains("risk_alert", "Weekly auto-rebuild failed: service unreachable"));
}

TEST_F(E2ETradingDay, ReadonlyDeploymentNeverBuilds) {
  options.materials_readonly = true;
  ASSERT_EQ(run(true), 0);
  EXPECT_THAT(names(), Not(Contains("weekly_build")));
  EXPECT_THAT(phases(), Contains(Step{"decision_cycle", "11:00", "entries=0 what-if"}));
  EXPECT_TRUE(any_event_contains("risk_alert", "this deployment is materials-READONLY"));
}

TEST_F(E2ETradingDay, RegularHoursMonitorHooksAreTheRunnersOwn) {
  RthMonitorHooks given;
  bool kept = false;
  given.poll_kill_switch = [&](const Status&, std::string_view) { return kept = true; };
  const RthMonitorHooks h = runner_rth_monitor_hooks(*tied, given);
  EXPECT_TRUE(h.service_user_flatten && h.run_full_stop_check && h.alert_entries_blocked &&
              h.reconcile_user_watchlist_if_changed && h.clamp_new_entries_to_zero && h.probe_live_quotes_once &&
              h.alert_connection_lost && h.note_connection_ok);
  (void)h.poll_kill_switch({}, "test");
  EXPECT_TRUE(kept);
}

// ---- the rollover migration and the wake test

class RolloverMigration : public live::testing::ProtectE2E {};

TEST_F(RolloverMigration, CarriesThePreviousWeeksBookIntoTheActiveWeek) {
  store(managed("AAPL", 10, "41.20", "77"));
  const fs::path next = data() / "weeks" / "June 8, 2026 week V1.3";
  fs::create_directories(next);
  RunnerOptions options;
  options.active_week_state = data() / "state" / "active_week.json";
  live::write_active_week_state(options.active_week_state, next, clock);
  std::vector<std::string> said;
  _migrate_rollover_state_if_needed(options, [&](std::string_view l) { said.emplace_back(l); }, clock);
  const auto [next_state, next_risk] = live::_week_state_paths(next);
  const live::ManagedBook carried = live::load_v13_state(next_state, clock);
  ASSERT_EQ(carried.count("AAPL"), 1u);
  EXPECT_EQ(carried.at("AAPL").stop_order_id, "77");
  ASSERT_FALSE(said.empty());
  const auto reconcile = events_of("reconcile");
  ASSERT_EQ(reconcile.size(), 1u);
  EXPECT_EQ(reconcile[0].message, said.back());
  EXPECT_EQ(reconcile[0].payload.value("alert_level", ""), "important");

  // An explicit week folder leaves the weeks alone.
  fs::remove(next_state);
  options.week_dir = next;
  _migrate_rollover_state_if_needed(options, {}, clock);
  EXPECT_FALSE(fs::exists(next_state));
}

struct WakeCase {
  const char* name;
  bool use_ibkr;
  bool eth;
  std::optional<std::string> wake_time;
  int h, m;
  bool before;
};

class BeforeWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(BeforeWake, ComparesTheEasternTimeWithTheWakeTime) {
  const WakeCase& c = GetParam();
  RunnerOptions o;
  o.use_ibkr = c.use_ibkr;
  o.eth_stop_monitor = c.eth;
  o.wake_time = c.wake_time;
  SimulatedClock clock(eastern_at(2026, 6, 4, c.h, c.m));
  EXPECT_EQ(_before_wake(o, clock), c.before);
}

INSTANTIATE_TEST_SUITE_P(Cases, BeforeWake,
                         ::testing::Values(WakeCase{"Before", true, false, "09:00", 8, 59, true},
                                           WakeCase{"AtTheWake", true, false, "09:00", 9, 0, false},
                                           WakeCase{"BrokerOff", false, false, "09:00", 8, 0, false},
                                           WakeCase{"EthDefault", true, true, std::nullopt, 3, 30, true},
                                           WakeCase{"EthDefaultPassed", true, true, std::nullopt, 4, 0, false},
                                           WakeCase{"Malformed", true, false, "9h", 8, 0, false}),
                         [](const ::testing::TestParamInfo<WakeCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvik::app::runner
