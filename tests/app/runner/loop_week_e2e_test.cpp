// The continuous loop driven through whole days against the simulator on the simulated
// clock: the wake, the day's phases, the sleep to the next wake, outages and refusals at the
// wake, and a week with a holiday and an early close. The stand-ins are the trading day
// fixture's.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/runner/loop_week_fixture.h"

namespace orvik::app::runner {
namespace {

class E2ELoopWeek : public LoopWeekE2E {};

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

// The evening wake at 17:00 with stale materials and the extended-hours monitor on: its own
// build moves the active week, and the book follows before the verification and the
// monitor read it, so both see AAPL and the monitor watches it until 20:00.
TEST_F(E2ELoopWeek, AnEveningWakeWhoseBuildMovesTheWeekVerifiesAndWatchesTheCarriedBook) {
  const fs::path last_week = data() / "weeks" / "May 25, 2026 week V1.3";
  const live::V13Config last = live::make_v13_config(last_week, live::V1Limits{});
  options.week_dir.reset();
  options.active_week_state = data() / "state" / "active_week.json";
  options.eth_stop_monitor = true;
  live::write_active_week_state(options.active_week_state, last_week, clock);
  maintained(live::Date{date::year{2026} / 6 / 4});
  start_at(2026, 6, 4, 17, 0);
  sim().set_position("DU111", "AAPL", 100, "45.00");
  quote("AAPL", "46.10", "46.12");
  const long long id = place_bot_stop("AAPL", 100, "41.20");
  live::save_v13_state(last.paths.state_path, {{"AAPL", managed("AAPL", 100, "41.20", std::to_string(id))}}, clock);
  broker().disconnect();
  services.weekly_build = [this](const live::WeeklyBuildOptions& o) -> fs::path {
    record("weekly_build", o.as_of ? iso_date(*o.as_of) : "");
    live::write_active_week_state(options.active_week_state, week, clock);
    write_materials();
    return week;
  };

  Status say = [this](std::string_view l) { lines.emplace_back(l); };
  ASSERT_EQ(run_one_cycle(options, say, *tied, wake), 0);

  EXPECT_THAT(names(), ::testing::IsSupersetOf({"weekly_build", "verify_stops", "eth_monitor"}));
  EXPECT_EQ(steps_named("eth_monitor").back(), (Step{"eth_monitor", "17:00", "20:00"}));
  EXPECT_FALSE(said("no managed positions"));
  EXPECT_TRUE(said("ETH monitor: watching 1 managed position(s): AAPL"));
  const live::ManagedBook carried = live::load_v13_state(config.paths.state_path, clock);
  ASSERT_EQ(carried.count("AAPL"), 1u);
  EXPECT_EQ(carried.at("AAPL").entry_date, "2026-05-20");
  EXPECT_EQ(carried.at("AAPL").stop_order_id, std::to_string(id));
  EXPECT_EQ(live_stops(), (Stops{{"AAPL", {100}}}));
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
  EXPECT_THAT(refused.front(), HasSubstr("...U999"));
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
