// One trading day of the runner against the simulator (the fixture: trading_day_fixture.h).
#include "app/runner/trading_day_fixture.h"
#include "orvik_trader/interrupt.h"

namespace orvik::app::runner {
namespace {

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

// The one-shot places the missing stop and records it: the position is protected and the
// check did its job.
TEST_F(E2ETradingDay, StopCheckNowThatRepairsAMissingStopSucceeds) {
  options.stop_check_now = true;
  options.send = true;
  sim().set_position("DU111", "FLAT", 400, "45.00");
  store(managed("FLAT", 400, "41.20"));
  quote("FLAT", "46.10", "46.12");
  fifteen_minute_bar("FLAT", "46.10");
  EXPECT_EQ(run(true), 0) << ::testing::PrintToString(lines);
  ASSERT_EQ(placed().size(), 1u);
  EXPECT_EQ(book().at("FLAT").stop_order_id, std::to_string(placed()[0].order_id));
  EXPECT_FALSE(said("NO CONFIRMED STOP"));
}

TEST_F(E2ETradingDay, StopCheckNowThatLeavesAPositionWithoutAConfirmedStopFails) {
  options.stop_check_now = true;
  options.auto_repair_missing_stop = false;
  sim().set_position("DU111", "AAPL", 100, "45.00");
  store(managed("AAPL", 100, "41.20", std::to_string(place_bot_stop("AAPL", 100))));
  sim().set_position("DU111", "FLAT", 400, "45.00");
  store(managed("FLAT", 400, "41.20"));  // no stop recorded, none at the broker
  for (const char* symbol : {"AAPL", "FLAT"}) {
    quote(symbol, "46.10", "46.12");
    broker::tws::Bar bar;
    bar.date = "20260604 10:45:00 US/Eastern";
    bar.open = bar.high = bar.low = bar.close = bar.wap = decimal_from("46.10");
    bar.volume = Decimal(3);
    bar.bar_count = 1;
    sim().set_bars(symbol, {bar}, "", "15 mins");
  }
  EXPECT_EQ(run(true), 1) << ::testing::PrintToString(lines);
  EXPECT_TRUE(said("!!! NO CONFIRMED STOP: FLAT (400 sh) -- "));
  EXPECT_FALSE(said("NO CONFIRMED STOP: AAPL")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(said("ERROR: the stop check left 1 position(s) without a confirmed protective stop: FLAT."));
}

TEST_F(E2ETradingDay, StopCheckNowWhatIfSaysWhatSendWouldDoAndAStopPlacedInThePassCountsAsConfirmed) {
  options.stop_check_now = true;
  sim().set_position("DU111", "FLAT", 400, "45.00");
  store(managed("FLAT", 400, "41.20"));  // no stop recorded, none at the broker
  quote("FLAT", "46.10", "46.12");
  fifteen_minute_bar("FLAT", "46.10");

  // What-if: nothing placed, and the closing line says so and what --send does.
  EXPECT_EQ(run(true), 1) << ::testing::PrintToString(lines);
  EXPECT_TRUE(placed().empty());
  EXPECT_TRUE(said("ERROR: the stop check left 1 position(s) without a confirmed protective stop: FLAT. Check them in "
                   "TWS now and place or confirm their stops. This was a what-if run: it placed nothing; run "
                   "--stop-check-now --send to place and confirm the missing stop(s), or place them in TWS."))
      << ::testing::PrintToString(lines);

  // With --send the pass places and confirms the stop: that is a confirmed stop, no error.
  lines.clear();
  options.send = true;
  EXPECT_EQ(run(true), 0) << ::testing::PrintToString(lines);
  EXPECT_TRUE(said("stop repair: placed + confirmed a replacement stop for FLAT (400 sh) at 41.20; order "));
  EXPECT_FALSE(said("NO CONFIRMED STOP")) << ::testing::PrintToString(lines);
  EXPECT_FALSE(said("ERROR:"));
  const auto orders = placed();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].order.order_type, "STP");
  EXPECT_EQ(book().at("FLAT").stop_order_id, std::to_string(orders[0].order_id));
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

// Run now with --send on a disk that fills during the cycle: the orders went out and the book
// could not record them. The later passes send nothing, and the day ends failed with one
// line naming what the broker took that the book does not hold.
TEST_F(E2ETradingDay, OrdersTheBookCouldNotRecordFailTheDayAndAreNamed) {
  write_materials();
  options.send = true;
  const auto stand_in = services.decision_cycle;
  services.decision_cycle = [stand_in](const live::DecisionCycleCall& call) {
    live::DecisionCycleResult r = stand_in(call);
    r.sent_not_recorded = {"AAPL BUY 100 (order 5, stop order 6)", "MSFT BUY 40 (order 7)"};
    return r;
  };
  EXPECT_EQ(run(true), 1);
  EXPECT_THAT(names(), Contains("verify_stops"));  // the rest of the day still ran
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::StartsWith("!!! SENT BUT NOT RECORDED: the broker took AAPL BUY 100 (order 5, "
                                                  "stop order 6), MSFT BUY 40 (order 7), and the book in " +
                                                  config.paths.state_path.parent_path().string() +
                                                  " does not record them"));
}

// Run now asked to stop (Ctrl-C, the window) while its cycle's orders are out: the cycle
// finishes and saves, and the one-shot ends there with one line and a failure, instead of
// running the rest of the day or dying mid-step.
TEST_F(E2ETradingDay, RunNowAskedToStopDuringTheCycleEndsAfterItWithOneLine) {
  write_materials();
  options.send = true;
  clear_interrupt();
  const auto stand_in = services.decision_cycle;
  services.decision_cycle = [stand_in](const live::DecisionCycleCall& call) {
    request_interrupt();  // the signal lands while the cycle works
    return stand_in(call);
  };
  EXPECT_EQ(run(true), 1);
  clear_interrupt();
  EXPECT_THAT(names(), Contains("decision_cycle"));
  EXPECT_THAT(names(), Not(Contains("repair_scan")));
  EXPECT_THAT(names(), Not(Contains("maintenance")));
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::StartsWith("!!! STOPPED by a signal after the 3:55 decision cycle"));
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

// A STOP read during this session by an earlier run (the PC rebooted, the window reopened):
// the run started afterwards keeps managing the positions and opens nothing new.
TEST_F(E2ETradingDay, ARunStartedAfterADaytimeStopManagesWithoutNewEntries) {
  write_materials();
  options.send = true;
  options.skip_after_close_maintenance = true;
  live::set_control(true, "DU111", "STOP by e-mail", std::nullopt, "2026-06-04");
  ASSERT_EQ(run(true), 0);
  EXPECT_THAT(phases(), Contains(Step{"decision_cycle", "11:00", "entries=0 transmit"}));
  EXPECT_FALSE(said("Trading AND position management are disabled"));
  EXPECT_TRUE(said("the STOP arrived during today's session: NO NEW POSITIONS today"));
  EXPECT_THAT(startup_steps(), Not(Contains(HasSubstr("trading is DEACTIVATED"))));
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

// Run now on Thursday after Saturday's build failed: the pointer still names last week, which
// holds the book, and the session's own build installs this week and moves the pointer (a
// bundle installed before its zone build failed stays active too). The book and the risk
// state follow into the new week before the session reads positions there: no adoption, the
// entry date, notes and stop link kept, the governor's cooldown and history kept.
class E2ETradingDayWeekMove : public E2ETradingDay, public ::testing::WithParamInterface<bool> {};

TEST_P(E2ETradingDayWeekMove, TheBookAndRiskStateFollowBeforeAnyPositionIsRead) {
  const bool build_fails = GetParam();
  const fs::path last_week = data() / "weeks" / "May 25, 2026 week V1.3";
  const live::V13Config last = live::make_v13_config(last_week, live::V1Limits{});
  options.week_dir.reset();
  options.active_week_state = data() / "state" / "active_week.json";
  options.send = true;
  live::write_active_week_state(options.active_week_state, last_week, clock);

  sim().set_position("DU111", "AAPL", 100, "45.00");
  quote("AAPL", "46.10", "46.12");
  const long long id = place_bot_stop("AAPL", 100, "41.20");
  live::V13ManagedPosition aapl = managed("AAPL", 100, "41.20", std::to_string(id));
  aapl.notes = "entered on the zone 3 retest";
  live::save_v13_state(last.paths.state_path, {{"AAPL", aapl}}, clock);
  live::V13RiskState risk;
  risk.cooldown_until = "2026-06-10";
  risk.recent_equity = R"([["2026-06-02", "100000.0"], ["2026-06-03", "101250.0"]])";
  live::save_risk_state(last.paths.risk_state_path, risk, clock);

  services.weekly_build = [this, build_fails](const live::WeeklyBuildOptions& o) -> fs::path {
    record("weekly_build", o.as_of ? iso_date(*o.as_of) : "");
    live::write_active_week_state(options.active_week_state, week, clock);
    if (build_fails) throw live::WeeklyBuildUnavailable("local zone build failed (exit 3): zone engine broke");
    write_materials();
    return week;
  };

  ASSERT_EQ(run(true), 0);

  const live::ManagedBook carried = live::load_v13_state(config.paths.state_path, clock);
  ASSERT_EQ(carried.count("AAPL"), 1u);
  EXPECT_EQ(carried.at("AAPL").entry_date, "2026-05-20");
  EXPECT_EQ(carried.at("AAPL").notes, "entered on the zone 3 retest");
  EXPECT_EQ(carried.at("AAPL").stop_order_id, std::to_string(id));
  const live::V13RiskState kept = live::load_risk_state(config.paths.risk_state_path, clock);
  EXPECT_EQ(kept.cooldown_until, "2026-06-10");
  EXPECT_THAT(kept.recent_equity, HasSubstr("101250.0"));
  EXPECT_FALSE(said("opened outside the bot"));
  EXPECT_TRUE(said("rollover: carried 1 open position(s) from 'May 25, 2026 week V1.3' -> 'June 1, 2026 week "
                   "V1.3': AAPL."));
  std::size_t working = 0;
  for (const auto& o : sim().orders())
    if (o.order.order_type == "STP" && (o.status == "Submitted" || o.status == "PreSubmitted")) ++working;
  EXPECT_EQ(working, 1u);
}

INSTANTIATE_TEST_SUITE_P(Build, E2ETradingDayWeekMove, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "InstalledThenZoneBuildFailed" : "Succeeded";
                         });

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

// Last week's book was set aside (torn) and never rebuilt there: the week still rolls over,
// so its risk state (the de-risk cooldown, queued cancels of old stops) reaches the new week
// and the new week waits for reconciliation instead of reading as flat.
TEST_F(RolloverMigration, AWeekWhoseBookWasSetAsideRollsOverWithItsRiskState) {
  const auto [old_state, old_risk] = live::_week_state_paths(week);
  write_file_atomic(old_state, "[{\"symbol\"");
  write_file_atomic(old_risk, R"({"cooldown_until": "2026-06-10", "pending_stop_cancels": "[]"})");
  testing::internal::CaptureStdout();
  EXPECT_THROW(live::load_v13_state(old_state, clock), Error);  // set aside, the file moved away
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(fs::exists(old_state));

  const fs::path next = data() / "weeks" / "June 8, 2026 week V1.3";
  fs::create_directories(next);
  EXPECT_EQ(live::find_previous_state_week(next), week);
  RunnerOptions options;
  options.active_week_state = data() / "state" / "active_week.json";
  live::write_active_week_state(options.active_week_state, next, clock);
  _migrate_rollover_state_if_needed(options, {}, clock);
  const auto [next_state, next_risk] = live::_week_state_paths(next);
  EXPECT_EQ(read_file_or_throw(next_risk), R"({"cooldown_until": "2026-06-10", "pending_stop_cancels": "[]"})");
  EXPECT_TRUE(live::book_set_aside(next_state));
  EXPECT_EQ(events_of("reconcile").size(), 1u);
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
