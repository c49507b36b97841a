// The continuous loop as the program wires it (run_loop over run_one_cycle over the trading
// day), driven through whole days against the simulator on the simulated clock: the wake,
// the day's phases, the sleep to the next wake, outages and refusals at the wake, and a week
// with a holiday and an early close. The stand-ins are the trading day fixture's.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/runner/trading_day_fixture.h"
#include "orvik_trader/app/runner/loop.h"
#include "orvik_trader/app/runner/reconnect.h"
#include "orvik_trader/app/runner/wake_cycle.h"
#include "orvik_trader/interrupt.h"
#include "orvik_trader/live/v1_4/state/state_files.h"

namespace orvik::app::runner {
namespace {

std::string weekday_hhmm(SysTime t) {
  return date::format("%a %H:%M", date::floor<std::chrono::minutes>(to_eastern(t).get_local_time()));
}

class E2ELoopWeek : public E2ETradingDay {
 protected:
  void SetUp() override {
    E2ETradingDay::SetUp();
    env_set("TWS_STARTUP_GRACE_SECONDS", "0");
    _reset_reconnect_memory();
    clear_interrupt();
    options.daily_summary = false;  // its own tests; here the evening wake is the mailbox's
    options.send = true;

    // The maintenance stand-in leaves the session's report, as the real one does, so the
    // next wake's catch-up finds the day maintained.
    services.after_close_maintenance = [this](const live::V13Config&, const live::MaintenanceOptions& m) {
      record("maintenance", m.force ? "force" : "");
      maintained(m.session_date ? *m.session_date : eastern_date(clock.utc_now()));
      return week / "maintenance" / "report.html";
    };

    // The program's wiring, with the day's services in place of the real passes.
    wake.run_daily_session = [this](RunnerOptions& o, const Status& say, bool immediate, Clock& c) {
      return run_daily_session(o, say, c, immediate, services);
    };
    wake.migrate_rollover_state = [](const RunnerOptions& o, const Status& say, Clock& c) {
      _migrate_rollover_state_if_needed(o, say, c);
    };
    wake.check_email_commands = services.check_email_commands;
    wake.send_notification = [](std::string_view, const live::NotificationOptions&) { return true; };
    wake.weekly_build = [this](const live::WeeklyBuildOptions& o) { return services.weekly_build(o); };
    wake.reconcile_user_watchlist = [this](const live::V13Config& c, const BuildZone& z, const Status& s) {
      services.reconcile_user_watchlist(c, z, s);
    };
    wake.apply_conviction_order = [](const live::V13Config&) { return false; };
    wake.after_close_maintenance = [this](const live::V13Config& c, const live::MaintenanceOptions& m) {
      return services.after_close_maintenance(c, m);
    };
    wake.verify_stops = [this](const live::V13Config& c, const live::StopVerifyOptions& o) {
      return services.verify_stops(c, o);
    };
    wake.eth_stop_monitor = [this](const live::V13Config& c, const live::EthMonitorCall& call) {
      services.eth_stop_monitor(c, call);
    };
  }
  void TearDown() override {
    clear_interrupt();
    _reset_reconnect_memory();
    E2ETradingDay::TearDown();
  }

  // The loop until its first wake cycle at or after `stop` (that cycle is not run). Every
  // cycle run is noted, a retry too; each evening one (from 16:00) notes the live stops.
  int run_loop_until(SysTime stop) {
    LoopHooks hooks;
    hooks.run_one_cycle = [this, stop](RunnerOptions& o, const Status& say) {
      wakes.push_back(weekday_hhmm(clock.utc_now()));
      if (clock.utc_now() >= stop) {
        request_interrupt();
        return 0;
      }
      const int code = run_one_cycle(o, say, *tied, wake);
      if (now_of_day() >= hms(16, 0)) evenings[wakes.back()] = live_stops();
      return code;
    };
    Status say = [this](std::string_view l) { lines.emplace_back(l); };
    return run_loop(options, say, *tied, hooks);
  }

  // Symbol -> the quantities of its working protective stops at the simulator.
  std::map<std::string, std::vector<long long>> live_stops() {
    std::map<std::string, std::vector<long long>> out;
    for (const tws_sim::SimOrder& o : sim().orders()) {
      if (o.order.order_type != "STP" || o.order.action != "SELL") continue;
      if (o.status != "Submitted" && o.status != "PreSubmitted") continue;
      out[o.contract.symbol].push_back(o.order.total_quantity ? o.order.total_quantity->to_int64().value_or(0) : 0);
    }
    return out;
  }
  void maintained(const live::Date& session) {
    const fs::path dir = week / live::v13_state_subdir() / live::MAINTENANCE_DIR;
    fs::create_directories(dir);
    std::ofstream(dir / ("after_close_maintenance_v1_4_" + iso_date(session) + "_163012.html")) << "<html></html>";
  }
  // A held position under its own stop, in the book and at the simulator.
  void hold(const std::string& symbol, std::int64_t qty, const std::string& stop, const std::string& bid) {
    sim().set_position("DU111", symbol, qty, "45.00");
    const long long id = place_bot_stop(symbol, qty, stop);
    store(managed(symbol, qty, stop, std::to_string(id)));
    quote(symbol, bid, bid);
  }
  std::size_t lines_with(const std::string& part) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::vector<std::string> risk_alerts_with(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& e : events_of("risk_alert"))
      if (e.message.find(part) != std::string::npos) out.push_back(e.message);
    return out;
  }
  std::vector<Step> steps_named(const std::string& what) {
    std::vector<Step> out;
    for (const Step& s : steps)
      if (s.what == what) out.push_back(s);
    return out;
  }

  WakeCycleHooks wake;
  std::vector<std::string> wakes;
  std::map<std::string, std::map<std::string, std::vector<long long>>> evenings;
};

using Stops = std::map<std::string, std::vector<long long>>;

// Thursday 4 June 2026 from the 09:00 wake: the day runs, the loop sleeps to the mailbox
// wake at 21:00 and then to Friday's wake.
TEST_F(E2ELoopWeek, ATradingDayFromWakeToSleepKeepsTheOneStop) {
  write_materials();
  maintained(live::Date{date::year{2026} / 6 / 3});
  hold("AAPL", 100, "41.20", "46.10");
  broker().disconnect();
  start_at(2026, 6, 4, 9, 0);

  ASSERT_EQ(run_loop_until(eastern_at(2026, 6, 5, 9, 0)), 0);

  EXPECT_EQ(wakes, (std::vector<std::string>{"Thu 09:00", "Thu 21:00", "Fri 09:00"}));
  // The wake's own steps, then the day, then the evening wake's.
  EXPECT_THAT(names(), ElementsAre("mailbox", "watchlist_merge", "mailbox", "preflight", "watchlist_merge",
                                   "premarket_check", "eth_monitor", "stop_check", "decision_cycle", "repair_scan",
                                   "maintenance", "verify_stops", "eth_monitor", "mailbox", "watchlist_merge"));
  EXPECT_EQ(steps_named("eth_monitor").back(), (Step{"eth_monitor", "16:30", "20:00"}));
  EXPECT_EQ(steps_named("decision_cycle"), (std::vector<Step>{{"decision_cycle", "15:55", "entries=4 transmit"}}));
  EXPECT_EQ(steps_named("maintenance"), (std::vector<Step>{{"maintenance", "16:30", ""}}));
  EXPECT_TRUE(said("V1.4 after-close stop verify: all 1 stop(s) confirmed OK."));
  EXPECT_EQ(evenings["Thu 21:00"], (Stops{{"AAPL", {100}}}));
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_EQ(lines.back(), "V1.4 loop: stopped by user. Exiting cleanly.");
}

// TWS refuses connections from the 09:00 wake until 09:20: one headline, a retry every 5
// minutes, then the whole day.
TEST_F(E2ELoopWeek, TwsDownAtTheWakeForTwentyMinutesCostsOneAlertAndNotTheDay) {
  write_materials();
  maintained(live::Date{date::year{2026} / 6 / 3});
  hold("AAPL", 100, "41.20", "46.10");
  broker().disconnect();
  start_at(2026, 6, 4, 9, 0);
  sim().set_connect_fault(tws_sim::ConnectFault::Refuse);
  // TWS comes back at 09:20: the retry that starts then finds it.
  services.check_email_commands = [this](std::string_view, const Status&, bool, std::string_view) {
    record("mailbox");
    if (now_of_day() >= hms(9, 20)) sim().set_connect_fault(tws_sim::ConnectFault::None);
    return std::string("no commands");
  };
  wake.check_email_commands = services.check_email_commands;

  ASSERT_EQ(run_loop_until(eastern_at(2026, 6, 5, 9, 0)), 0);

  EXPECT_EQ(wakes, (std::vector<std::string>{"Thu 09:00", "Thu 09:05", "Thu 09:10", "Thu 09:15", "Thu 09:20",
                                             "Thu 21:00", "Fri 09:00"}));
  const auto headlines = risk_alerts_with("TWS/Gateway looks down");
  ASSERT_EQ(headlines.size(), 1u);
  EXPECT_THAT(headlines.front(), HasSubstr("retrying every 5 min"));
  EXPECT_EQ(lines_with("V1.4 loop: IBKR connection failure #"), 4u);
  EXPECT_EQ(lines_with("reconnect attempt #"), 4u);
  std::vector<std::string> preflights;
  for (const Step& s : steps_named("preflight")) preflights.push_back(s.at);
  EXPECT_EQ(preflights, (std::vector<std::string>{"09:00", "09:05", "09:10", "09:15", "09:20"}));
  EXPECT_EQ(lines_with("V1.4 loop: ----- cycle #1 start"), 5u);
  EXPECT_TRUE(risk_alerts_with("budget").empty());
  // The day went on from the reconnect.
  EXPECT_EQ(steps_named("premarket_check"), (std::vector<Step>{{"premarket_check", "09:20", "transmit"}}));
  EXPECT_EQ(steps_named("decision_cycle"), (std::vector<Step>{{"decision_cycle", "15:55", "entries=4 transmit"}}));
  EXPECT_TRUE(said("V1.4 after-close stop verify: all 1 stop(s) confirmed OK."));
  EXPECT_EQ(evenings["Thu 21:00"], (Stops{{"AAPL", {100}}}));
}

// The settings name an account the login does not hold: the session is refused, alerted
// once, never retried within the wake, and the next day's refusal is not alerted again.
TEST_F(E2ELoopWeek, APinMismatchIsAlertedOnceAndNotRetried) {
  write_materials();
  maintained(live::Date{date::year{2026} / 6 / 3});
  hold("AAPL", 100, "41.20", "46.10");
  broker().disconnect();
  std::ofstream(options.env_file, std::ios::app) << "IBKR_ACCOUNT=DU999\n";
  start_at(2026, 6, 4, 9, 0);

  ASSERT_EQ(run_loop_until(eastern_at(2026, 6, 5, 21, 0)), 0);

  EXPECT_EQ(wakes, (std::vector<std::string>{"Thu 09:00", "Thu 21:00", "Fri 09:00", "Fri 21:00"}));
  const auto refused = risk_alerts_with("REFUSED to use the session");
  ASSERT_EQ(refused.size(), 1u) << ::testing::PrintToString(refused);
  EXPECT_THAT(refused.front(), HasSubstr("DU999"));
  EXPECT_EQ(lines_with("retrying cannot fix this"), 2u);
  EXPECT_EQ(lines_with("reconnect attempt #"), 0u);
  EXPECT_TRUE(risk_alerts_with("TWS/Gateway looks down").empty());
  // One preflight per trading-day wake, and nothing traded or managed.
  std::vector<std::string> preflights;
  for (const Step& s : steps_named("preflight")) preflights.push_back(s.at);
  EXPECT_EQ(preflights, (std::vector<std::string>{"09:00", "09:00"}));
  EXPECT_TRUE(steps_named("decision_cycle").empty());
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_EQ(evenings["Thu 21:00"], (Stops{{"AAPL", {100}}}));
  EXPECT_EQ(live_stops(), (Stops{{"AAPL", {100}}}));
}

// The investor mends the pin after Thursday's refusal: Friday's session is accepted, so a
// new refusal on Monday is news again and is alerted.
TEST_F(E2ELoopWeek, ARefusalAfterASessionWasAcceptedAgainIsAlertedAgain) {
  write_materials();
  maintained(live::Date{date::year{2026} / 6 / 3});
  hold("AAPL", 100, "41.20", "46.10");
  broker().disconnect();
  const std::string env_text = fmt::format(
      "IBKR_PROFILE=tws-paper\nIBKR_HOST=127.0.0.1\nIBKR_PORT={}\nIBKR_CLIENT_ID=31\nORDER_REF_PREFIX=orvik\n"
      "ORVIK_PAPER_TRIAL_DELAYED=0\n",
      settings.port);
  const auto pin = [&](const std::string& account) {
    write_file_atomic(options.env_file, env_text + "IBKR_ACCOUNT=" + account + "\n");
    // A file value only fills a key not yet set, so the mended file alone waits for a restart.
    env_set("IBKR_ACCOUNT", account);
  };
  pin("DU999");
  services.check_email_commands = [&, this](std::string_view, const Status&, bool, std::string_view) {
    record("mailbox");
    const std::string now = weekday_hhmm(clock.utc_now());
    if (now == "Thu 21:00") pin("DU111");
    if (now == "Sat 21:00") pin("DU999");
    return std::string("no commands");
  };
  wake.check_email_commands = services.check_email_commands;
  start_at(2026, 6, 4, 9, 0);

  ASSERT_EQ(run_loop_until(eastern_at(2026, 6, 8, 21, 0)), 0);

  EXPECT_EQ(risk_alerts_with("REFUSED to use the session").size(), 2u);
  EXPECT_EQ(lines_with("retrying cannot fix this"), 2u);
  EXPECT_EQ(steps_named("decision_cycle"), (std::vector<Step>{{"decision_cycle", "15:55", "entries=4 transmit"}}));
  EXPECT_EQ(live_stops(), (Stops{{"AAPL", {100}}}));
}

// The week of Thanksgiving 2026: Thursday 26 November closed, Friday 27 closes at 13:00.
// Two positions ride through it; every evening each has exactly one working stop of its
// full size at the simulator.
TEST_F(E2ELoopWeek, AWeekWithAHolidayAndAnEarlyCloseKeepsEveryStopEveryEvening) {
  week = data() / "weeks" / "November 23, 2026 week V1.3";
  fs::create_directories(week);
  std::ofstream(week / "splits_window.json") << R"({"from": "2026-11-19", "to": "2026-11-27", "splits": {}})";
  options.week_dir = week;
  config = make_config(options);
  start_at(2026, 11, 23, 9, 0);
  write_materials();
  maintained(live::Date{date::year{2026} / 11 / 20});
  hold("AAPL", 100, "41.20", "46.10");
  hold("MSFT", 40, "300.00", "320.00");
  broker().disconnect();

  ASSERT_EQ(run_loop_until(eastern_at(2026, 11, 28, 21, 0)), 0);

  EXPECT_EQ(wakes, (std::vector<std::string>{"Mon 09:00", "Mon 21:00", "Tue 09:00", "Tue 21:00", "Wed 09:00",
                                             "Wed 21:00", "Thu 21:00", "Fri 09:00", "Fri 21:00", "Sat 21:00"}));
  std::vector<std::string> decisions, maintenances;
  for (const Step& s : steps_named("decision_cycle")) decisions.push_back(s.at);
  for (const Step& s : steps_named("maintenance")) maintenances.push_back(s.at);
  EXPECT_EQ(decisions, (std::vector<std::string>{"15:55", "15:55", "15:55", "12:55"}));
  EXPECT_EQ(maintenances, (std::vector<std::string>{"16:30", "16:30", "16:30", "13:30"}));
  const Stops both{{"AAPL", {100}}, {"MSFT", {40}}};
  for (const char* evening : {"Mon 21:00", "Tue 21:00", "Wed 21:00", "Thu 21:00", "Fri 21:00"}) {
    SCOPED_TRACE(evening);
    EXPECT_EQ(evenings[evening], both);
  }
  EXPECT_EQ(lines_with("V1.4 after-close stop verify: all 2 stop(s) confirmed OK."), 4u);
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_EQ(sim().position("DU111", "AAPL"), 100);
  EXPECT_EQ(sim().position("DU111", "MSFT"), 40);
}

}  // namespace
}  // namespace orvik::app::runner
